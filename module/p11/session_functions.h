// The inner functions behind the cryptographic PKCS#11 calls: each finds the session by handle, locks its slot and
// runs the session's operation under the lock. The exports call them inside their trace scope and catch-all. They
// make no initialisation test and do not refresh the slot's objects.
#pragma once

#include "foundation/cryptoki.h"

#include <functional>

namespace useal {

class CP11Session;
class CSlot;

using SessionOperation = std::function<CK_RV(CP11Session&, CSlot&)>;

// The frame of every call that works in a session: runs `operation` on the session of `handle` with its slot
// locked. CKR_SESSION_HANDLE_INVALID when the session is absent or was closed while the call waited for the lock,
// `noSlot` when its slot has gone, the slot lock's failure as it came. The lock goes however the operation leaves.
CK_RV InLockedSession(CK_SESSION_HANDLE handle, CK_RV noSlot, const SessionOperation& operation);

inline CK_RV InLockedSession(CK_SESSION_HANDLE handle, const SessionOperation& operation) {
    return InLockedSession(handle, CKR_SESSION_HANDLE_INVALID, operation);
}

CK_RV _C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength);
CK_RV _C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
CK_RV _C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength);
CK_RV _C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength);

CK_RV _C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
CK_RV _C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
                CK_ULONG_PTR digestLength);
CK_RV _C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length);
CK_RV _C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength);

CK_RV _C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
              CK_ULONG_PTR signatureLength);
CK_RV _C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length);
CK_RV _C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signatureLength);

CK_RV _C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                CK_ULONG signatureLength);
CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length);
CK_RV _C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength);
CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV _C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                       CK_ULONG_PTR dataLength);

} // namespace useal

namespace useal {

// The search runs in the session like the operations above, but its inner functions test the initialisation and
// the token first (find_functions.cpp).
CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
CK_RV _C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG maximum, CK_ULONG_PTR count);
CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE session);

} // namespace useal
