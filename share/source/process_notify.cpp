#include "share/source/process_notify.h"

#include "foundation/trace.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <utility>
#include <vector>

namespace useal {
namespace {

constexpr uint32_t kNotifyBlockSize = sizeof(ProcessNotifyBlock);
constexpr uint32_t kAllOthers = 0;

// The channel's block with its lock held until the end of the scope; false when the lock fails.
class LockedNotifyBlock {
public:
    explicit LockedNotifyBlock(CShareMemory& memory) {
        if (memory.Lock() != kIpcOk)
            return;
        m_held.Set(&memory.GetMutex());
        m_block = memory.PayloadAs<ProcessNotifyBlock>();
    }

    explicit operator bool() const { return m_block != nullptr; }
    ProcessNotifyBlock* operator->() const { return m_block; }

    // The count is never trusted beyond the table's 500 entries.
    size_t Count() const { return std::min<size_t>(m_block->count, kNotifyMaxProcesses); }

private:
    LockShareMemoryHolder m_held;
    ProcessNotifyBlock* m_block = nullptr;
};

int HandleValue(const OwnedHandle& handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle.get()));
}

// Each target of a send, from the table's last entry to its first, so that the walk stays valid while ended ones are
// removed. Every entry is shown to `entry` first.
template <class Visit, class Entry>
void ForEachTarget(const LockedNotifyBlock& block, uint32_t ownProcessId, uint32_t targetProcessId, Visit visit,
                   Entry entry) {
    for (size_t i = block.Count(); i-- > 0;) {
        if (i >= block.Count())
            continue; // removals have moved the end below this entry
        const uint32_t processId = block->processIds[i];
        entry(processId);
        if (processId == ownProcessId || (targetProcessId != kAllOthers && processId != targetProcessId))
            continue;
        visit(processId);
        if (targetProcessId != kAllOthers)
            break;
    }
}

using ReadyPeer = std::pair<uint32_t, OwnedHandle>;

// How long a send waits for its targets' "ready" states. A target is not ready only while another sender holds its
// state between that sender's wait and its re-signal, a few milliseconds. A sender killed in that moment never gives
// the state back: every later send to that target would wait for good, inside the caller's interface call, had the
// wait no end. Past this time the send delivers anyway, which gives the state back; delivery stays best effort.
constexpr DWORD kReadyPatienceMs = 5000;

// Takes every target's "ready" state; false when some were still not ready when the patience ran out. The platform's
// wait-all takes at most 64 handles, so the targets are taken in groups, and every sender takes them lowest process
// id first: two senders never each hold a part of what the other waits for.
bool WaitUntilAllReady(std::vector<ReadyPeer>& ready) {
    std::ranges::sort(ready, {}, &ReadyPeer::first);
    // One wait cannot take the same event twice.
    ready.erase(std::ranges::unique(ready, {}, &ReadyPeer::first).begin(), ready.end());
    const ULONGLONG deadline = GetTickCount64() + kReadyPatienceMs;
    bool allReady = true;
    for (size_t start = 0; start < ready.size(); start += MAXIMUM_WAIT_OBJECTS) {
        std::vector<HANDLE> group;
        for (size_t i = start; i < std::min<size_t>(ready.size(), start + MAXIMUM_WAIT_OBJECTS); ++i)
            group.push_back(ready[i].second.get());
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (WaitForMultipleObjects(static_cast<DWORD>(group.size()), group.data(), TRUE, left) >=
            WAIT_OBJECT_0 + group.size())
            allReady = false;
    }
    return allReady;
}

} // namespace

CProcessNotify::CProcessNotify() : m_processId(GetCurrentProcessId()) {}

CProcessNotify::~CProcessNotify() {
    TRACE_SCOPE("Release_CProcessNotify");
    proc_stop();
    // Also when the unregistering failed: nothing below may go while the receiver still uses it.
    _StopReceiver();
    SetEventChecked(m_empty.get());
    m_empty.reset();
    SetEventChecked(m_full.get());
    m_full.reset();
    m_cancel.reset();
    m_memory.Close();
}

