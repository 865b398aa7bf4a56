// The PKCS#11 exports: each one a frame around its inner function.
#include "foundation/text.h"
#include "p11/export_frame.h"
#include "p11/library_state.h"
#include "p11/login_functions.h"
#include "p11/object_functions.h"
#include "p11/session_functions.h"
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

// Login and PINs.

CK_RV C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    return P11Export("C_InitPIN", [&] { return _C_InitPIN(session, pin, pinLength); });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
               CK_ULONG newLength) {
    return P11Export("C_SetPIN", [&] { return _C_SetPIN(session, oldPin, oldLength, newPin, newLength); });
}

CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    return P11Export(
        "C_Login", [&] { return _C_Login(session, userType, pin, pinLength); },
        [&] { TRACE("C_Login in 0x%08X session", static_cast<unsigned>(session)); });
}

CK_RV C_Logout(CK_SESSION_HANDLE session) {
    return P11Export("C_Logout", [&] { return _C_Logout(session); });
}

// Objects and keys. C_GenerateRandom, whose body runs in its own export, is in object_functions.cpp.

CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
    return P11Export(
        "C_CreateObject", [&] { return _C_CreateObject(session, attributes, count, object); },
        [&] { TRACE("C_CreateObject(hSession = 0x%08X)", static_cast<unsigned>(session)); },
        [&](CK_RV result) {
            if (result == CKR_OK)
                TRACE("object created: 0x%08X", static_cast<unsigned>(*object));
        });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR newObject) {
    return P11Export("C_CopyObject", [&] { return _C_CopyObject(session, object, attributes, count, newObject); });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return P11Export(
        "C_DestroyObject", [&] { return _C_DestroyObject(session, object); },
        [&] { TRACE("C_DestroyObject: hObject=%8x", static_cast<unsigned>(object)); });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    return P11Export("C_GetObjectSize", [&] { return _C_GetObjectSize(session, object, size); });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
    return P11Export(
        "C_GetAttributeValue", [&] { return _C_GetAttributeValue(session, object, attributes, count); },
        NoTraceBefore{},
        [&](CK_RV) {
            if (attributes)
                CGenUtil::DumpTemplate(attributes, count);
        });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
    return P11Export(
        "C_SetAttributeValue", [&] { return _C_SetAttributeValue(session, object, attributes, count); },
        [&] { TRACE("hObject = %x,hSession = %x", static_cast<unsigned>(object), static_cast<unsigned>(session)); });
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR key) {
    return P11Export("C_GenerateKey", [&] { return _C_GenerateKey(session, mechanism, attributes, count, key); });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                        CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                        CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    return P11Export(
        "C_GenerateKeyPair",
        [&] {
            return _C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                                      publicKey, privateKey);
        },
        NoTraceBefore{},
        [&](CK_RV) {
            if (publicKey && privateKey)
                TRACE("phPublicKey=%8x,phPrivateKey=%8x", static_cast<unsigned>(*publicKey),
                      static_cast<unsigned>(*privateKey));
        });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength) {
    return P11Export(
        "C_WrapKey", [&] { return _C_WrapKey(session, mechanism, wrappingKey, key, wrapped, wrappedLength); },
        [&] {
            TRACE("C_WrapKey: hKey=%8x,hWrappingKey=%8x", static_cast<unsigned>(key),
                  static_cast<unsigned>(wrappingKey));
        });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                  CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key) {
    return P11Export(
        "C_UnwrapKey",
        [&] { return _C_UnwrapKey(session, mechanism, unwrappingKey, wrapped, wrappedLength, attributes, count, key); },
        [&] {
            TRACE("C_UnwrapKey, hUnwrappingKey = %x", static_cast<unsigned>(unwrappingKey));
            if (mechanism) {
                TRACE("pMechanism : mechanism = %x,param_len = %x", static_cast<unsigned>(mechanism->mechanism),
                      static_cast<unsigned>(mechanism->ulParameterLen));
                if (mechanism->pParameter)
                    TRACE_HEX(kTracePlain, "Mechanism param:", mechanism->pParameter,
                              static_cast<uint32_t>(mechanism->ulParameterLen));
            }
        },
        [&](CK_RV result) {
            if (result == CKR_OK)
                TRACE("C_UnwrapKey, phKey = %x", static_cast<unsigned>(*key));
        });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    return P11Export("C_DeriveKey", [&] { return _C_DeriveKey(session, mechanism, baseKey, attributes, count, key); });
}

// Object search.

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return P11Export(
        "C_FindObjectsInit", [&] { return _C_FindObjectsInit(session, attributes, count); },
        [&] {
            TRACE("C_FindObjectsInit(hSession = 0x%08X,ulCount = %08x)", static_cast<unsigned>(session),
                  static_cast<unsigned>(count));
            if (attributes)
                CGenUtil::DumpTemplate(attributes, count);
        });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG maximum, CK_ULONG_PTR count) {
    return P11Export(
        "C_FindObjects", [&] { return _C_FindObjects(session, handles, maximum, count); },
        [&] {
            TRACE("hSession=0x%08X,max obj count = %d,phobject = %d,pulObjCount = %d", static_cast<unsigned>(session),
                  static_cast<int>(maximum), handles ? 1 : 0, count ? 1 : 0);
        },
        [&](CK_RV result) {
            if (!count || result != CKR_OK)
                return;
            TRACE_HEX(kTracePlain, "find num", count, sizeof *count);
            for (CK_ULONG i = 0; i < *count && handles; ++i)
                TRACE_HEX(kTracePlain, "obj handle ", &handles[i], sizeof handles[i]);
        });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    return P11Export(
        "C_FindObjectsFinal", [&] { return _C_FindObjectsFinal(session); },
        [&] { TRACE("C_FindObjectsFinal(hSession = 0x%08X)", static_cast<unsigned>(session)); });
}

