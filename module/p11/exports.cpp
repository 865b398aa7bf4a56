// The PKCS#11 exports: each one a frame around its inner function.
#include "p11/export_frame.h"
#include "p11/library_state.h"
#include "p11/slot_functions.h"

using namespace useal;

CK_RV C_Initialize(CK_VOID_PTR initArgs) {
    return P11Export("C_Initialize", [&] { return _C_Initialize(initArgs); });
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
    return P11Export("C_Finalize", [&] { return _C_Finalize(reserved); });
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    return P11Export("C_GetInfo", [&] { return _C_GetInfo(info); });
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count) {
    return P11Export("C_GetSlotList", [&] { return _C_GetSlotList(tokenPresent, slotList, count); });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info) {
    return P11Export("C_GetSlotInfo", [&] { return _C_GetSlotInfo(slotId, info); });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info) {
    return P11Export("C_GetTokenInfo", [&] { return _C_GetTokenInfo(slotId, info); });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slotId, CK_VOID_PTR reserved) {
    return P11Export("C_WaitForSlotEvent", [&] { return _C_WaitForSlotEvent(flags, slotId, reserved); });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return P11Export("C_GetMechanismList", [&] { return _C_GetMechanismList(slotId, list, count); });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return P11Export("C_GetMechanismInfo", [&] { return _C_GetMechanismInfo(slotId, type, info); });
}

CK_RV C_InitToken(CK_SLOT_ID slotId, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLength, CK_UTF8CHAR_PTR label) {
    return P11Export("C_InitToken", [&] { return _C_InitToken(slotId, soPin, soPinLength, label); });
}

CK_RV C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR session) {
    return P11Export(
        "C_OpenSession", [&] { return _C_OpenSession(slotId, flags, application, notify, session); }, NoTraceBefore{},
        [&](CK_RV result) {
            if (result == CKR_OK)
                TRACE("C_OpenSession(slotId = 0x%08X) got session: 0x%08X", static_cast<unsigned>(slotId),
                      static_cast<unsigned>(*session));
        });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
    return P11Export(
        "C_CloseSession", [&] { return _C_CloseSession(session); },
        [&] { TRACE("C_CloseSession(hSession = 0x%08X)", static_cast<unsigned>(session)); });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotId) {
    return P11Export(
        "C_CloseAllSessions", [&] { return _C_CloseAllSessions(slotId); }, NoTraceBefore{},
        [](CK_RV result) { TRACE("C_CloseAllSessions,rv = %x", static_cast<unsigned>(result)); });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    return P11Export(
        "C_GetSessionInfo", [&] { return _C_GetSessionInfo(session, info); },
        [&] { TRACE("C_GetSessionInfo(hSession = 0x%08X)", static_cast<unsigned>(session)); });
}

// The functions of the standard that the module does not offer.

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return P11NotSupported("C_GetOperationState");
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return P11NotSupported("C_SetOperationState");
}

CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return P11NotSupported("C_DigestKey");
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return P11NotSupported("C_DigestEncryptUpdate");
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return P11NotSupported("C_DecryptDigestUpdate");
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return P11NotSupported("C_SignEncryptUpdate");
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return P11NotSupported("C_DecryptVerifyUpdate");
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
    return P11NotSupported("C_GetFunctionStatus");
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
    return P11NotSupported("C_CancelFunction");
}

// Accepted whatever the arguments: the token's own generator needs no seed.
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    TRACE_SCOPE("C_SeedRandom");
    return CKR_OK;
}
