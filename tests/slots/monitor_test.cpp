// The reader monitor on the simulated smart-card service: which devices become slots, under which ids, and what the
// slot manager is told when tokens and readers come and go.
#include "slots/monitor.h"

#include "foundation/cryptoki.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

// What the slot manager would be told, in order.
class ReportedEvents {
public:
    static uint32_t Callback(void* context, const SlotEventRecord* record) {
        auto& self = *static_cast<ReportedEvents*>(context);
        const std::lock_guard lock(self.m_lock);
        self.m_records.push_back(*record);
        self.m_arrived.notify_all();
        return 0;
    }

    // The next event not yet taken, once it has been reported.
    SlotEventRecord Next() {
        std::unique_lock lock(m_lock);
        const bool arrived =
            m_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return m_records.size() > m_taken; });
        if (!arrived) {
            ADD_FAILURE() << "no event reported";
            return {};
        }
        return m_records[m_taken++];
    }

    size_t Untaken() {
        const std::lock_guard lock(m_lock);
        return m_records.size() - m_taken;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<SlotEventRecord> m_records;
    size_t m_taken = 0;
};

void ExpectEvent(const SlotEventRecord& record, uint32_t event, uint32_t slotId, unsigned token) {
    EXPECT_EQ(record.event, event);
    EXPECT_EQ(record.slotId, slotId);
    EXPECT_EQ(record.param, 0u);
    EXPECT_EQ(record.value, kReaderToken);
    EXPECT_EQ(record.accessPath, sim::ReaderName(token));
    EXPECT_EQ(record.slotName, sim::ReaderName(token));
}

class Monitor : public testing::Test {
protected:
    void StartWith(const sim::ServiceSetup& setup) {
        sim::StartCardService(setup);
        ASSERT_EQ(monitor.Init(&ReportedEvents::Callback, &events), kIpcOk);
        ASSERT_EQ(monitor.Start(), kIpcOk);
    }

    ReportedEvents events; // outlives the monitor that reports to it
    CMonitor monitor;
};

TEST_F(Monitor, BeforeAnyTokenOnlyTheEmptyPlaceholderSlotExists) {
    sim::StartCardService({.tokens = 1});
    sim::Pull(0);
    ASSERT_EQ(monitor.Init(&ReportedEvents::Callback, &events), kIpcOk);
    const MonitorSlotTable table = monitor.GetSlotTable();
    ASSERT_EQ(table.size(), 1u);
    const MonitorSlotRecord& placeholder = table.at(1);
    EXPECT_EQ(placeholder.readerType, kReaderToken);
    EXPECT_EQ(placeholder.currentState, static_cast<uint32_t>(SCARD_STATE_EMPTY));
    EXPECT_EQ(placeholder.slotName, L"HVqel VCR 1");
    EXPECT_TRUE(placeholder.accessPath.empty());

    ASSERT_EQ(monitor.Start(), kIpcOk);
    EXPECT_EQ(events.Untaken(), 0u);
    const std::vector<MonitorReaderState> readers = monitor.GetReaderStates();
    ASSERT_EQ(readers.size(), 1u) << "the plug-and-play entry alone";
}

TEST_F(Monitor, APluggedTokenTakesThePlaceholdersIdAndKeepsItWhenPluggedBack) {
    StartWith({.tokens = 1});
    // Start returns once the token that was in at the start has been reported.
    ASSERT_EQ(events.Untaken(), 1u);
    ExpectEvent(events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);

    sim::Pull(0);
    ExpectEvent(events.Next(), KS_EVENT_TOKEN_REMOVED, 1, 0);
    MonitorSlotRecord record = monitor.GetSlotTable().at(1);
    EXPECT_TRUE(record.accessPath.empty());
    EXPECT_EQ(record.currentState, static_cast<uint32_t>(SCARD_STATE_EMPTY));
    EXPECT_EQ(record.slotName, sim::ReaderName(0)) << "the id stays bound to its reader";

    sim::Plug(0);
    ExpectEvent(events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
    record = monitor.GetSlotTable().at(1);
    EXPECT_EQ(record.accessPath, sim::ReaderName(0));
    EXPECT_EQ(record.currentState, static_cast<uint32_t>(SCARD_STATE_PRESENT));
}

TEST_F(Monitor, TokensGetDistinctIdsAndEachReaderLeavingReportsItsOwnRemovalTheLastOneToo) {
    StartWith({.tokens = 2});
    SlotEventRecord first = events.Next(), second = events.Next();
    if (first.accessPath != sim::ReaderName(0))
        std::swap(first, second);
    ExpectEvent(first, KS_EVENT_TOKEN_INSERTED, 1, 0);
    ExpectEvent(second, KS_EVENT_TOKEN_INSERTED, 2, 1);

    sim::Pull(1);
    ExpectEvent(events.Next(), KS_EVENT_TOKEN_REMOVED, 2, 1);
    // The service now lists no reader at all; the token that left with the last one is gone too.
    sim::Pull(0);
    ExpectEvent(events.Next(), KS_EVENT_TOKEN_REMOVED, 1, 0);

    sim::Plug(1);
    ExpectEvent(events.Next(), KS_EVENT_TOKEN_INSERTED, 2, 1);
}

TEST_F(Monitor, ACardThatIsNotOursBecomesNoSlotAndRaisesNoEvent) {
    // Unsupported (type 0): it does not answer the probe with the module's device identification.
    StartWith({.tokens = 1, .card = "test"});
    EXPECT_EQ(events.Untaken(), 0u);
    const MonitorSlotTable table = monitor.GetSlotTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.at(1).accessPath.empty()) << "the placeholder is not taken";

    const std::vector<MonitorReaderState> readers = monitor.GetReaderStates();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[1].reader, sim::ReaderName(0));
    EXPECT_TRUE(readers[1].eventState & SCARD_STATE_PRESENT) << "seen, only not taken";
}

