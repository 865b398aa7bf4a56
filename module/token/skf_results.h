// The GM/T 0016 codes that a few driver operations answer, since the SKF layer hands them on unchanged: the
// application files, the SMS4 CBC operations and the imports that the SKF layer drives.
#pragma once

#include "foundation/cryptoki.h"

namespace useal {

inline constexpr CK_RV kSarFail = 0x0A000001;
inline constexpr CK_RV kSarUnknownErr = 0x0A000002;
inline constexpr CK_RV kSarFileErr = 0x0A000004;
inline constexpr CK_RV kSarInvalidParam = 0x0A000006;
inline constexpr CK_RV kSarUserNotLoggedIn = 0x0A00002D;
inline constexpr CK_RV kSarNoRoom = 0x0A000030;

} // namespace useal
