// The notification channel between real processes of one session.
#include "share/source/process_notify.h"
#include "support/hex.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

constexpr wchar_t kChannel[] = L"useal_test_notify";

void ForwardToParent(void* parent, std::span<const uint8_t, kNotifyMessageSize> message) {
    static_cast<PeerLink*>(parent)->Send(ToHex(message));
}

// Receives until the parent ends it or says something other than "stop" or "start".
PEER_ROLE(ReceivesMessages) {
    CProcessNotify channel;
    ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
    ASSERT_EQ(channel.proc_start(), kIpcOk);
    channel.SetCallback(&ForwardToParent, &parent);
    parent.Send("registered");
    for (std::string command; (command = parent.Receive()) == "stop" || command == "start";) {
        EXPECT_EQ(command == "stop" ? channel.proc_stop() : channel.proc_start(), kIpcOk);
        parent.Send(command == "stop" ? "stopped" : "registered");
    }
}

std::string Tell(PeerLink& peer, const std::string& command) {
    peer.Send(command);
    return peer.Receive();
}

std::wstring EventName(uint32_t processId, const wchar_t* kind) {
    wchar_t id[16];
    std::swprintf(id, std::size(id), L"_%08lx", static_cast<unsigned long>(processId));
    return std::wstring(kChannel) + id + kind;
}

// The channel's block itself, as any process of the session may write it.
struct Table {
    Table() {
        EXPECT_EQ(memory.Open(kChannel, false), kIpcOk);
        EXPECT_EQ(memory.Lock(), kIpcOk);
        held.Set(&memory.GetMutex());
    }
    ProcessNotifyBlock* operator->() const { return memory.PayloadAs<ProcessNotifyBlock>(); }

    CShareMemory memory;
    LockShareMemoryHolder held;
};

struct ProcessNotifyTest : testing::Test {
    void SetUp() override {
        ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
        ASSERT_EQ(channel.proc_start(), kIpcOk);
    }

    CProcessNotify channel;
};

TEST_F(ProcessNotifyTest, AMessageReachesTheOtherProcessWithTheWholeAreaAndOlderBytesBeyondItsLength) {
    Peer receiver("ReceivesMessages");
    ASSERT_EQ(receiver.Receive(), "registered");
    EXPECT_EQ(channel.GetRegisteredCount(), 2u);

    const Bytes first = Pattern(100, 1);
    const Bytes second = Pattern(10, 2);
    Bytes area(kNotifyMessageSize);
    std::ranges::copy(first, area.begin());
    EXPECT_EQ(channel.proc_send(receiver.ProcessId(), first), kIpcOk);
    EXPECT_EQ(receiver.Receive(), ToHex(area));

    std::ranges::copy(second, area.begin());
    EXPECT_EQ(channel.proc_send(0, second), kIpcOk);
    EXPECT_EQ(receiver.Receive(), ToHex(area));
}

TEST_F(ProcessNotifyTest, BadMessagesAndThisProcessAsTargetAreRefused) {
    const Bytes most(kNotifyMessageSize);
    const Bytes tooLong(kNotifyMessageSize + 1);
    EXPECT_EQ(channel.proc_send(GetCurrentProcessId(), most), kIpcBadArgument);
    EXPECT_EQ(channel.proc_send(0, ByteView()), kIpcBadArgument);
    EXPECT_EQ(channel.proc_send(0, ByteView(most).first(0)), kIpcBadArgument);
    EXPECT_EQ(channel.proc_send(0, tooLong), kIpcBadArgument);
    EXPECT_EQ(Table()->message[0], 0) << "a refused message writes nothing";
    EXPECT_EQ(channel.proc_send(0, most), kIpcOk);
}

TEST_F(ProcessNotifyTest, ASendThatReachesNobodyStillWritesTheMessageAndRaisesTheVersion) {
    const uint32_t before = Table().memory.GetVersion();
    EXPECT_EQ(channel.proc_send(0, TextBytes("to all")), kIpcOk);
    EXPECT_EQ(channel.proc_send(0x7FFFFFF0, TextBytes("nobody")), kIpcOk);
    const Table table;
    EXPECT_EQ(table.memory.GetVersion(), before + 2);
    EXPECT_EQ(BytesText(ByteView(table->message).first(6)), "nobody");
    EXPECT_EQ(table->count, 1u);
}

