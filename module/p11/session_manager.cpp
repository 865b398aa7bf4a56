// The open PKCS#11 sessions of an environment. Sessions of different slots are opened and closed by different
// threads at once, and lookups run beside them: every access to the map holds the manager's lock, and a closed
// session is destroyed outside it.
#include "p11/session_manager.h"

#include "foundation/trace.h"
#include "p11/environment.h"

#include <utility>
#include <vector>

namespace useal {
namespace {

constexpr int kHandleDraws = 100;

// Closing the last session of a slot ends its login.
CK_RV LogSlotOff(const CP11SessionManager& manager, uint32_t slotId) {
    KSCSP11Env* env = FindKSCSP11Env();
    CSlot* slot = env && &env->m_sessionMgr == &manager ? env->m_slotMgr.GetSlot(slotId) : nullptr;
    if (!slot)
        return CKR_GENERAL_ERROR;
    return slot->Logoff();
}

// A closed session's handle stops naming the slot's SKF device session before a later session can draw it.
void ForgetClosed(const CP11SessionManager& manager, const CP11Session& closed) {
    KSCSP11Env* env = FindKSCSP11Env();
    if (CSlot* slot = env && &env->m_sessionMgr == &manager ? env->m_slotMgr.GetSlot(closed.m_slotId) : nullptr)
        slot->ForgetSkfDeviceSession(closed.GetHandle());
}

} // namespace

CP11SessionManager::~CP11SessionManager() = default;

CK_RV CP11SessionManager::Initialize() {
    return CKR_OK;
}

CK_RV CP11SessionManager::OpenSession(uint32_t slotId, CK_FLAGS flags, uint32_t* handle) {
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    auto session = std::make_unique<CP11Session>(slotId);
    session->m_rw = (flags & CKF_RW_SESSION) ? 1 : 0;
    const ThreadMutexHolder hold(m_lock);
    // A handle is made of the session's address and a tag: two sessions can meet on one value, and 0 is no
    // handle at all. Another tag gives another handle.
    for (int draw = 0; session->GetHandle() == CK_INVALID_HANDLE || m_sessions.contains(session->GetHandle()); ++draw) {
        if (draw == kHandleDraws)
            return CKR_HOST_MEMORY;
        session->RedrawHandleTag();
    }
    *handle = session->GetHandle();
    m_sessions.emplace(*handle, std::move(session));
    return CKR_OK;
}

CP11Session* CP11SessionManager::Find(uint32_t handle) const {
    const ThreadMutexHolder hold(m_lock);
    const auto found = m_sessions.find(handle);
    return found == m_sessions.end() ? nullptr : found->second.get();
}

std::optional<uint32_t> CP11SessionManager::SlotOf(uint32_t handle) const {
    const ThreadMutexHolder hold(m_lock);
    const auto found = m_sessions.find(handle);
    if (found == m_sessions.end())
        return std::nullopt;
    return found->second->m_slotId;
}

CK_RV CP11SessionManager::CloseSession(uint32_t handle) {
    std::unique_ptr<CP11Session> closed;
    bool othersRemain = false;
    {
        const ThreadMutexHolder hold(m_lock);
        const auto found = m_sessions.find(handle);
        if (found == m_sessions.end())
            return CKR_SESSION_HANDLE_INVALID;
        closed = std::move(found->second);
        m_sessions.erase(found);
        for (const auto& [other, session] : m_sessions)
            othersRemain = othersRemain || session->m_slotId == closed->m_slotId;
    }
    const uint32_t slotId = closed->m_slotId;
    // Outside the manager's lock, which the slot manager's must not follow; the handle cannot come back while the
    // closed session still holds its address.
    ForgetClosed(*this, *closed);
    closed.reset();
    return othersRemain ? CKR_OK : LogSlotOff(*this, slotId);
}

CK_RV CP11SessionManager::CloseAllSessions(uint32_t slotId) {
    std::vector<std::unique_ptr<CP11Session>> closed;
    {
        const ThreadMutexHolder hold(m_lock);
        for (auto entry = m_sessions.begin(); entry != m_sessions.end();) {
            if (entry->second->m_slotId != slotId) {
                ++entry;
                continue;
            }
            TRACE("Close Session : 0x%08X", entry->first);
            closed.push_back(std::move(entry->second));
            entry = m_sessions.erase(entry);
        }
    }
    for (const auto& session : closed)
        ForgetClosed(*this, *session);
    closed.clear();
    return LogSlotOff(*this, slotId);
}

CK_RV CP11SessionManager::CloseEverySession() {
    std::map<uint32_t, std::unique_ptr<CP11Session>> closed;
    {
        const ThreadMutexHolder hold(m_lock);
        closed = std::exchange(m_sessions, {});
    }
    for (const auto& [handle, session] : closed)
        ForgetClosed(*this, *session);
    return CKR_OK;
}

uint32_t CP11SessionManager::CountSessions(uint32_t slotId) const {
    const ThreadMutexHolder hold(m_lock);
    uint32_t count = 0;
    for (const auto& [handle, session] : m_sessions)
        count += session->m_slotId == slotId ? 1 : 0;
    return count;
}

uint32_t CP11SessionManager::CountRWSessions(uint32_t slotId) const {
    const ThreadMutexHolder hold(m_lock);
    uint32_t count = 0;
    for (const auto& [handle, session] : m_sessions)
        count += session->m_slotId == slotId && session->m_rw ? 1 : 0;
    return count;
}

CP11Session* CP11SessionManager::FirstSession(uint32_t slotId) const {
    const ThreadMutexHolder hold(m_lock);
    for (const auto& [handle, session] : m_sessions)
        if (session->m_slotId == slotId)
            return session.get();
    return nullptr;
}

bool CP11SessionManager::HasROSession(uint32_t slotId) const {
    const ThreadMutexHolder hold(m_lock);
    for (const auto& [handle, session] : m_sessions)
        if (session->m_slotId == slotId && !session->m_rw)
            return true;
    return false;
}

} // namespace useal
