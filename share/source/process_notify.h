// The notification channel: short messages from one process that loads the module to one other or to all others, in
// every local session. One shared block holds the last message and the table of registered processes; each
// registered process has three named events and a receiver thread that hands each message to a callback.
//
// Delivery is best effort: a sender waits, for a few seconds at most, until its targets have copied out the message
// before, but a later sender may overwrite the message area before a slow receiver has copied it, and no send reports
// who received it.
#pragma once

#include "foundation/threads.h"
#include "share/source/kernel_owners.h"
#include "share/source/process_mutex.h"
#include "share/source/share_memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace useal {

constexpr size_t kNotifyMessageSize = 2048;
constexpr size_t kNotifyMaxProcesses = 500;

// The channel's block, shared between processes. Low-integrity processes may write it: the count is never trusted
// as an index.
struct [[gnu::packed]] ProcessNotifyBlock {
    uint8_t message[kNotifyMessageSize];      // the last message; bytes beyond its length keep what earlier ones left
    uint32_t count;                           // registered processes
    uint32_t processIds[kNotifyMaxProcesses]; // in registration order; the first `count` are meaningful
    uint8_t unused[44];
};
static_assert(sizeof(ProcessNotifyBlock) == 4096);
static_assert(offsetof(ProcessNotifyBlock, count) == 2048);
static_assert(offsetof(ProcessNotifyBlock, processIds) == 2052);
static_assert(offsetof(ProcessNotifyBlock, unused) == 4052);

// Runs on the receiver thread after the block's lock is released, so it may take the module's other locks.
using ProcessNotifyCallback = void (*)(void* context, std::span<const uint8_t, kNotifyMessageSize> message);

class CProcessNotify {
public:
    CProcessNotify();
    ~CProcessNotify();
    CProcessNotify(const CProcessNotify&) = delete;
    CProcessNotify& operator=(const CProcessNotify&) = delete;

    // Opens the channel's block, or creates it. kIpcBadArgument without a name, kIpcNoSharedMemory when the block can
    // be neither opened nor created or is too small to be the channel.
    IpcResult proc_init(const wchar_t* baseName);
    // A message that arrives before a callback is set is dropped.
    void SetCallback(ProcessNotifyCallback callback, void* context);
    // Registers this process and starts its receiver. kIpcExists when registered, kIpcTableFull when 500 are.
    IpcResult proc_start();
    // To one process, or with target 0 to every other registered one. kIpcBadArgument for no data, more than 2048
    // bytes or this process as the target.
    IpcResult proc_send(uint32_t targetProcessId, ByteView message);
    // Unregisters this process and stops its receiver; later sends no longer wait for it. The receiver stops also
    // when the registration cannot be removed, and the failure is answered.
    IpcResult proc_stop();

    // The table's count, for the trace; kIpcFailed when the lock fails.
    uint32_t GetRegisteredCount();
    // Registered processes whose events still exist, this one included when registered. Removes the others.
    IpcResult GetLivePeerCount(uint32_t& count);

private:
    enum EventKind : uint8_t { kFull, kEmpty, kCancel };

    std::wstring _EventName(uint32_t processId, EventKind kind) const;
    IpcResult _CreateOwnEvents();
    // The peer's event; a peer whose event is gone has ended and leaves the table. Null then.
    OwnedHandle _OpenPeerEvent(uint32_t processId, EventKind kind);
    IpcResult _RemovePid(uint32_t processId);
    void _StopReceiver();
    unsigned _Receive();
    static unsigned _ReceiveThreadProc(ThreadStartRecord& start);
    static bool _CancelReceiver(void* context);

    ThreadMutex m_callbackLock; // the callback is set while the receiver runs
    ProcessNotifyCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;

    OwnedHandle m_full;
    OwnedHandle m_empty;
    OwnedHandle m_cancel;
    const uint32_t m_processId;
    CShareMemory m_memory;
    std::wstring m_baseName;
    std::atomic<bool> m_stop = false;
    bool m_registered = false;
    // Last, so that it is stopped before anything that the receiver uses goes.
    Thread m_receiver;
};

} // namespace useal
