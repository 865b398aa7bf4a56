// Encryption and decryption: RSA and SM2 one block per call, session keys as multi-part operations of the context's
// session.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::OnEncrypt(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnDecrypt(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
