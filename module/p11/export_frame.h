// The one frame of every PKCS#11 export: a trace scope named after the export, the export's own trace lines, the
// inner function inside a catch-all, and one failure line for every result but CKR_OK. The exports stay one line
// each:
//
//     CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
//         return P11Export("C_CloseAllSessions", [&] { return _C_CloseAllSessions(slot); });
//     }
#pragma once

#include "foundation/cryptoki.h"
#include "foundation/p11_names.h"
#include "foundation/trace.h"

namespace useal {

// The source name that the frame's lines carry, so that they read alike whichever export wrote them.
inline constexpr char kP11ExportSource[] = "export_p11";

struct NoTraceBefore {
    void operator()() const {}
};
struct NoTraceAfter {
    void operator()(CK_RV) const {}
};

inline void TraceP11Failure(const char* name, CK_RV result) {
    if (result != CKR_OK)
        MessageLogger::GetInstance().Log(kTraceError, kP11ExportSource, __LINE__, "%s() return 0x%08X [%s]", name,
                                         static_cast<unsigned>(result), P11_CKRTypeToStr(result));
}

// `before` writes the export's lines that precede the call, `after` those that follow it, given the result. An
// exception that leaves the call becomes CKR_GENERAL_ERROR; an access violation is no exception here, which is why
// the inner functions check their pointers first.
template <class Call, class Before = NoTraceBefore, class After = NoTraceAfter>
CK_RV P11Export(const char* name, Call call, Before before = {}, After after = {}) {
    TRACE_SCOPE(name);
    before();
    CK_RV result = CKR_GENERAL_ERROR;
    try {
        result = call();
    } catch (...) {
        MessageLogger::GetInstance().Log(kTraceError, kP11ExportSource, __LINE__, "%s() got an exception.", name);
        result = CKR_GENERAL_ERROR;
    }
    after(result);
    TraceP11Failure(name, result);
    return result;
}

// The functions of the standard that the module does not offer.
inline CK_RV P11NotSupported(const char* name) {
    return P11Export(name, [] { return static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED); });
}

} // namespace useal
