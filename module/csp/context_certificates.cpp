// The certificate of a key pair: written to the token as a certificate object, read back as a key parameter.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::_WriteCert2Token(DWORD, const BYTE*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_GetKeyPairParam(DWORD, DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