// Encryption and decryption.

CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return P11Export(
        "C_EncryptInit", [&] { return _C_EncryptInit(session, mechanism, key); },
        [&] {
            TRACE("C_EncryptInit(hSession = 0x%08X, hKey = 0x%08X)", static_cast<unsigned>(session),
                  static_cast<unsigned>(key));
        });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return P11Export("C_Encrypt", [&] { return _C_Encrypt(session, data, length, out, outLength); });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLength) {
    return P11Export("C_EncryptUpdate", [&] { return _C_EncryptUpdate(session, part, length, out, outLength); });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return P11Export("C_EncryptFinal", [&] { return _C_EncryptFinal(session, out, outLength); });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return P11Export(
        "C_DecryptInit", [&] { return _C_DecryptInit(session, mechanism, key); },
        [&] {
            TRACE("C_DecryptInit(hSession = 0x%08X, hKey = 0x%08X)", static_cast<unsigned>(session),
                  static_cast<unsigned>(key));
        });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return P11Export("C_Decrypt", [&] { return _C_Decrypt(session, data, length, out, outLength); });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLength) {
    return P11Export("C_DecryptUpdate", [&] { return _C_DecryptUpdate(session, part, length, out, outLength); });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return P11Export("C_DecryptFinal", [&] { return _C_DecryptFinal(session, out, outLength); });
}

// Digests, signatures and verification.

CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    return P11Export("C_DigestInit", [&] { return _C_DigestInit(session, mechanism); });
}

CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
               CK_ULONG_PTR digestLength) {
    return P11Export("C_Digest", [&] { return _C_Digest(session, data, length, digest, digestLength); });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return P11Export("C_DigestUpdate", [&] { return _C_DigestUpdate(session, part, length); });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) {
    return P11Export("C_DigestFinal", [&] { return _C_DigestFinal(session, digest, digestLength); });
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return P11Export(
        "C_SignInit", [&] { return _C_SignInit(session, mechanism, key); },
        [&] {
            TRACE("C_SignInit(hSession = 0x%08X, hKey = 0x%08X)", static_cast<unsigned>(session),
                  static_cast<unsigned>(key));
        });
}

CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength) {
    return P11Export(
        "C_Sign", [&] { return _C_Sign(session, data, length, signature, signatureLength); },
        [&] { TRACE("C_Sign : ulDataLen = %d", static_cast<int>(length)); });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return P11Export(
        "C_SignUpdate", [&] { return _C_SignUpdate(session, part, length); },
        [&] { TRACE("C_SignUpdate : ulDataLen = %d", static_cast<int>(length)); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    return P11Export(
        "C_SignFinal", [&] { return _C_SignFinal(session, signature, signatureLength); },
        [&] {
            if (signatureLength)
                TRACE("C_SignFinal : ulDataLen = %d", static_cast<int>(*signatureLength));
        });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return P11Export("C_SignRecoverInit", [&] { return _C_SignRecoverInit(session, mechanism, key); });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                    CK_ULONG_PTR signatureLength) {
    return P11Export("C_SignRecover",
                     [&] { return _C_SignRecover(session, data, length, signature, signatureLength); });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return P11Export(
        "C_VerifyInit", [&] { return _C_VerifyInit(session, mechanism, key); },
        [&] {
            TRACE("C_VerifyInit(hSession = 0x%08X, hKey = 0x%08X)", static_cast<unsigned>(session),
                  static_cast<unsigned>(key));
        });
}

CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signatureLength) {
    return P11Export("C_Verify", [&] { return _C_Verify(session, data, length, signature, signatureLength); });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return P11Export("C_VerifyUpdate", [&] { return _C_VerifyUpdate(session, part, length); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    return P11Export("C_VerifyFinal", [&] { return _C_VerifyFinal(session, signature, signatureLength); });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return P11Export("C_VerifyRecoverInit", [&] { return _C_VerifyRecoverInit(session, mechanism, key); });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                      CK_ULONG_PTR dataLength) {
    return P11Export("C_VerifyRecover",
                     [&] { return _C_VerifyRecover(session, signature, signatureLength, data, dataLength); });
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

// The same functions as a list, in the standard's order. One list for the process: every call writes the same
// values into it, so concurrent callers cannot see it half made.
namespace {
CK_FUNCTION_LIST g_functionList;
} // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    TRACE_SCOPE("C_GetFunctionList");
    if (!list) {
        TraceP11Failure("C_GetFunctionList", CKR_ARGUMENTS_BAD);
        return CKR_ARGUMENTS_BAD;
    }
    g_functionList = {
        {2, 20},
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        C_EncryptInit,
        C_Encrypt,
        C_EncryptUpdate,
        C_EncryptFinal,
        C_DecryptInit,
        C_Decrypt,
        C_DecryptUpdate,
        C_DecryptFinal,
        C_DigestInit,
        C_Digest,
        C_DigestUpdate,
        C_DigestKey,
        C_DigestFinal,
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        C_DigestEncryptUpdate,
        C_DecryptDigestUpdate,
        C_SignEncryptUpdate,
        C_DecryptVerifyUpdate,
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        C_GetFunctionStatus,
        C_CancelFunction,
        C_WaitForSlotEvent,
    };
    *list = &g_functionList;
    return CKR_OK;
}
