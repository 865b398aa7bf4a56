/*
 * Stands in for the layer above the slots and brings up ready tokens. The slot code reaches its
 * environment through GetSlotEnvironment, which here gives the process's one TestEnvironment: it
 * records announcements until Take empties them and keeps counters that tests set or read.
 * TestObjectSlots registers itself as the table in which objects look up their slot.
 * ReadySlotTest::SetUp starts the card service, initialises a blank token through MakeReadySlot,
 * then adds, locks and updates the slot, in that order.
 */
#include "slot_fixture.h"

#include "simulator/control/control.h"
#include "support/ready_token_params.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace useal {

// The slot layer's seam upwards: in these tests, the test's own environment.
ISlotEnvironment& GetSlotEnvironment() {
    return test::Environment();
}

} // namespace useal

namespace useal::test {

TestEnvironment& Environment() {
    // Lives as long as the process, so counters carry over from test to test and are best compared
    // with an earlier reading.
    static TestEnvironment environment;
    return environment;
}

void TestEnvironment::NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring&,
                                      const std::wstring&, uint32_t) {
    const std::lock_guard lock(m_lock);
    m_announcements.push_back({slotId, event, param});
}

uint32_t TestEnvironment::CountSessions(uint32_t) {
    return sessions;
}

void TestEnvironment::CloseEverySession() {
    ++closeEverySessionCalls;
    sessions = 0;
}

CK_RV TestEnvironment::RefreshContainers(uint32_t) {
    ++refreshContainersCalls;
    return CKR_OK;
}

std::vector<Announcement> TestEnvironment::Take() {
    const std::lock_guard lock(m_lock);
    // Copies out and empties under one lock, so an announcement from another thread is neither
    // lost nor returned twice.
    return std::exchange(m_announcements, {});
}

std::vector<uint32_t> TestEnvironment::TakeEvents() {
    std::vector<uint32_t> events;
    for (const Announcement& announcement : Take())
        events.push_back(announcement.event);
    return events;
}

TestObjectSlots::TestObjectSlots() {
    SetObjectSlots(this);
}

TestObjectSlots::~TestObjectSlots() {
    SetObjectSlots(nullptr);
}

void TestObjectSlots::Add(uint32_t slotId, IObjectSlot& slot) {
    // Keeps a plain pointer: the slot must outlive its use here, and a second Add with the same id
    // replaces the first.
    m_slots[slotId] = &slot;
}

IObjectSlot* TestObjectSlots::GetSlot(uint32_t slotId) {
    const auto found = m_slots.find(slotId);
    return found == m_slots.end() ? nullptr : found->second;
}

CP11ObjBase* TestObjectSlots::GetSessionObject(uint32_t, uint32_t objectHandle) {
    for (const auto& [id, slot] : m_slots)
        if (CP11ObjBase* object = slot->GetObject(objectHandle))
            return object;
    return nullptr;
}

LowLevelInitParams DefaultInitParams() {
    return ReadyTokenParams(kReadyTokenLabel);
}

std::unique_ptr<CSlot> MakeReadySlot(unsigned token, uint32_t slotId) {
    const std::wstring reader = simulator::ReaderName(token);
    auto slot = std::make_unique<CSlot>(slotId, reader, true);
    // A blank card cannot come up: the slot keeps its driver and waits for its low-level initialisation.
    static_cast<void>(slot->Initialize(reader, kTokenReaderType));
    EXPECT_TRUE(slot->IsLowLevelInitPending());
    if (slot->Lock() != CKR_OK) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // the uninitialised slot returned.
        ADD_FAILURE() << "the new slot cannot be locked";
        return slot;
    }
    // Unlocks on return through the raw pointer, which stays valid because the slot itself lives
    // on with the caller.
    const LockSlotHolder unlock(slot.get());
    const LowLevelInitParams params = DefaultInitParams();
    EXPECT_EQ(slot->LowLevelPKIInitToken(&params), CKR_OK);
    EXPECT_FALSE(slot->IsLowLevelInitPending());
    return slot;
}

CK_RV LoginUser(CSlot& slot) {
    return slot.LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(settings::kDefaultUserPin),
                             static_cast<uint32_t>(std::strlen(settings::kDefaultUserPin)));
}

void ReadySlotTest::SetUp() {
    simulator::StartCardService();
    m_slot = MakeReadySlot();
    m_slots.Add(1, *m_slot);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    // Members are destroyed in reverse order, so the slot is unlocked before it is destroyed.
    m_unlock.emplace(m_slot.get());
    ASSERT_EQ(m_slot->CheckUpdate(), CKR_OK);
    // Drops what the initialisation announced, so that a test sees only its own events.
    Environment().Take();
}

} // namespace useal::test