IpcResult CProcessNotify::proc_init(const wchar_t* baseName) {
    if (!baseName || !*baseName)
        return kIpcBadArgument;
    if (m_memory.Open(baseName, false, kOwnSession) != kIpcOk &&
        m_memory.Create(baseName, kNotifyBlockSize, true, nullptr) != kIpcOk)
        return kIpcNoSharedMemory;
    // A block of this name that is too small to be the channel is not one to write into.
    if (!m_memory.PayloadAs<ProcessNotifyBlock>()) {
        m_memory.Close();
        return kIpcNoSharedMemory;
    }
    m_baseName = baseName;
    return kIpcOk;
}

void CProcessNotify::SetCallback(ProcessNotifyCallback callback, void* context) {
    const ThreadMutexHolder held(m_callbackLock);
    m_callback = callback;
    m_callbackContext = context;
}

std::wstring CProcessNotify::_EventName(uint32_t processId, EventKind kind) const {
    static constexpr const wchar_t* kSuffixes[] = {L"_full", L"_empty", L"_cancel"};
    wchar_t id[16];
    std::swprintf(id, std::size(id), L"_%08lx", static_cast<unsigned long>(processId));
    return m_baseName + id + kSuffixes[kind];
}

IpcResult CProcessNotify::_CreateOwnEvents() {
    OwnedHandle full = CreateGlobalEvent(false, false, _EventName(m_processId, kFull));
    OwnedHandle empty = full ? CreateGlobalEvent(false, true, _EventName(m_processId, kEmpty)) : nullptr;
    OwnedHandle cancel = empty ? CreateGlobalEvent(false, false, _EventName(m_processId, kCancel)) : nullptr;
    if (!cancel)
        return kIpcFailed;
    // An event that outlived an earlier registration keeps its state: a cancel left over would end the new receiver.
    ResetEvent(cancel.get());
    m_full = std::move(full);
    m_empty = std::move(empty);
    m_cancel = std::move(cancel);
    return kIpcOk;
}

OwnedHandle CProcessNotify::_OpenPeerEvent(uint32_t processId, EventKind kind) {
    OwnedHandle event = OpenGlobalEvent(_EventName(processId, kind));
    if (!event)
        _RemovePid(processId);
    return event;
}

IpcResult CProcessNotify::_RemovePid(uint32_t processId) {
    const LockedNotifyBlock block(m_memory);
    if (!block)
        return kIpcFailed;
    const size_t count = block.Count();
    size_t found = 0;
    while (found < count && block->processIds[found] != processId)
        ++found;
    if (found == count)
        return kIpcOk;
    for (size_t i = found; i + 1 < count; ++i)
        block->processIds[i] = block->processIds[i + 1];
    block->count = static_cast<uint32_t>(count - 1);
    m_memory.IncreaseVersion();
    m_memory.RefreshOtherSessions(false);
    return kIpcOk;
}

IpcResult CProcessNotify::proc_start() {
    if (m_registered)
        return kIpcExists;
    const LockedNotifyBlock block(m_memory);
    if (!block)
        return kIpcFailed;
    // Read once: a process that ignores the lock may change the count at any moment, and what was checked is what is
    // written at. Refused before the receiver starts: stopping it while holding the lock that it may be waiting for
    // would hang.
    const uint32_t count = block->count;
    if (count >= kNotifyMaxProcesses)
        return kIpcTableFull;
    // The events exist before the id enters the table, so that no sender takes this process for an ended one.
    if (_CreateOwnEvents() != kIpcOk)
        return kIpcFailed;
    m_stop = false;
    if (m_receiver.Start(&CProcessNotify::_ReceiveThreadProc, &CProcessNotify::_CancelReceiver, this) != 0)
        return kIpcFailed;
    block->processIds[count] = m_processId;
    block->count = count + 1;
    m_memory.IncreaseVersion();
    m_memory.RefreshOtherSessions(false);
    m_registered = true;
    return kIpcOk;
}

