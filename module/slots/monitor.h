// The reader monitor: a thread of its own watches the PC/SC readers, recognises the tokens that this module serves,
// binds a slot id to each reader name and reports every insertion and removal to the slot manager.
#pragma once

#include "foundation/threads.h"
#include "share/source/kernel_owners.h"
#include "share/source/process_mutex.h"
#include "slots/slot_event.h"

#include <windows.h>
#include <winscard.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace useal {

// How a device is classified when its card is seen present; only kReaderToken gets a token driver and a store.
enum ReaderType : uint8_t {
    kReaderUnsupported = 0, // raises no event and gets no slot
    kReaderShortAtr = 8,
    kReaderToken = 18,
    kReaderResetMeanwhile = 48, // reset by another party and could not be reconnected
};

struct MonitorSlotRecord {
    uint32_t slotId = 0;
    uint8_t readerType = kReaderUnsupported;
    uint32_t currentState = SCARD_STATE_EMPTY; // SCARD_STATE_PRESENT while a token is in
    uint32_t eventState = SCARD_STATE_EMPTY;   // always written together with currentState
    std::wstring slotName;                     // the reader name that the id is bound to
    std::wstring accessPath;                   // empty while no token is present
};

using MonitorSlotTable = std::map<uint32_t, MonitorSlotRecord>;

// One reader as the monitor last saw it.
struct MonitorReaderState {
    std::wstring reader;
    DWORD currentState = 0;
    DWORD eventState = 0;
    std::vector<uint8_t> atr;
};

class CMonitor {
public:
    CMonitor();
    virtual ~CMonitor();
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Once, under the slot manager's cross-process mutex: keeps the callback, opens the start mutex, makes sure the
    // smart-card service runs and adds the placeholder slot. kIpcOk or kIpcFailed.
    IpcResult Init(SlotEventCallback callback, void* context);
    // Makes sure the polling thread runs; a new thread is waited for until a pass found nothing more to do.
    // Neither Start nor Stop may be called from the callback, nor by a thread that holds a lock the callback takes.
    IpcResult Start();
    // Returns once the thread has ended and no callback runs, waiting for a callback that is running.
    void Stop();
    void ReleaseStartMutex();

    MonitorSlotTable GetSlotTable() const;
    // The readers with their states, the plug-and-play entry first; a whole list, never half of a replaced one.
    std::vector<MonitorReaderState> GetReaderStates() const;
    // False before the first Start and once the thread has ended, after a service error or Stop.
    bool IsPolling() const;

private:
    static unsigned _SmartCardMonitorProc(ThreadStartRecord& start);
    static bool _CloseCallbacks(void* monitor);

    void _InitSmartCardEnv();
    void _ReleaseContext();
    bool _MonitorRound();
    void _OnChange(std::vector<SCARD_READERSTATEW>& states);
    void _RefreshReaderList(std::vector<SCARD_READERSTATEW>& states);
    void _PublishReaderStates(const std::vector<SCARD_READERSTATEW>& states);
    // Whether the token was recognised and the callback took it.
    bool _OnTokenInsert(const std::wstring& reader);
    uint8_t _GetReaderType(const std::wstring& reader);
    uint32_t AllocFreeSlotId(const std::wstring& reader, uint8_t readerType) const;
    void _OnTokenRemove(const std::wstring& reader);
    void _RemoveAllTokens();
    bool _WaitServiceStarted();
    uint32_t _Report(const SlotEventRecord& record); // the callback's answer, 0 when none is called
    static bool _StartSCardService();

    using AccessStartedEvent = HANDLE(WINAPI*)();
    using ReleaseStartedEvent = void(WINAPI*)();

    OwnedLibrary m_library;
    AccessStartedEvent m_accessStartedEvent = nullptr;
    ReleaseStartedEvent m_releaseStartedEvent = nullptr;
    HANDLE m_startedEvent = nullptr; // released through the library, never closed
    OwnedHandle m_threadToken;
    std::atomic<SCARDCONTEXT> m_context = 0;

    // Written by the polling thread (or by Start while none runs) under m_listLock; the names point into m_readerNames.
    std::vector<SCARD_READERSTATEW> m_readerStates;
    std::vector<wchar_t> m_readerNames;
    mutable ThreadMutex m_listLock;
    // The polling thread's own (Start clears it before the thread begins): per reader, how often its present card
    // has failed to come up since it came in.
    std::map<std::wstring, uint32_t> m_insertTries;

    ThreadEvent m_completed;
    CProcessMutex m_startMutex;

    MonitorSlotTable m_slotTable;
    mutable ThreadMutex m_tableLock;

    SlotEventCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    // Held by the polling thread only while it calls the callback, so that Stop can wait for a callback to end and
    // let none begin after it.
    ThreadMutex m_callbackGate;
    bool m_callbacksClosed = false;

    std::unique_ptr<Thread> m_thread;
    mutable ThreadMutex m_startLock; // one Start or Stop at a time: at most one polling thread
};

} // namespace useal
