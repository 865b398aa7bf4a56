// The module's small threading layer over the Windows kernel: an in-process lock, an unnamed event, a worker thread
// with a cooperative stop, and an interlocked counter.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace useal {

// A recursive in-process lock: its holder may lock it again and must unlock it as often.
class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

    void Lock();
    void Unlock();

private:
    CRITICAL_SECTION m_section;
};

class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(ThreadMutex& mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
    virtual ~ThreadMutexHolder() { m_mutex->Unlock(); }
    ThreadMutexHolder(const ThreadMutexHolder&) = delete;
    ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

private:
    ThreadMutex* m_mutex;
};

// An unnamed auto-reset event. Results: 0 success, 4 failure.
class ThreadEvent {
public:
    ThreadEvent() = default;
    ~ThreadEvent();
    ThreadEvent(const ThreadEvent&) = delete;
    ThreadEvent& operator=(const ThreadEvent&) = delete;

    uint32_t Create();
    uint32_t Set();
    bool Reset();
    uint32_t WaitForEvent();
    uint32_t Close();
    HANDLE Handle() const { return m_event; }

private:
    HANDLE m_event = nullptr;
};

class Thread;

// What a thread procedure receives: its Thread and the context given to Start.
struct ThreadStartRecord {
    Thread* thread;
    void* context;
};

using ThreadProc = unsigned (*)(ThreadStartRecord& start);
// Tells the worker to end; true when it has been told (Stop still waits until it has ended), false when it cannot be.
using ThreadCancel = bool (*)(void* context);

// A worker thread. Its procedure calls MarkRunning first, polls StopRequested (or a condition of its own) and calls
// MarkEnded when it returns.
class Thread {
public:
    Thread() = default;
    // Stops the worker, waiting up to 100000 ms.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 when started; 1 when already running or the thread cannot be created.
    uint32_t Start(ThreadProc procedure, ThreadCancel cancel, void* context);
    // Ends the worker cooperatively, terminating it when it does not end within `timeout` ms (INFINITE: no limit).
    void Stop(DWORD timeout);
    // True when the worker has ended: not marked running and its thread gone.
    bool WaitForExit(DWORD timeout);
    void Kill();

    void MarkRunning();
    void MarkEnded();
    bool IsRunning() const { return m_running; }
    bool StopRequested() const { return m_stop; }
    DWORD Id() const { return m_threadId; }

private:
    static unsigned __stdcall _ThreadMain(void* start);
    // Neither marked running nor still alive: nothing of the worker runs any more.
    bool _HasEnded() const;

    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    ThreadCancel m_cancel = nullptr;
    void* m_cancelContext = nullptr;
    ThreadStartRecord m_start{};
    ThreadProc m_procedure = nullptr;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_running = false;
};

// Interlocked increment; the new value.
uint32_t AtomicIncrement(volatile uint32_t* counter);

// For the notification channel: 0 on success, 5 on failure; closing a null handle succeeds.
uint32_t CloseHandleChecked(HANDLE& handle);
uint32_t SetEventChecked(HANDLE event);

} // namespace useal
