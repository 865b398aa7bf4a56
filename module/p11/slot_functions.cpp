// The slot, token and session functions. Work on a slot runs under its lock, which keeps the slot's driver, store and
// sessions from going under the call: the monitor's thread clears a removed token's slot only under that lock, and
// a session is closed only under the lock of its slot.
#include "p11/slot_functions.h"

#include "foundation/trace.h"
#include "p11/environment.h"
#include "slots/slot_event.h"
#include "slots/slot_event_notifier.h"

namespace useal {
namespace {

// The environment of the caller with the library initialised, or null.
KSCSP11Env* InitializedEnv() {
    KSCSP11Env* env = GetKSCSP11Env();
    return env->m_p11Env.IsInitialized() ? env : nullptr;
}

// Runs `work(env, slot)` under the slot's lock: CKR_CRYPTOKI_NOT_INITIALIZED (for a null environment),
// CKR_SLOT_ID_INVALID or the lock's failure when it cannot.
template <class Work>
CK_RV OnLockedSlot(KSCSP11Env* env, CK_SLOT_ID slotId, Work work) {
    if (!env)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CSlot* slot = env->m_slotMgr.GetSlot(static_cast<uint32_t>(slotId));
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (const CK_RV locked = slot->Lock(); locked != CKR_OK)
        return locked;
    const LockSlotHolder unlock(slot);
    return work(*env, *slot);
}

// CKR_OK when the slot holds a token that its driver serves, or why not.
CK_RV UsableToken(CSlot& slot) {
    if (!slot.IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot.IsTokenRecognized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!slot.GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

} // namespace

CK_RV _C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count) {
    KSCSP11Env* env = InitializedEnv();
    if (!env)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The manager reads the list under the shared slot table's lock.
    return env->m_slotMgr.GetSlotIdList(tokenPresent != CK_FALSE, slotList, count);
}

CK_RV _C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    return OnLockedSlot(InitializedEnv(), slotId, [&](KSCSP11Env&, CSlot& slot) { return slot.GetSlotInfo(info); });
}

CK_RV _C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    return OnLockedSlot(InitializedEnv(), slotId, [&](KSCSP11Env&, CSlot& slot) -> CK_RV {
        if (!slot.GetToken() || !slot.IsTokenPresent())
            return CKR_TOKEN_NOT_PRESENT;
        // A low-level initialisation that another process announced rebuilds the token under us.
        if (!slot.IsTokenRecognized() || slot.IsLowLevelInitPending())
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (const CK_RV refreshed = slot.CheckUpdate(); refreshed != CKR_OK)
            return refreshed;
        CStoreBase* store = slot.GetStore();
        return store ? store->GetTokenInfo(info) : static_cast<CK_RV>(CKR_TOKEN_NOT_RECOGNIZED);
    });
}

CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slotId, CK_VOID_PTR reserved) {
    TRACE("flags = %d", static_cast<int>(flags));
    if (reserved || !slotId || (flags != 0 && flags != CKF_DONT_BLOCK))
        return CKR_ARGUMENTS_BAD;
    KSCSP11Env* env = InitializedEnv();
    if (!env)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return env->m_slotMgr.WaitForSlotEvent(flags, slotId);
}

// The driver's mechanism table is read under the slot lock all the same: a removal on the monitor's thread frees
// the driver, and it does so only under that lock.
CK_RV _C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (!count)
        return CKR_ARGUMENTS_BAD;
    return OnLockedSlot(InitializedEnv(), slotId, [&](KSCSP11Env&, CSlot& slot) -> CK_RV {
        if (UsableToken(slot) != CKR_OK)
            return CKR_TOKEN_NOT_PRESENT;
        return slot.GetToken()->GetMechanismList(list, count);
    });
}

CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    return OnLockedSlot(InitializedEnv(), slotId, [&](KSCSP11Env&, CSlot& slot) -> CK_RV {
        if (UsableToken(slot) != CKR_OK)
            return CKR_TOKEN_NOT_PRESENT;
        return slot.GetToken()->GetMechanismInfo(type, info);
    });
}