IpcResult CProcessNotify::proc_send(uint32_t targetProcessId, ByteView message) {
    if (!message.data() || message.empty() || message.size() > kNotifyMessageSize || targetProcessId == m_processId)
        return kIpcBadArgument;

    std::vector<ReadyPeer> ready;
    {
        const LockedNotifyBlock block(m_memory);
        if (!block)
            return kIpcFailed;
        ForEachTarget(
            block, m_processId, targetProcessId,
            [&](uint32_t processId) {
                if (OwnedHandle empty = _OpenPeerEvent(processId, kEmpty))
                    ready.emplace_back(processId, std::move(empty));
            },
            [](uint32_t) {});
    }
    // Without the lock, so that the targets can copy the message before out meanwhile.
    if (!WaitUntilAllReady(ready))
        TRACE_WARN("proc send: a target was not ready within %u ms, sending anyway",
                   static_cast<unsigned>(kReadyPatienceMs));

    const LockedNotifyBlock block(m_memory);
    if (!block) {
        // The targets' "empty" states that this send took are given back, or every later sender would wait for good.
        for (const auto& target : ready)
            SetEventChecked(target.second.get());
        return kIpcFailed;
    }
    ready.clear();
    std::memcpy(block->message, message.data(), message.size());
    m_memory.IncreaseVersion();
    m_memory.RefreshOtherSessions(false);
    // "Empty" again at once: a later sender does not wait for this message to be copied out.
    ForEachTarget(
        block, m_processId, targetProcessId,
        [&](uint32_t processId) {
            const OwnedHandle empty = _OpenPeerEvent(processId, kEmpty);
            if (empty && SetEventChecked(empty.get()) == 0) {
                if (const OwnedHandle full = _OpenPeerEvent(processId, kFull))
                    SetEventChecked(full.get());
            }
        },
        [&](uint32_t processId) { TRACE("proc send to Pid = %d,curentPid = %d", processId, m_processId); });
    return kIpcOk;
}

void CProcessNotify::_StopReceiver() {
    m_stop = true;
    // A sender waiting for this process goes on.
    SetEventChecked(m_empty.get());
    m_receiver.Stop(200);
}

IpcResult CProcessNotify::proc_stop() {
    if (!m_registered)
        return kIpcOk;
    // The receiver stops even when the registration cannot be removed: its callback reaches objects that the caller
    // is about to destroy. A registration left behind is dropped by the others once this process's events are gone.
    const IpcResult removed = _RemovePid(m_processId);
    _StopReceiver();
    m_registered = false;
    return removed;
}

uint32_t CProcessNotify::GetRegisteredCount() {
    const LockedNotifyBlock block(m_memory);
    return block ? static_cast<uint32_t>(block.Count()) : kIpcFailed;
}

IpcResult CProcessNotify::GetLivePeerCount(uint32_t& count) {
    const LockedNotifyBlock block(m_memory);
    if (!block)
        return kIpcFailed;
    count = 0;
    for (size_t i = block.Count(); i-- > 0;) {
        if (i >= block.Count())
            continue;
        const uint32_t processId = block->processIds[i];
        if (OpenGlobalEvent(_EventName(processId, kFull)))
            ++count;
        else
            _RemovePid(processId);
    }
    return kIpcOk;
}

unsigned CProcessNotify::_ReceiveThreadProc(ThreadStartRecord& start) {
    start.thread->MarkRunning();
    return static_cast<CProcessNotify*>(start.context)->_Receive();
}

unsigned CProcessNotify::_Receive() {
    while (!m_stop) {
        TRACE_WARN("PROC Receive : before  receiver hevent = %d ,current PID = %d", HandleValue(m_full), m_processId);
        const std::array<HANDLE, 2> wakers{m_full.get(), m_cancel.get()};
        if (WaitForMultipleObjects(wakers.size(), wakers.data(), FALSE, INFINITE) != WAIT_OBJECT_0)
            break; // cancelled, or the wait failed
        std::array<uint8_t, kNotifyMessageSize> copy;
        {
            const LockedNotifyBlock block(m_memory);
            if (!block)
                return kIpcFailed;
            std::memcpy(copy.data(), block->message, copy.size());
        }
        TRACE_WARN("PROC Receive : hevent = %d ,current PID = %d", HandleValue(m_full), m_processId);
        SetEventChecked(m_empty.get());
        ProcessNotifyCallback callback = nullptr;
        void* context = nullptr;
        {
            const ThreadMutexHolder held(m_callbackLock);
            callback = m_callback;
            context = m_callbackContext;
        }
        if (callback)
            callback(context, copy);
    }
    TRACE("%d PID Recive Thread exit", m_processId);
    return kIpcOk;
}

// The receiver leaves its wait at once; Thread::Stop then waits until it has ended.
bool CProcessNotify::_CancelReceiver(void* context) {
    if (!context)
        return false;
    auto* self = static_cast<CProcessNotify*>(context);
    self->m_stop = true;
    SetEventChecked(self->m_cancel.get());
    Sleep(200);
    return true;
}

} // namespace useal
