// What the slots need of the layers above them: the environment of the calling thread's terminal session (its
// PKCS#11 sessions, the provider's open contexts and the announcement of slot events to the other processes), and
// the one fact of a calling session that a slot tests. The module shell implements both; tests of the slots alone
// may give their own.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>
#include <string>

namespace useal {

// The PKCS#11 session (or provider context) on whose behalf a slot operation runs.
class ISlotSession {
public:
    virtual uint32_t GetHandle() const = 0;
    virtual bool IsReadWrite() const = 0;

protected:
    ~ISlotSession() = default;
};

class ISlotEnvironment {
public:
    // Sends the event to every other process of the terminal session; best effort.
    virtual void NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring& accessPath,
                                 const std::wstring& slotName, uint32_t value) = 0;
    // The PKCS#11 sessions of the environment on that slot.
    virtual uint32_t CountSessions(uint32_t slotId) = 0;
    // Closes every PKCS#11 session of the environment, on every slot, logging no slot out.
    virtual void CloseEverySession() = 0;
    // Looks the container of every open provider context of the slot up again, so that none keeps an object that
    // a refresh of the slot's objects replaced. Called with that slot's lock held, which is why the contexts of
    // other slots are left alone: their slots' objects may be changing under their own locks.
    virtual CK_RV RefreshContainers(uint32_t slotId) = 0;

protected:
    ~ISlotEnvironment() = default;
};

// The environment of the calling thread's terminal session; never fails. Defined by the module shell.
ISlotEnvironment& GetSlotEnvironment();

} // namespace useal
