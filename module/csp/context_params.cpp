// The provider parameters: names, versions, the algorithm tables, the containers and the certificate store.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::OnGetProvParam(DWORD, BYTE*, DWORD*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
