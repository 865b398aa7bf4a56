#include "foundation/threads.h"

#include "foundation/trace.h"
#include "foundation/win_app.h"

#include <process.h>

namespace useal {
namespace {

constexpr DWORD kPollMs = 100;
constexpr DWORD kDestructionTimeoutMs = 100000;

} // namespace

ThreadMutex::ThreadMutex() {
    InitializeCriticalSection(&m_section);
}

ThreadMutex::~ThreadMutex() {
    DeleteCriticalSection(&m_section);
}

void ThreadMutex::Lock() {
    EnterCriticalSection(&m_section);
}

void ThreadMutex::Unlock() {
    LeaveCriticalSection(&m_section);
}

ThreadEvent::~ThreadEvent() {
    if (m_event)
        CloseHandle(m_event);
}

uint32_t ThreadEvent::Create() {
    // A second Create replaces the event rather than leaking the first.
    if (m_event)
        Close();
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return m_event ? 0 : 4;
}

uint32_t ThreadEvent::Set() {
    return m_event && SetEvent(m_event) ? 0 : 4;
}

bool ThreadEvent::Reset() {
    return m_event && ResetEvent(m_event);
}

uint32_t ThreadEvent::WaitForEvent() {
    return m_event && WaitForSingleObject(m_event, INFINITE) == WAIT_OBJECT_0 ? 0 : 4;
}

uint32_t ThreadEvent::Close() {
    if (!m_event)
        return 4;
    const BOOL closed = CloseHandle(m_event);
    m_event = nullptr;
    return closed ? 0 : 4;
}

Thread::~Thread() {
    Stop(kDestructionTimeoutMs);
}

uint32_t Thread::Start(ThreadProc procedure, ThreadCancel cancel, void* context) {
    if (m_running || !procedure)
        return 1;
    Stop(INFINITE); // no worker runs: this only closes the handle of an earlier run
    m_start = {this, context};
    m_procedure = procedure;
    m_cancel = cancel;
    m_cancelContext = context;
    // Running and not stopping before the worker exists: a Stop that comes before the worker's first step still
    // finds it running, and its stop request is not undone when the worker starts.
    m_stop = false;
    m_running = true;
    // Suspended until its handle and id are kept, so that the worker sees them too.
    unsigned id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, _ThreadMain, &m_start, CREATE_SUSPENDED, &id);
    if (!thread) {
        m_running = false;
        return 1;
    }
    m_thread = reinterpret_cast<HANDLE>(thread);
    m_threadId = id;
    if (ResumeThread(m_thread) == static_cast<DWORD>(-1)) {
        TerminateThread(m_thread, 0);
        CloseHandle(m_thread);
        m_thread = nullptr;
        m_threadId = 0;
        m_running = false;
        return 1;
    }
    return 0;
}

unsigned __stdcall Thread::_ThreadMain(void* start) {
    ThreadStartRecord& record = *static_cast<ThreadStartRecord*>(start);
    Thread& thread = *record.thread;
    const unsigned code = thread.m_procedure(record);
    // The procedure has returned, whether or not it said so. Nothing of the Thread is touched after this.
    thread.m_running = false;
    return code;
}

bool Thread::_HasEnded() const {
    // While the module detaches, the loader lock keeps an ending thread from ever signalling its handle: the
    // worker's own mark is all that tells that it has left its procedure.
    if (CWinApp::IsDetaching())
        return !m_running;
    return !m_running && (!m_thread || WaitForSingleObject(m_thread, 0) == WAIT_OBJECT_0);
}

void Thread::Stop(DWORD timeout) {
    TRACE_SCOPE("ThreadStop");
    // The process is exiting: the system has ended every other thread already, whatever it held.
    if (CWinApp::IsProcessExiting())
        m_running = false;
    if (!_HasEnded()) {
        m_stop = true;
        if (m_cancel && !m_cancel(m_cancelContext)) {
            TRACE_WARN("thread can not cancel by cancel function, now terminate.");
            Kill();
        } else {
            // A cancel that answers true has told the worker to end, but it may still be inside its procedure:
            // it is waited for like any other, so that nothing it uses is destroyed under it.
            Sleep(kPollMs);
            if (!WaitForExit(timeout)) {
                TRACE_WARN("time out !!");
                Kill();
            }
        }
        m_running = false;
    }
    if (m_thread) {
        CloseHandle(m_thread);
        m_thread = nullptr;
        TRACE("thread handle closed");
    }
}

bool Thread::WaitForExit(DWORD timeout) {
    const ULONGLONG begin = GetTickCount64();
    while (!_HasEnded()) {
        // Ended without clearing its flag: it did not end the way it should.
        if (m_running && m_thread && WaitForSingleObject(m_thread, 0) == WAIT_OBJECT_0)
            return false;
        if (timeout != INFINITE && GetTickCount64() - begin > timeout)
            return false;
        // Polls the flag every 100 ms, and wakes at once when the thread ends.
        if (m_thread)
            WaitForSingleObject(m_thread, kPollMs);
        else
            Sleep(kPollMs);
    }
    return true;
}

void Thread::Kill() {
    if (_HasEnded() || !m_threadId || !m_thread)
        return;
    TRACE_WARN("kill thread %d.", static_cast<int>(m_threadId));
    // Termination is asynchronous: wait until the worker is gone before anything that it used may go.
    if (TerminateThread(m_thread, 0))
        WaitForSingleObject(m_thread, INFINITE);
    m_running = false;
}

// The stop flag is left alone: a stop requested before the worker's first step still counts.
void Thread::MarkRunning() {
    m_running = true;
}

void Thread::MarkEnded() {
    m_running = false;
}

uint32_t AtomicIncrement(volatile uint32_t* counter) {
    return counter ? __atomic_add_fetch(counter, 1u, __ATOMIC_SEQ_CST) : 0;
}

uint32_t CloseHandleChecked(HANDLE& handle) {
    if (!handle)
        return 0;
    const BOOL closed = CloseHandle(handle);
    handle = nullptr;
    return closed ? 0 : 5;
}

uint32_t SetEventChecked(HANDLE event) {
    return event && SetEvent(event) ? 0 : 5;
}

} // namespace useal
