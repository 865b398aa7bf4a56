// The check that stands before a token's file system is erased: the SO PIN of its application must be right.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>

namespace useal {

class CTokenBase;

// CKR_OK when the card may be erased: the SO PIN of the PKI application verified, or the card has no such application
// and so no SO PIN. Otherwise the PIN command's result (a wrong PIN also counts a try on the card), or
// CKR_DEVICE_ERROR when the card cannot say whether it has the application.
CK_RV CheckSoPinBeforeErase(CTokenBase& token, const uint8_t* soPin, uint32_t length);

} // namespace useal