CK_RV _C_InitToken(CK_SLOT_ID slotId, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLength, CK_UTF8CHAR_PTR label) {
    if (!soPin || soPinLength == 0 || !label)
        return CKR_ARGUMENTS_BAD;
    // The library need not be initialised for this one.
    return OnLockedSlot(GetKSCSP11Env(), slotId, [&](KSCSP11Env&, CSlot& slot) {
        CK_RV result = CKR_GENERAL_ERROR;
        {
            // The other processes of the terminal session see the initialisation begin, and how it ended.
            const CSlotEventNotifier announce(slot.GetSlotID(), KS_EVENT_TOKEN_INIT_BEGIN, 0, &result,
                                              KS_EVENT_TOKEN_INIT_END, 0, KS_EVENT_TOKEN_INIT_FAILED, 0);
            result = slot.PKIInitToken(soPin, soPinLength, label);
        }
        return result;
    });
}

CK_RV _C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    TRACE("_C_OpenSession: slotID[0x%08X],flags[0x%08X]", static_cast<unsigned>(slotId), static_cast<unsigned>(flags));
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_ARGUMENTS_BAD;
    return OnLockedSlot(InitializedEnv(), slotId, [&](KSCSP11Env& env, CSlot& slot) -> CK_RV {
        if (const CK_RV refreshed = slot.CheckUpdate(); refreshed != CKR_OK)
            return refreshed;
        if (const CK_RV usable = UsableToken(slot); usable != CKR_OK)
            return usable;
        CStoreBase* store = slot.GetStore();
        if (!store || !store->IsTokenInfoValid())
            return CKR_TOKEN_NOT_RECOGNIZED;
        const uint32_t id = slot.GetSlotID();
        if (slot.GetLoginState() == LOGIN_SO && !(flags & CKF_RW_SESSION) && env.m_sessionMgr.CountRWSessions(id) > 0)
            return CKR_SESSION_READ_WRITE_SO_EXISTS;
        if (!session)
            return CKR_ARGUMENTS_BAD;
        uint32_t handle = 0;
        const CK_RV opened = env.m_sessionMgr.OpenSession(id, flags, &handle);
        if (opened == CKR_OK)
            *session = handle;
        return opened;
    });
}

// The session goes under the lock of its slot, so that a call of another thread that works in it under that lock
// never finds it freed.
CK_RV _C_CloseSession(CK_SESSION_HANDLE session) {
    KSCSP11Env* env = InitializedEnv();
    if (!env)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const std::optional<uint32_t> slotId = env->m_sessionMgr.SlotOf(static_cast<uint32_t>(session));
    if (!slotId)
        return CKR_SESSION_HANDLE_INVALID;
    CSlot* slot = env->m_slotMgr.GetSlot(*slotId);
    if (!slot)
        return env->m_sessionMgr.CloseSession(static_cast<uint32_t>(session));
    if (const CK_RV locked = slot->Lock(); locked != CKR_OK)
        return locked;
    const LockSlotHolder unlock(slot);
    // Another thread may have closed it while this one waited for the lock.
    return env->m_sessionMgr.CloseSession(static_cast<uint32_t>(session));
}

CK_RV _C_CloseAllSessions(CK_SLOT_ID slotId) {
    return OnLockedSlot(InitializedEnv(), slotId, [&](KSCSP11Env& env, CSlot& slot) {
        return env.m_sessionMgr.CloseAllSessions(slot.GetSlotID());
    });
}

// No initialisation test: a session opened before a C_Finalize still answers.
CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    KSCSP11Env* env = GetKSCSP11Env();
    const uint32_t handle = static_cast<uint32_t>(session);
    const std::optional<uint32_t> slotId = env->m_sessionMgr.SlotOf(handle);
    CSlot* slot = slotId ? env->m_slotMgr.GetSlot(*slotId) : nullptr;
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV locked = slot->Lock(); locked != CKR_OK)
        return locked;
    const LockSlotHolder unlock(slot);
    // Looked up under the lock: the session may have been closed since.
    const CP11Session* found = env->m_sessionMgr.Find(handle);
    if (!found || found->m_slotId != *slotId)
        return CKR_SESSION_HANDLE_INVALID;
    return found->GetSessionInfo(info);
}

} // namespace useal
