// Acquiring and releasing a context: the container string, the choice of the slot, and the creation and deletion of
// containers.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::OnAcquireContext(HCRYPTPROV*, LPCSTR, DWORD, PVTableProvStruc) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_SelectSlot(DWORD, const std::wstring&, const std::wstring&, CSlot**) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnReleaseContext(DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