TEST_F(Monitor, AServiceStopRemovesEveryTokenAndEndsTheThreadAndAStartAfterItFindsThemAgain) {
    StartWith({.tokens = 2});
    events.Next();
    events.Next();

    sim::StopCardService();
    std::vector<uint32_t> removed = {events.Next().slotId, events.Next().slotId};
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<uint32_t>{1, 2}));
    // The thread ends just after its last report.
    for (int i = 0; i < 600 && monitor.IsPolling(); ++i)
        Sleep(50);
    EXPECT_FALSE(monitor.IsPolling());

    sim::ResumeCardService();
    ASSERT_EQ(monitor.Start(), kIpcOk);
    EXPECT_TRUE(monitor.IsPolling());
    SlotEventRecord first = events.Next(), second = events.Next();
    if (first.accessPath != sim::ReaderName(0))
        std::swap(first, second);
    ExpectEvent(first, KS_EVENT_TOKEN_INSERTED, 1, 0);
    ExpectEvent(second, KS_EVENT_TOKEN_INSERTED, 2, 1);
}

TEST_F(Monitor, AfterStopNoEventIsReportedWhileAnotherMonitorStillSeesThem) {
    StartWith({.tokens = 1});
    events.Next();
    monitor.Stop();
    EXPECT_FALSE(monitor.IsPolling());

    ReportedEvents witnessed;
    CMonitor witness;
    ASSERT_EQ(witness.Init(&ReportedEvents::Callback, &witnessed), kIpcOk);
    ASSERT_EQ(witness.Start(), kIpcOk);
    witnessed.Next();
    sim::Pull(0);
    EXPECT_EQ(witnessed.Next().event, KS_EVENT_TOKEN_REMOVED);
    EXPECT_EQ(events.Untaken(), 0u);
}

// The service stops while the slot manager takes in a token, and runs again before the monitor asks for changes:
// the new service reports the reader as the monitor last saw it, and a slot whose bring-up failed on the stopped
// service would stay empty. The monitor ends as a stopped service ends it, and its next start reports the token anew.
TEST(MonitorRestart, AServiceRestartedWhileATokenIsTakenInEndsThePassAndTheNextStartReportsTheTokenAgain) {
    struct RestartsOnce {
        static uint32_t Callback(void* context, const SlotEventRecord* record) {
            auto& self = *static_cast<RestartsOnce*>(context);
            if (record->event == KS_EVENT_TOKEN_INSERTED && !self.restarted.exchange(true)) {
                sim::StopCardService();
                sim::ResumeCardService();
            }
            return ReportedEvents::Callback(&self.events, record);
        }
        ReportedEvents events;
        std::atomic<bool> restarted = false;
    };
    RestartsOnce receiver; // outlives the monitor that reports to it
    CMonitor monitor;
    sim::StartCardService({.tokens = 1});
    ASSERT_EQ(monitor.Init(&RestartsOnce::Callback, &receiver), kIpcOk);
    ASSERT_EQ(monitor.Start(), kIpcOk);
    ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
    EXPECT_EQ(receiver.events.Next().event, KS_EVENT_TOKEN_REMOVED);
    for (int i = 0; i < 600 && monitor.IsPolling(); ++i)
        Sleep(50);
    EXPECT_FALSE(monitor.IsPolling());

    ASSERT_EQ(monitor.Start(), kIpcOk);
    ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
}

