// The open PKCS#11 sessions of one environment, by handle. The SKF layer's application handles are sessions of this
// table too.
#pragma once

#include "foundation/cryptoki.h"
#include "foundation/threads.h"
#include "p11/session.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace useal {

class CP11SessionManager {
public:
    CP11SessionManager() = default;
    virtual ~CP11SessionManager();
    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;

    CK_RV Initialize();
    CK_RV OpenSession(uint32_t slotId, CK_FLAGS flags, uint32_t* handle);
    // Null when the manager holds no session of that handle. The session stays valid until it is closed.
    CP11Session* Find(uint32_t handle) const;
    // The slot of the session, read while the table holds it; empty when it holds none. Before a call has taken
    // the slot's lock it reads this, not the session itself, which another thread's close may free.
    std::optional<uint32_t> SlotOf(uint32_t handle) const;
    // Closing the last session of a slot logs the slot out.
    CK_RV CloseSession(uint32_t handle);
    CK_RV CloseAllSessions(uint32_t slotId);
    // Logs no slot out.
    CK_RV CloseEverySession();
    uint32_t CountSessions(uint32_t slotId) const;
    uint32_t CountRWSessions(uint32_t slotId) const;
    CP11Session* FirstSession(uint32_t slotId) const;
    bool HasROSession(uint32_t slotId) const;

private:
    // Guards the map: sessions of different slots are opened and closed by different threads at once.
    mutable ThreadMutex m_lock;
    std::map<uint32_t, std::unique_ptr<CP11Session>> m_sessions;
};

} // namespace useal
