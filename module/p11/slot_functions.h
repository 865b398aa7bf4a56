// The inner functions of the PKCS#11 slot, token and session exports. Each finds the environment of the caller's
// terminal session, applies its admission tests and hands the work to the slot, its store, the token driver or the
// session manager.
#pragma once

#include "foundation/cryptoki.h"

namespace useal {

CK_RV _C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count);
CK_RV _C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info);
CK_RV _C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info);
CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slotId, CK_VOID_PTR reserved);
CK_RV _C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV _C_InitToken(CK_SLOT_ID slotId, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLength, CK_UTF8CHAR_PTR label);
CK_RV _C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR session);
CK_RV _C_CloseSession(CK_SESSION_HANDLE session);
CK_RV _C_CloseAllSessions(CK_SLOT_ID slotId);
CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);

} // namespace useal