// A slot manager that fails to bring up the first `failures` insertions it is told of, as it answers for a card that
// went during its bring-up; with `replug`, the token is pulled and plugged again inside the first one, quicker than
// the monitor's next look, so that the reader never reads other than present to it.
struct FailsInsertions {
    FailsInsertions(unsigned failures, bool replug) : failures(failures), replug(replug) {}
    static uint32_t Callback(void* context, const SlotEventRecord* record) {
        auto& self = *static_cast<FailsInsertions*>(context);
        ReportedEvents::Callback(&self.events, record);
        if (record->event != KS_EVENT_TOKEN_INSERTED || self.failed >= self.failures)
            return 0;
        if (self.failed++ == 0 && self.replug) {
            sim::Pull(0);
            sim::Plug(0);
        }
        return CKR_DEVICE_ERROR;
    }
    const unsigned failures;
    const bool replug;
    ReportedEvents events;
    unsigned failed = 0; // the polling thread's alone
};

TEST(MonitorInsert, ATokenThatFailedToComeUpIsReportedAgainAFewTimesAndAgainAfterItsNextPlug) {
    sim::StartCardService({.tokens = 1});
    {
        FailsInsertions receiver(1, true);
        CMonitor monitor;
        ASSERT_EQ(monitor.Init(&FailsInsertions::Callback, &receiver), kIpcOk);
        ASSERT_EQ(monitor.Start(), kIpcOk);
        ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
        ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
        Sleep(2500); // two rounds of the monitor with nothing to report
        EXPECT_EQ(receiver.events.Untaken(), 0u);
        EXPECT_EQ(monitor.GetSlotTable().at(1).currentState, static_cast<uint32_t>(SCARD_STATE_PRESENT));
    }

    // A card that never comes up is tried three times, not at every round; a restarted monitor and a new plug try it
    // anew.
    FailsInsertions receiver(1000, false);
    CMonitor monitor;
    ASSERT_EQ(monitor.Init(&FailsInsertions::Callback, &receiver), kIpcOk);
    ASSERT_EQ(monitor.Start(), kIpcOk);
    for (int i = 0; i < 3; ++i)
        ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
    Sleep(2500);
    EXPECT_EQ(receiver.events.Untaken(), 0u);
    monitor.Stop();
    ASSERT_EQ(monitor.Start(), kIpcOk);
    for (int i = 0; i < 3; ++i)
        ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
    Sleep(2500);
    EXPECT_EQ(receiver.events.Untaken(), 0u);
    sim::Pull(0);
    ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_REMOVED, 1, 0);
    sim::Plug(0);
    for (int i = 0; i < 3; ++i)
        ExpectEvent(receiver.events.Next(), KS_EVENT_TOKEN_INSERTED, 1, 0);
}

// A slot manager that is still busy with an event when the monitor is stopped.
class BusyReceiver {
public:
    static uint32_t Callback(void* context, const SlotEventRecord*) {
        auto& self = *static_cast<BusyReceiver*>(context);
        std::unique_lock lock(self.m_lock);
        self.m_entered = true;
        self.m_changed.notify_all();
        self.m_changed.wait(lock, [&] { return self.m_released; });
        self.m_stopReturnedInside |= self.stopReturned.load();
        self.m_finished = true;
        return 0;
    }
    void WaitUntilEntered() {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_entered; });
    }
    void Release() {
        const std::lock_guard lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    bool StopReturnedInside() {
        const std::lock_guard lock(m_lock);
        return m_stopReturnedInside;
    }
    bool Finished() {
        const std::lock_guard lock(m_lock);
        return m_finished;
    }

    std::atomic<bool> stopReturned = false;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false, m_released = false, m_stopReturnedInside = false, m_finished = false;
};

TEST(MonitorStop, WaitsForTheCallbackThatIsRunningAndNeverEndsItByForce) {
    sim::StartCardService({.tokens = 1});
    sim::Pull(0);
    BusyReceiver receiver;
    CMonitor monitor;
    ASSERT_EQ(monitor.Init(&BusyReceiver::Callback, &receiver), kIpcOk);
    ASSERT_EQ(monitor.Start(), kIpcOk);
    sim::Plug(0);
    receiver.WaitUntilEntered();

    std::thread stopper([&] {
        monitor.Stop();
        receiver.stopReturned = true;
    });
    // Longer than the 5000 ms after which Stop ends a thread by force that does not end by itself.
    Sleep(6000);
    receiver.Release();
    stopper.join();
    EXPECT_TRUE(receiver.Finished()) << "the callback was cut off";
    EXPECT_FALSE(receiver.StopReturnedInside());
    EXPECT_FALSE(monitor.IsPolling());
}

} // namespace
} // namespace useal::test
