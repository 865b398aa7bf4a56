// PENDING: the session's ciphers, which session_cipher.cpp brings; delete this file when it arrives.
#include "p11/session.h"
namespace useal {
CK_RV CSession::EncryptInit(uint32_t, const CK_MECHANISM*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::Encrypt(uint32_t, const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::DecryptInit(uint32_t, const CK_MECHANISM*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::Decrypt(uint32_t, const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
} // namespace useal
