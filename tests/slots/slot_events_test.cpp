// Slot events through the slot manager: the two waits and their queues, the cancel, the messages of other processes
// and what they do to this process's slots.
#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "slots/slot_manager.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

namespace useal::test {
namespace {

namespace sim = simulator;

using Message = std::array<uint8_t, kNotifyMessageSize>;

// What one extended wait hands out, gathered in one value so that a test can compare slot, event
// and parameter at once.
struct ExtendedEvent {
    CK_SLOT_ID slotId = 0;
    uint32_t event = 0;
    uint32_t param = 0;
    bool operator==(const ExtendedEvent&) const = default;
};

// Writes the value in the byte order of the machine, through memcpy because the offset in a byte
// array promises no alignment.
void Put32(Message& message, size_t offset, uint32_t value) {
    std::memcpy(message.data() + offset, &value, sizeof value);
}

// A message as another process sends it: empty texts unless the test spoils them.
Message EventMessage(uint32_t slotId, uint32_t event, uint32_t param, uint32_t bodyLength = 20) {
    // The message starts zeroed, which makes the texts empty. Eight bytes of header hold the event
    // and the body length; the body begins at offset 8 with slot, event and parameter, so the
    // event stands in the message twice.
    Message message{};
    Put32(message, 0, event);
    Put32(message, 4, bodyLength);
    Put32(message, 8, slotId);
    Put32(message, 12, event);
    Put32(message, 16, param);
    return message;
}

// Each test gets its own fixture object and with it a new manager, so no queued event or cancelled
// wait carries over.
class SlotEvents : public testing::Test {
protected:
    // A manager whose monitor has seen the started tokens; the standard queue still holds their insertions.
    void StartWith(const sim::ServiceSetup& setup) {
        // The service comes first, so that the monitor finds the tokens already inserted when it
        // starts.
        sim::StartCardService(setup);
        ASSERT_EQ(manager.Initialize(), kIpcOk);
        ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    }

    // Without flags the wait blocks until an event is there, which also keeps the test in step
    // with the monitor. With CKF_DONT_BLOCK and CKR_NO_EVENT it checks that the queue is empty
    // and, on first use, starts the collecting.
    ExtendedEvent NextExtended(CK_FLAGS flags = 0, CK_RV expected = CKR_OK) {
        ExtendedEvent taken;
        EXPECT_EQ(manager.WaitForSlotEventEx(flags, &taken.slotId, &taken.event, &taken.param), expected);
        return taken;
    }

    CK_RV NextStandard(CK_SLOT_ID& slotId) { return manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slotId); }

    // Hands the message straight to the manager's callback on the test's own thread, so its effect
    // can be checked as soon as this returns.
    void Receive(const Message& message) { CSlotManager::NotifyCallback(&manager, message); }

    CSlotManager manager;
};

TEST_F(SlotEvents, StandardWaitReportsEachSlotOnceLowestFirst) {
    StartWith({.tokens = 2});
    NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT); // collects from here on
    // Removed and inserted again before anybody waits: still one entry for the slot.
    sim::Pull(0);
    // Waits until the removal has been noticed. If the token were plugged in again at once, the
    // monitor could miss that it had been away.
    const ExtendedEvent removed = NextExtended();
    EXPECT_EQ(removed.event, KS_EVENT_TOKEN_REMOVED);
    sim::Plug(0);
    EXPECT_EQ(NextExtended(), (ExtendedEvent{removed.slotId, KS_EVENT_TOKEN_INSERTED, 0}));

    CK_SLOT_ID first = 0;
    CK_SLOT_ID second = 0;
    // Four events lie behind these calls: two insertions at the start, then a removal and an
    // insertion of the same token. They leave two entries, one for each slot.
    ASSERT_EQ(NextStandard(first), CKR_OK);
    ASSERT_EQ(NextStandard(second), CKR_OK);
    EXPECT_LT(first, second);
    EXPECT_TRUE(removed.slotId == first || removed.slotId == second);
    CK_SLOT_ID none = 0;
    EXPECT_EQ(NextStandard(none), CKR_NO_EVENT);
}

