#include "foundation/threads.h"

#include "foundation/trace.h"
#include "foundation/trace_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace useal::test {
namespace {

// A manual-reset event of the test's own, so that the test waits on the platform rather than on what it tests.
class Signal {
public:
    Signal() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Signal() { CloseHandle(m_event); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void Raise() { SetEvent(m_event); }
    void Await() { WaitForSingleObject(m_event, INFINITE); }

private:
    HANDLE m_event;
};

// What a worker procedure shares with its test.
struct Worker {
    Signal started; // marked running
    Signal gate;    // what a worker held back before its first step waits for
    std::atomic<DWORD> id = 0;
    std::atomic<bool> ended = false; // about to return
};

Worker& WorkerOf(ThreadStartRecord& start) {
    return *static_cast<Worker*>(start.context);
}

void BeginRunning(ThreadStartRecord& start) {
    start.thread->MarkRunning();
    WorkerOf(start).id = GetCurrentThreadId();
    WorkerOf(start).started.Raise();
}

unsigned EndWhenStopped(ThreadStartRecord& start) {
    while (!start.thread->StopRequested())
        Sleep(1);
    WorkerOf(start).ended = true;
    start.thread->MarkEnded();
    return 0;
}

// Polls the stop flag, as the module's workers do.
unsigned ObeysStop(ThreadStartRecord& start) {
    BeginRunning(start);
    return EndWhenStopped(start);
}

// Only termination ends it.
unsigned IgnoresStop(ThreadStartRecord& start) {
    BeginRunning(start);
    Sleep(INFINITE);
    return 0;
}

// Held back before its first step until its cancel lets it go, and ends a while after it was told to.
unsigned StartsLateAndEndsSlowly(ThreadStartRecord& start) {
    WorkerOf(start).gate.Await();
    BeginRunning(start);
    while (!start.thread->StopRequested())
        Sleep(1);
    Sleep(200);
    return EndWhenStopped(start);
}

bool OpensTheGate(void* context) {
    static_cast<Worker*>(context)->gate.Raise();
    return true;
}

bool CannotCancel(void*) {
    return false;
}

// The warnings of a trace tail, without their prefix.
std::vector<std::string> Warnings(const TraceTail& tail) {
    std::vector<std::string> warnings;
    for (const std::string& text : tail.Texts())
        if (const size_t at = text.find("] WRN: "); at != std::string::npos)
            warnings.push_back(text.substr(at + 7, text.size() - at - 9));
    return warnings;
}

TEST(Threads, StartingARunningThreadAnswersOneAndLeavesItRunning) {
    Worker worker;
    Thread thread;
    ASSERT_EQ(thread.Start(ObeysStop, nullptr, &worker), 0u);
    worker.started.Await();
    EXPECT_EQ(thread.Start(ObeysStop, nullptr, &worker), 1u);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(worker.ended);
    thread.Stop(INFINITE);
    EXPECT_TRUE(worker.ended);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Threads, StoppingAThreadThatNeverStartedDoesNothing) {
    const TraceTail tail;
    Thread thread;
    thread.Stop(INFINITE);
    EXPECT_EQ(tail.Texts(), (std::vector<std::string>{CallerIds() + "FUNC -> ThreadStop()\n\n",
                                                      CallerIds() + "FUNC <- ThreadStop()\n\n"}));
}

TEST(Threads, StopRightAfterStartStopsTheWorker) {
    const TraceTail tail;
    Thread thread;
    for (int round = 0; round < 100; ++round) {
        Worker worker;
        ASSERT_EQ(thread.Start(ObeysStop, nullptr, &worker), 0u) << "round " << round;
        thread.Stop(60000);
        ASSERT_TRUE(worker.ended) << "round " << round;
        ASSERT_FALSE(thread.IsRunning()) << "round " << round;
    }
    EXPECT_EQ(Warnings(tail), std::vector<std::string>{});
}

TEST(Threads, StopBeforeTheWorkersFirstStepReachesItAndWaitsForItsEnd) {
    const TraceTail tail;
    Worker worker;
    Thread thread;
    ASSERT_EQ(thread.Start(StartsLateAndEndsSlowly, OpensTheGate, &worker), 0u);
    thread.Stop(60000);
    // The cancel answered true at once; Stop still returned only when the worker had ended.
    EXPECT_TRUE(worker.ended);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(Warnings(tail), std::vector<std::string>{});
    EXPECT_TRUE(tail.Contains("] thread handle closed\n"));
}

TEST(Threads, StopTerminatesAWorkerThatDoesNotEnd) {
    const struct {
        const char* name;
        ThreadProc procedure;
        ThreadCancel cancel;
        DWORD timeout;
        const char* warning; // before "kill thread %d.", or none for a worker that ends by itself
    } cases[] = {
        {"ends in time", ObeysStop, nullptr, 60000, nullptr},
        {"ignores the stop", IgnoresStop, nullptr, 300, "time out !!"},
        {"cannot be cancelled", IgnoresStop, CannotCancel, INFINITE,
         "thread can not cancel by cancel function, now terminate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TraceTail tail;
        Worker worker;
        Thread thread;
        ASSERT_EQ(thread.Start(c.procedure, c.cancel, &worker), 0u);
        worker.started.Await();
        const HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, worker.id);
        ASSERT_NE(handle, nullptr);
        thread.Stop(c.timeout);
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0) << "the worker is still alive";
        CloseHandle(handle);
        std::vector<std::string> expected;
        if (c.warning)
            expected = {c.warning, "kill thread " + std::to_string(worker.id) + "."};
        EXPECT_EQ(Warnings(tail), expected);
        EXPECT_TRUE(tail.Contains("] thread handle closed\n"));
    }
}

TEST(Threads, DestroyingAThreadStopsItsWorker) {
    Worker worker;
    {
        Thread thread;
        ASSERT_EQ(thread.Start(ObeysStop, nullptr, &worker), 0u);
        worker.started.Await();
    }
    EXPECT_TRUE(worker.ended);
}

TEST(Threads, ThreadEventAnswersZeroOrFour) {
    ThreadEvent event;
    EXPECT_EQ(event.Set(), 4u);
    EXPECT_EQ(event.WaitForEvent(), 4u);
    EXPECT_FALSE(event.Reset());
    EXPECT_EQ(event.Close(), 4u);

    ASSERT_EQ(event.Create(), 0u);
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    std::thread setter([&] { EXPECT_EQ(event.Set(), 0u); });
    EXPECT_EQ(event.WaitForEvent(), 0u);
    setter.join();
    // The wait took the signal: the event resets itself.
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(event.Set(), 0u);
    EXPECT_TRUE(event.Reset());
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_EQ(event.Close(), 0u);
    EXPECT_EQ(event.Handle(), nullptr);
    EXPECT_EQ(event.Close(), 4u);
}

TEST(Threads, ThreadMutexIsRecursiveAndItsHolderReleasesOnEveryExit) {
    ThreadMutex mutex;
    {
        const ThreadMutexHolder outer(mutex);
        const ThreadMutexHolder inner(mutex);
    }
    std::thread([&] { const ThreadMutexHolder hold(mutex); }).join();
    try {
        const ThreadMutexHolder hold(mutex);
        throw std::runtime_error("leaves the scope");
    } catch (const std::runtime_error&) {
    }
    std::thread([&] { const ThreadMutexHolder hold(mutex); }).join();
}

TEST(Threads, AtomicIncrementCountsEveryCallOfEveryThread) {
    volatile uint32_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n)
                AtomicIncrement(&counter);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(AtomicIncrement(&counter), 4001u);
}

TEST(Threads, ChannelHelpersAnswerZeroOrFive) {
    HANDLE none = nullptr;
    EXPECT_EQ(CloseHandleChecked(none), 0u);
    EXPECT_EQ(SetEventChecked(nullptr), 5u);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(SetEventChecked(event), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(CloseHandleChecked(event), 0u);
    EXPECT_EQ(event, nullptr);
}

} // namespace
} // namespace useal::test