TEST_F(ProcessNotifyTest, AProcessThatEndedWithoutStoppingIsRemovedByTheNextSend) {
    {
        Peer receiver("ReceivesMessages");
        ASSERT_EQ(receiver.Receive(), "registered");
        receiver.Kill();
    }
    EXPECT_EQ(channel.GetRegisteredCount(), 2u);
    EXPECT_EQ(channel.proc_send(0, TextBytes("anyone?")), kIpcOk);
    EXPECT_EQ(channel.GetRegisteredCount(), 1u);
}

TEST_F(ProcessNotifyTest, AfterStoppingAProcessIsNoLongerWaitedFor) {
    Peer receiver("ReceivesMessages");
    ASSERT_EQ(receiver.Receive(), "registered");
    ASSERT_EQ(Tell(receiver, "stop"), "stopped");
    EXPECT_EQ(channel.GetRegisteredCount(), 1u);

    // The stopped process still has its events. Take its "ready" state, so that a send that waited for it would never
    // end.
    const OwnedHandle ready = OpenGlobalEvent(EventName(receiver.ProcessId(), L"_empty"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(WaitForSingleObject(ready.get(), 0), WAIT_OBJECT_0) << "stopping lets waiting senders go on";
    EXPECT_EQ(channel.proc_send(0, TextBytes("still there?")), kIpcOk);
    receiver.Send("end");
    EXPECT_EQ(receiver.Wait(), 0u);
}

TEST_F(ProcessNotifyTest, AProcessThatStopsAndStartsAgainReceivesAgain) {
    Peer receiver("ReceivesMessages");
    ASSERT_EQ(receiver.Receive(), "registered");
    ASSERT_EQ(Tell(receiver, "stop"), "stopped");
    ASSERT_EQ(Tell(receiver, "start"), "registered");

    const Bytes message = Pattern(kNotifyMessageSize, 4);
    EXPECT_EQ(channel.proc_send(receiver.ProcessId(), message), kIpcOk);
    EXPECT_EQ(receiver.Receive(), ToHex(message));
}

TEST_F(ProcessNotifyTest, LiveProcessesAreCountedAndEndedOnesRemoved) {
    Peer receiver("ReceivesMessages");
    ASSERT_EQ(receiver.Receive(), "registered");
    {
        Table table;
        table->processIds[2] = 0x7FFFFFF0; // registered once, long gone
        table->count = 3;
    }
    uint32_t live = 0;
    EXPECT_EQ(channel.GetLivePeerCount(live), kIpcOk);
    EXPECT_EQ(live, 2u);
    EXPECT_EQ(channel.GetRegisteredCount(), 2u);
}

// Ids that no process has, and so no events.
void FillTable(uint32_t count, uint32_t storedCount) {
    Table table;
    for (uint32_t i = 0; i < count; ++i)
        table->processIds[i] = 0x70000000 + i;
    table->count = storedCount;
}

TEST(ProcessNotify, TheFiveHundredAndFirstRegistrationIsRefused) {
    CProcessNotify channel;
    ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
    FillTable(kNotifyMaxProcesses, kNotifyMaxProcesses);
    EXPECT_EQ(channel.proc_start(), kIpcTableFull);
    EXPECT_EQ(channel.GetRegisteredCount(), kNotifyMaxProcesses);

    uint32_t live = 1;
    EXPECT_EQ(channel.GetLivePeerCount(live), kIpcOk);
    EXPECT_EQ(live, 0u);
    EXPECT_EQ(channel.proc_start(), kIpcOk) << "counting the live ones made room";
    EXPECT_EQ(channel.GetRegisteredCount(), 1u);
    EXPECT_EQ(channel.proc_start(), kIpcExists);
}

TEST(ProcessNotify, ADamagedCountIsNeverUsedBeyondTheTable) {
    CProcessNotify channel;
    ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
    FillTable(kNotifyMaxProcesses, 0xFFFFFFFF);
    EXPECT_EQ(channel.GetRegisteredCount(), kNotifyMaxProcesses);
    EXPECT_EQ(channel.proc_start(), kIpcTableFull);
    EXPECT_EQ(channel.proc_send(0, TextBytes("to the damaged table")), kIpcOk);
    EXPECT_EQ(channel.GetRegisteredCount(), 0u) << "the send removed every id without events";

    FillTable(kNotifyMaxProcesses, 0x80000000);
    uint32_t live = 1;
    EXPECT_EQ(channel.GetLivePeerCount(live), kIpcOk);
    EXPECT_EQ(live, 0u);
    EXPECT_EQ(channel.GetRegisteredCount(), 0u);
}

// Another process may write the count at any moment, the lock taken or not: what registration checks against the
// table's size is what it writes at.
TEST(ProcessNotify, ACountChangingUnderARegistrationIsNeverUsedAsAnIndex) {
    CProcessNotify channel;
    ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
    CShareMemory memory;
    ASSERT_EQ(memory.Open(kChannel, false), kIpcOk);
    // The count sits at an aligned offset of the mapping.
    auto* const count =
        reinterpret_cast<volatile uint32_t*>(memory.GetPayload().data() + offsetof(ProcessNotifyBlock, count));
    std::atomic<bool> done = false;
    std::thread writer([&] {
        while (!done) {
            *count = 0;
            *count = 0x40000000; // an index far beyond the mapping
        }
    });
    // Each round catches the change between the check and the write only now and then: enough rounds catch it.
    for (int i = 0; i < 100; ++i) {
        const IpcResult started = channel.proc_start();
        EXPECT_TRUE(started == kIpcOk || started == kIpcTableFull) << started;
        EXPECT_EQ(channel.proc_stop(), kIpcOk);
    }
    done = true;
    writer.join();
}

// More targets than one wait can take: stand-ins with events of their own, which this test holds.
TEST_F(ProcessNotifyTest, EveryOneOfManyTargetsIsSignalled) {
    constexpr uint32_t kTargets = 3 * MAXIMUM_WAIT_OBJECTS / 2;
    std::vector<OwnedHandle> full;
    std::vector<OwnedHandle> empty;
    {
        Table table;
        for (uint32_t i = 0; i < kTargets; ++i) {
            const uint32_t processId = 0x60000000 + i;
            full.push_back(CreateGlobalEvent(false, false, EventName(processId, L"_full")));
            empty.push_back(CreateGlobalEvent(false, true, EventName(processId, L"_empty")));
            ASSERT_TRUE(full.back() && empty.back());
            table->processIds[table->count++] = processId;
        }
    }
    EXPECT_EQ(channel.proc_send(0, TextBytes("to many")), kIpcOk);
    for (uint32_t i = 0; i < kTargets; ++i) {
        EXPECT_EQ(WaitForSingleObject(full[i].get(), 0), WAIT_OBJECT_0) << i;
        EXPECT_EQ(WaitForSingleObject(empty[i].get(), 0), WAIT_OBJECT_0) << i;
    }
    EXPECT_EQ(channel.GetRegisteredCount(), kTargets + 1);
}

// A sender killed between its wait for a target's "ready" state and its re-signal leaves that state taken, and nobody
// else gives it back. A later send waits for it only a while, then delivers, which makes the target ready again.
TEST_F(ProcessNotifyTest, ATargetLeftNotReadyByAKilledSenderDelaysTheNextSendButDoesNotStopIt) {
    constexpr uint32_t kTarget = 0x60000000;
    const OwnedHandle full = CreateGlobalEvent(false, false, EventName(kTarget, L"_full"));
    const OwnedHandle empty = CreateGlobalEvent(false, false, EventName(kTarget, L"_empty"));
    ASSERT_TRUE(full && empty);
    {
        Table table;
        table->processIds[table->count++] = kTarget;
    }
    std::atomic<bool> sent = false;
    std::thread sender([&] {
        EXPECT_EQ(channel.proc_send(0, TextBytes("anyone?")), kIpcOk);
        sent = true;
    });
    const ULONGLONG begin = GetTickCount64();
    while (!sent && GetTickCount64() - begin < 30000)
        Sleep(50);
    const bool sentInTime = sent;
    if (!sentInTime)
        SetEvent(empty.get()); // the re-signal that never comes, so that the test can end
    sender.join();
    EXPECT_TRUE(sentInTime) << "the send waited for good";
    EXPECT_EQ(WaitForSingleObject(full.get(), 0), WAIT_OBJECT_0) << "the message was delivered";
    EXPECT_EQ(WaitForSingleObject(empty.get(), 0), WAIT_OBJECT_0) << "the target is ready again";
}

} // namespace
} // namespace useal::test
