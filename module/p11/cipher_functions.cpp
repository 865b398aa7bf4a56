// The inner functions of the encryption and decryption calls: each runs the session's operation under its slot's
// lock, in the frame that every call in a session shares (session_functions.h).
#include "p11/session.h"
#include "p11/session_functions.h"

namespace useal {

CK_RV _C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        return s.EncryptInit(s.m_slotId, mechanism, static_cast<uint32_t>(key));
    });
}

CK_RV _C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
    return InLockedSession(session,
                           [&](CP11Session& s, CSlot&) { return s.Encrypt(s.m_slotId, data, length, out, outLength); });
}

CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength) {
    return InLockedSession(session,
                           [&](CP11Session& s, CSlot&) { return s.EncryptUpdate(part, length, out, outLength); });
}

CK_RV _C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.EncryptFinal(out, outLength); });
}

CK_RV _C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) {
        return s.DecryptInit(s.m_slotId, mechanism, static_cast<uint32_t>(key));
    });
}

CK_RV _C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
    return InLockedSession(session,
                           [&](CP11Session& s, CSlot&) { return s.Decrypt(s.m_slotId, data, length, out, outLength); });
}

CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength) {
    return InLockedSession(session,
                           [&](CP11Session& s, CSlot&) { return s.DecryptUpdate(part, length, out, outLength); });
}

CK_RV _C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InLockedSession(session, [&](CP11Session& s, CSlot&) { return s.DecryptFinal(out, outLength); });
}

} // namespace useal
