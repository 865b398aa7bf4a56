// The one frame of every provider export and the one way from a provider handle to its context and locked slot.
//
//     BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
//         return CspExport("CPDestroyKey", [&] {
//             return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) { return context.OnDestroyKey(hKey);
//             });
//         });
//     }
#pragma once

#include "csp/context.h"
#include "foundation/trace.h"

#include <windows.h>

#include <functional>
#include <memory>

namespace useal {

// The source name that the frame's error lines carry.
inline constexpr char kCspExportSource[] = "export_csp";

// The trace scope named after the export, the inner function inside a catch-all (an exception stores NTE_FAIL), the
// failure line with the error slot's code and text, and SetLastError with the slot's value on every way out: after a
// success that is the thread's last stored failure, as the host expects of this provider. An access violation is no
// exception here: the exports check their pointers before anything reads them.
template <class Call>
BOOL CspExport(const char* name, Call call) {
    BOOL result = FALSE;
    {
        TRACE_SCOPE(name);
        try {
            result = call();
        } catch (...) {
            SetCspLastError(static_cast<uint32_t>(NTE_FAIL));
            MessageLogger::GetInstance().Log(kTraceError, kCspExportSource, __LINE__, "%s() got an exception.", name);
            result = FALSE;
        }
        if (result != TRUE)
            MessageLogger::GetInstance().Log(kTraceError, kCspExportSource, __LINE__, "%s() failed: %s", name,
                                             GetCspLastErrorText());
    }
    SetLastError(GetCspLastError());
    return result;
}

enum CspLocking { kWithoutSlotLock, kWithSlotLock };

// The context of the provider handle's low 32 bits, kept alive until the call ends; with kWithSlotLock its slot is
// locked and, with a token in it, refreshed around the handler; without one, the context's container object is
// looked up again, since the token's objects left with it. NTE_BAD_UID for an unknown handle or a lock that cannot be
// taken, NTE_FAIL for a failed refresh. A context without a slot runs its handler without a lock.
BOOL CspDispatch(HCRYPTPROV hProv, CspLocking locking, const std::function<BOOL(CCspContext&)>& handler);

// The context of the provider handle, or null with NTE_BAD_UID stored: for the exports with steps of their own
// before the slot lock.
std::shared_ptr<CCspContext> CspFindContext(HCRYPTPROV hProv);

} // namespace useal
