// The login gate of the private-key operations, the PIN prompt, the PIN parameters and the user keys.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::_LoginWithUIMgr() {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_LoginAsUserUI() {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnSetProvParam(DWORD, const BYTE*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnGetUserKey(DWORD, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
