// The inner functions of the digest, signature and verification calls.
#include "foundation/trace.h"
#include "p11/environment.h"
#include "p11/session_functions.h"

namespace useal {

CK_RV _C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    // PKCS#11 gives no signer: SM3 runs without the identity prefix.
    return InLockedSession(session,
                           [&](CP11Session& s, CSlot&) { return s.DigestInit(mechanism, 0, nullptr, nullptr, 0); });
}

CK_RV _C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
                CK_ULONG_PTR digestLength) {
    // The lambda captures by reference, so it must run before this function returns. The result of
    // the session method goes back to the caller through InLockedSession.
    return InLockedSession(session,
                           [&](CP11Session& s, CSlot&) { return s.Digest(data, length, digest, digestLength); });
}

CK_RV _C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.DigestUpdate(part, length); });
}

CK_RV _C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.DigestFinal(digest, digestLength); });
}

CK_RV _C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    // The slot comes from the session itself, so the key handle is looked up in the slot on which
    // the session was opened, not in one named by the caller.
    return InLockedSession(
        session, [&](CP11Session& s, CSlot&) { return s.SignInit(s.m_slotId, mechanism, static_cast<uint32_t>(key)); });
}

CK_RV _C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
              CK_ULONG_PTR signatureLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // Traced inside the lambda, so the line appears only when the session work is really run.
        TRACE("pSession->Sign : ulDataLen = %d", static_cast<uint32_t>(length));
        return s.Sign(s.m_slotId, data, length, signature, signatureLength);
    });
}

CK_RV _C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    // No slot is passed: SignUpdate and SignFinal read m_slotId on their own, which is the same
    // slot that the other signing calls receive here.
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.SignUpdate(part, length); });
}

CK_RV _C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    // A null signature pointer is passed on as it is; the session decides whether the call is a
    // length query and keeps the operation for the next one.
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.SignFinal(signature, signatureLength); });
}

CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // Starts the same signing state as _C_SignInit, so the two kinds of signature cannot run
        // side by side in one session.
        return s.SignRecoverInit(s.m_slotId, mechanism, static_cast<uint32_t>(key));
    });
}

CK_RV _C_SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                     CK_ULONG_PTR signatureLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // Both lengths are handled by the session: `length` is checked against the modulus, and
        // `signatureLength` is read as capacity and rewritten with the size.
        return s.SignRecover(s.m_slotId, data, length, signature, signatureLength);
    });
}

CK_RV _C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // The verification state is separate from the signing state, and the key must be an RSA
        // public-key object.
        return s.VerifyInit(s.m_slotId, mechanism, static_cast<uint32_t>(key));
    });
}

CK_RV _C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                CK_ULONG signatureLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // The slot argument is there for symmetry with Sign; CSession::Verify leaves it unnamed
        // and finds the key through m_slotId.
        return s.Verify(s.m_slotId, data, length, signature, signatureLength);
    });
}

CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.VerifyUpdate(part, length); });
}

CK_RV _C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    // The signature length is passed by value, since verification only reads it, and the operation
    // is over once the signature has been checked.
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.VerifyFinal(signature, signatureLength); });
}

CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // Uses the same state as _C_VerifyInit and accepts only the two raw RSA mechanisms,
        // without a parameter.
        return s.VerifyRecoverInit(s.m_slotId, mechanism, static_cast<uint32_t>(key));
    });
}

CK_RV _C_VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                       CK_ULONG_PTR dataLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        // The signature is the input here and `data` the output, so `dataLength` is the pointer
        // that carries capacity in and the recovered length out.
        return s.VerifyRecover(s.m_slotId, signature, signatureLength, data, dataLength);
    });
}

} // namespace useal
