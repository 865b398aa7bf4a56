// The inner functions of the login and PIN calls. The login state belongs to the slot, not to the session: a login
// through one session counts for every session, context and SKF handle of the slot in the process. None of them
// tests the initialisation.
#pragma once

#include "foundation/cryptoki.h"

namespace useal {

CK_RV _C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
CK_RV _C_Logout(CK_SESSION_HANDLE session);
CK_RV _C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
CK_RV _C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
                CK_ULONG newLength);

} // namespace useal
