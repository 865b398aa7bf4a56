// What the tests of the slot layer stand in for above it: the environment (its announcements are recorded, its
// session count is set by the test) and the table through which objects find their slot.
#pragma once

#include "objects/object_slot.h"
#include "slots/slot.h"
#include "slots/slot_environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace useal::test {

struct Announcement {
    uint32_t slotId;
    uint32_t event;
    uint32_t param;
};

class TestEnvironment final : public ISlotEnvironment {
public:
    void NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring& accessPath,
                         const std::wstring& slotName, uint32_t value) override;
    uint32_t CountSessions(uint32_t slotId) override;
    void CloseEverySession() override;
    CK_RV RefreshContainers(uint32_t slotId) override;

    // What was announced so far, in order; Take empties it.
    std::vector<Announcement> Take();
    std::vector<uint32_t> TakeEvents();

    // The number of sessions that CountSessions answers for every slot, until CloseEverySession.
    uint32_t sessions = 0;
    uint32_t closeEverySessionCalls = 0;
    uint32_t refreshContainersCalls = 0;

private:
    std::mutex m_lock;
    std::vector<Announcement> m_announcements;
};

// The one environment of the test process.
TestEnvironment& Environment();

// Lets the objects of these slots find them; installed for the lifetime of the object.
class TestObjectSlots final : public IObjectSlots {
public:
    TestObjectSlots();
    ~TestObjectSlots();
    TestObjectSlots(const TestObjectSlots&) = delete;
    TestObjectSlots& operator=(const TestObjectSlots&) = delete;

    void Add(uint32_t slotId, IObjectSlot& slot);
    IObjectSlot* GetSlot(uint32_t slotId) override;
    CP11ObjBase* GetSessionObject(uint32_t sessionHandle, uint32_t objectHandle) override;

private:
    std::map<uint32_t, IObjectSlot*> m_slots;
};

// A caller's session as the slot sees it.
class TestSession final : public ISlotSession {
public:
    TestSession(uint32_t handle, bool readWrite) : m_handle(handle), m_readWrite(readWrite) {}
    uint32_t GetHandle() const override { return m_handle; }
    bool IsReadWrite() const override { return m_readWrite; }

private:
    uint32_t m_handle;
    bool m_readWrite;
};

// The label that DefaultInitParams gives a token.
inline constexpr char kReadyTokenLabel[] = "uSeal Token";

// The low-level initialisation with the module's defaults: the build's default PINs, ten tries each, six RSA key
// indexes, object files of 16300 and 10200 bytes, no device-identification check, the slot's own store.
LowLevelInitParams DefaultInitParams();

// A ready token: the slot brought up on the started service's token (a factory-blank one), then initialised at low
// level with DefaultInitParams. The slot is unlocked, logged out, and its store holds no object yet. Add it to a
// TestObjectSlots when its objects must find it.
std::unique_ptr<CSlot> MakeReadySlot(unsigned token = 0, uint32_t slotId = 1);

// The user's login with the build's default user PIN.
CK_RV LoginUser(CSlot& slot);

// A test on one ready token, whose slot (id 1) stays locked and brought up to date for the whole test.
class ReadySlotTest : public testing::Test {
protected:
    void SetUp() override;

    TestObjectSlots m_slots;
    std::unique_ptr<CSlot> m_slot;
    std::optional<LockSlotHolder> m_unlock;
};

} // namespace useal::test
