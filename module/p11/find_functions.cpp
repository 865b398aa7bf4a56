// The inner functions of the object search: the library's state, the session's slot with its lock and a token in it,
// then the session's own search.
#include "foundation/result.h"
#include "p11/environment.h"
#include "p11/session_functions.h"

namespace useal {
namespace {

// Runs `search` on the session with its slot locked, once the library is initialised and the slot holds a token it
// knows; `refresh` brings the slot's objects up to date first.
template <class Search>
CK_RV InSearchFrame(CK_SESSION_HANDLE handle, bool refresh, Search search) {
    return InLockedSession(handle, [&](CP11Session& session, CSlot& slot) -> CK_RV {
        if (!slot.IsTokenPresent() || !slot.IsTokenRecognized())
            return CKR_TOKEN_NOT_PRESENT;
        if (refresh)
            RETURN_IF_FAILED(slot.CheckUpdate());
        return search(session);
    });
}

bool Initialized() {
    return GetKSCSP11Env()->m_p11Env.IsInitialized();
}

} // namespace

CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    // A null template is an empty one, whatever the count: the search finds every object that the caller may see.
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return InSearchFrame(session, true, [&](CP11Session& s) { return s.FindObjectsInit(attributes, count); });
}

CK_RV _C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG maximum, CK_ULONG_PTR count) {
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!handles || !count)
        return maximum == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    return InSearchFrame(session, false, [&](CP11Session& s) { return s.FindObjects(handles, maximum, count); });
}

CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return InSearchFrame(session, false, [](CP11Session& s) { return s.FindObjectsFinal(); });
}

} // namespace useal