TEST_F(SlotEvents, ExtendedWaitReportsEveryEventInOrderFromItsFirstUse) {
    StartWith({.tokens = 1});
    // The insertion came before the first extended wait: not reported.
    NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT);
    CK_SLOT_ID slotId = 0;
    // Takes the insertion out of the standard queue, so that the entry found there at the end can
    // only come from the removal.
    ASSERT_EQ(NextStandard(slotId), CKR_OK);

    Receive(EventMessage(static_cast<uint32_t>(slotId), KS_EVENT_TOKEN_INIT_BEGIN, 0));
    Receive(EventMessage(static_cast<uint32_t>(slotId), KS_EVENT_OBJECT_CREATED, 0x8001));
    sim::Pull(0);
    EXPECT_EQ(NextExtended(), (ExtendedEvent{slotId, KS_EVENT_TOKEN_INIT_BEGIN, 0}));
    EXPECT_EQ(NextExtended(), (ExtendedEvent{slotId, KS_EVENT_OBJECT_CREATED, 0x8001}));
    EXPECT_EQ(NextExtended(), (ExtendedEvent{slotId, KS_EVENT_TOKEN_REMOVED, 0}));
    // Received events other than insertions and removals reach only the extended wait.
    CK_SLOT_ID standard = 0;
    // The blocking wait for the removal has returned by now, so this wait need not block.
    EXPECT_EQ(NextStandard(standard), CKR_OK);
    EXPECT_EQ(standard, slotId);
    EXPECT_EQ(NextStandard(standard), CKR_NO_EVENT);
}

TEST_F(SlotEvents, ReceivedEventsBeyondTheLimitAreDroppedUntilTheNextExtendedWait) {
    StartWith({.tokens = 1});
    CK_SLOT_ID slotId = 0;
    ASSERT_EQ(NextStandard(slotId), CKR_OK);
    const auto slot = static_cast<uint32_t>(slotId);

    // Finds nothing, but from here on received events are collected.
    NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT);
    for (uint32_t i = 0; i < kExtendedQueueLimit; ++i)
        Receive(EventMessage(slot, KS_EVENT_OBJECT_CREATED, i));
    // Exactly at the limit nothing is lost.
    EXPECT_EQ(NextExtended(), (ExtendedEvent{slotId, KS_EVENT_OBJECT_CREATED, 0}));
    // The second of these makes 501 records: all of them go, and nothing is collected until somebody waits again.
    for (uint32_t i = 0; i < 2; ++i)
        Receive(EventMessage(slot, KS_EVENT_OBJECT_CREATED, 1000 + i));
    // Arrives while nothing is collected, so the next wait must not see parameter 7. That wait
    // finds the queue empty and starts the collecting again, which is why parameter 8 gets
    // through.
    Receive(EventMessage(slot, KS_EVENT_OBJECT_DESTROYED, 7));
    NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT);
    Receive(EventMessage(slot, KS_EVENT_OBJECT_DESTROYED, 8));
    EXPECT_EQ(NextExtended(), (ExtendedEvent{slotId, KS_EVENT_OBJECT_DESTROYED, 8}));
}

TEST_F(SlotEvents, MessagesThatCarryNoUsableEventAreIgnored) {
    StartWith({.tokens = 1});
    CK_SLOT_ID slotId = 0;
    ASSERT_EQ(NextStandard(slotId), CKR_OK);
    const auto slot = static_cast<uint32_t>(slotId);
    // Without this first extended wait nothing would be collected, and the empty queue checked
    // below would prove nothing.
    NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT);

    Message unterminated = EventMessage(slot, KS_EVENT_OBJECT_CREATED, 1);
    // Leaves the first 24 bytes with the numeric fields intact and fills the rest, so that no zero
    // byte ends a text.
    std::memset(unterminated.data() + 24, 'A', unterminated.size() - 24);
    Message absentSlotInsertion = EventMessage(slot + 1, KS_EVENT_TOKEN_INSERTED, 0);
    const struct {
        const char* what;
        Message message;
    } cases[] = {
        {"body shorter than its fixed fields", EventMessage(slot, KS_EVENT_OBJECT_CREATED, 1, 11)},
        {"texts without terminator", unterminated},
        {"event for a slot that is not in the map", EventMessage(slot + 1, KS_EVENT_OBJECT_CREATED, 1)},
        {"insertion without reader for an unknown slot", absentSlotInsertion},
        {"insertion of a token that is present already", EventMessage(slot, KS_EVENT_TOKEN_INSERTED, 0)},
        {"quiet low-level initialisation", EventMessage(slot, KS_EVENT_TOKEN_LOWINIT_BEGIN_QUIET, 0)},
    };
    // Both queues are checked after each message, so an event that slipped through is caught at
    // its own case and not at a later one.
    for (const auto& [what, message] : cases) {
        Receive(message);
        NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT);
        CK_SLOT_ID standard = 0;
        EXPECT_EQ(NextStandard(standard), CKR_NO_EVENT) << what;
    }
    // Neither the events nor the insertion for the unknown slot may have created it.
    EXPECT_EQ(manager.GetSlot(slot + 1), nullptr);
    // The quiet event still acted on the slot.
    EXPECT_TRUE(manager.GetSlot(slot)->IsLowLevelInitPending());
}

