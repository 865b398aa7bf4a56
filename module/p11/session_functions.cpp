// The frame that the calls working in a session share: from a session handle to its session, run under its slot's
// lock.
#include "p11/session_functions.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "p11/environment.h"

namespace useal {

CK_RV InLockedSession(CK_SESSION_HANDLE handle, CK_RV noSlot, const SessionOperation& operation) {
    KSCSP11Env* env = GetKSCSP11Env();
    const auto sessionHandle = static_cast<uint32_t>(handle);
    const std::optional<uint32_t> slotId = env->m_sessionMgr.SlotOf(sessionHandle);
    if (!slotId)
        return CKR_SESSION_HANDLE_INVALID;
    CSlot* slot = env->m_slotMgr.GetSlot(*slotId);
    if (!slot) {
        TRACE_ERROR("Slot id is wrong");
        return noSlot;
    }
    RETURN_IF_FAILED(slot->Lock());
    const LockSlotHolder unlock(slot);
    // The session may have been closed while this call waited for the lock, and its handle drawn again for another
    // slot's session.
    CP11Session* session = env->m_sessionMgr.Find(sessionHandle);
    if (!session || session->m_slotId != *slotId)
        return CKR_SESSION_HANDLE_INVALID;
    return operation(*session, *slot);
}

} // namespace useal
