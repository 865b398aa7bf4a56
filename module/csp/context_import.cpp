// Private key pairs imported into the token, which takes them only enciphered under a key that it unwraps itself.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::_ImportRSAPrivateKeyBlob(const BYTE*, DWORD, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::SM2_ImportKeypair(const BYTE*, DWORD, HCRYPTKEY) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