TEST(SlotEventWaits, CancelWakesEveryWaiterAndHoldsUntilResumed) {
    CSlotManager manager;
    CK_RV standard = CKR_OK;
    CK_RV extended = CKR_OK;
    std::thread standardWaiter([&] {
        CK_SLOT_ID slotId = 0;
        standard = manager.WaitForSlotEvent(0, &slotId);
    });
    std::thread extendedWaiter([&] {
        CK_SLOT_ID slotId = 0;
        uint32_t event = 0;
        uint32_t param = 0;
        extended = manager.WaitForSlotEventEx(0, &slotId, &event, &param);
    });
    // The waiters may not have started waiting yet. The test holds all the same, because the
    // cancel stays in force and a wait that begins after it returns the same error.
    manager.CancelWaitForSlotEvent();
    standardWaiter.join();
    extendedWaiter.join();
    EXPECT_EQ(standard, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(extended, CKR_CRYPTOKI_NOT_INITIALIZED);

    CK_SLOT_ID slotId = 0;
    uint32_t event = 0;
    uint32_t param = 0;
    // While the cancel holds, a wait that would not block gets the error too, not CKR_NO_EVENT.
    EXPECT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slotId), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(manager.WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &event, &param), CKR_CRYPTOKI_NOT_INITIALIZED);
    manager.ResumeWaitForSlotEvent();
    EXPECT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &slotId), CKR_NO_EVENT);
    EXPECT_EQ(manager.WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &event, &param), CKR_NO_EVENT);
}

// Runs as the other process: it learns the slot id from the parent, announces the PIN change and
// then waits for a last message, so that its manager stays alive while the parent checks the
// effect.
PEER_ROLE(AnnouncesPinChange) {
    CSlotManager manager;
    EXPECT_EQ(manager.Initialize(), kIpcOk);
    const auto slotId = static_cast<uint32_t>(std::stoul(parent.Receive()));
    manager.NotifySlotEvent(slotId, KS_EVENT_PIN_CHANGED, 0, {}, {}, 0);
    parent.Send("sent");
    parent.Receive();
}

TEST_F(SlotEvents, AnotherProcessesPinChangeLogsThisProcessOut) {
    sim::StartCardService({.tokens = 1});
    // The slot is destroyed at once, since the manager brings up its own slot on the token that is
    // now initialised.
    MakeReadySlot(0).reset(); // the card keeps what its initialisation wrote
    ASSERT_EQ(manager.Initialize(), kIpcOk);
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    CK_SLOT_ID slotId = 0;
    ASSERT_EQ(NextStandard(slotId), CKR_OK);
    CSlot* slot = manager.GetSlot(static_cast<uint32_t>(slotId));
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    const auto* pin = reinterpret_cast<const uint8_t*>(settings::kDefaultUserPin);
    EXPECT_EQ(slot->LoginToToken(CKU_USER, pin, static_cast<uint32_t>(std::strlen(settings::kDefaultUserPin))), CKR_OK);
    slot->Unlock();
    ASSERT_EQ(slot->GetLoginState(), LOGIN_USER);
    // Starts the collecting before the peer exists, so its announcement cannot come too early to
    // be reported.
    NextExtended(CKF_DONT_BLOCK, CKR_NO_EVENT);

    Peer other("AnnouncesPinChange");
    other.Send(std::to_string(slotId));
    EXPECT_EQ(other.Receive(), "sent");
    // Blocks until the message has arrived; "sent" only says that the peer has made its call. The
    // login state is read after this.
    EXPECT_EQ(NextExtended(), (ExtendedEvent{slotId, KS_EVENT_PIN_CHANGED, 0}));
    EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);
    CK_SLOT_ID standard = 0;
    EXPECT_EQ(NextStandard(standard), CKR_NO_EVENT);
    // Releases the peer from its last Receive so that it can end, and Wait then gives its exit
    // code.
    other.Send("done");
    EXPECT_EQ(other.Wait(), 0u);
}

} // namespace
} // namespace useal::test
