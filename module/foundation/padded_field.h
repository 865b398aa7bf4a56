// The text fields of the PKCS#11 information structures: UTF-8, padded with blanks to their width, no terminating
// zero.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>

namespace useal {

// Writes the text into the whole field. False, with the field unchanged, when its UTF-8 form is longer than the field
// (or a pointer is null), so that the caller's prepared field stays.
bool WideToPaddedUtf8(CK_UTF8CHAR* field, const wchar_t* text, uint32_t fieldSize);

} // namespace useal
