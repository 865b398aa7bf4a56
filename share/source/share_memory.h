// Named shared memory with a small header, guarded by a named mutex of the same base name. A mapping belongs to one
// terminal session while its mutex is shared by all local ones, so a block is copied into the same-named blocks of
// the other local sessions: all of them see one logical block.
#pragma once

#include "foundation/bytes.h"
#include "share/source/kernel_owners.h"
#include "share/source/process_mutex.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace useal {

// The start of every block, shared between processes. Low-integrity processes may write it, so its size field only
// tells, and never decides, how much may be read.
struct [[gnu::packed]] ShareMemoryHeader {
    uint32_t size;    // payload bytes
    uint32_t version; // change counter, wraps
};
static_assert(sizeof(ShareMemoryHeader) == 8);
static_assert(offsetof(ShareMemoryHeader, size) == 0 && offsetof(ShareMemoryHeader, version) == 4);

// The caller's own session, where a session id is asked for.
constexpr uint32_t kOwnSession = 0xFFFFFFFF;

// A page-file mapping and its view. Names are given without the session prefix.
class CShareMem {
public:
    CShareMem() = default;
    virtual ~CShareMem();
    CShareMem(const CShareMem&) = delete;
    CShareMem& operator=(const CShareMem&) = delete;

    // kIpcExists when a view is mapped already, kIpcBadArgument for an empty name or no size, kIpcFailed otherwise.
    IpcResult Create(std::wstring_view name, uint32_t size);
    // The block of another session with its id; kIpcFailed when there is none.
    IpcResult Open(std::wstring_view name, uint32_t sessionId);
    IpcResult Close();
    IpcResult Release() { return Close(); }

    // The whole mapped region as the system reports it: what may be read and written, whatever the block says.
    ByteSpan View() const { return {static_cast<uint8_t*>(m_view.get()), m_viewSize}; }

private:
    IpcResult _MapView();

    OwnedHandle m_mapping;
    OwnedView m_view;
    size_t m_viewSize = 0;
};

// One session's mapping of a block: its header and the payload that the mapping really holds.
class MappedBlock {
public:
    // A new mapping with its header written: the payload size and version 0.
    IpcResult Create(std::wstring_view name, uint32_t payloadSize);
    IpcResult Open(std::wstring_view name, uint32_t sessionId);
    void Close();

    bool IsOpen() const { return m_header != nullptr; }
    ShareMemoryHeader& Header() const { return *m_header; }
    ByteSpan Payload() const { return m_payload; }
    // The payload that the header's size field gives, bounded by the mapping. Read under the block's lock.
    void ReadPayloadSize();
    // The version and as much payload as both blocks hold; the other's size field stays its own.
    void CopyTo(MappedBlock& other) const;

private:
    IpcResult _Attach();

    CShareMem m_memory;
    ShareMemoryHeader* m_header = nullptr;
    ByteSpan m_payload;
};

// Gets the header's address after every announced change.
using ShareMemoryChanged = std::function<void(ShareMemoryHeader* header)>;

class CShareMemory {
public:
    CShareMemory();
    virtual ~CShareMemory();
    CShareMemory(const CShareMemory&) = delete;
    CShareMemory& operator=(const CShareMemory&) = delete;

    // Opens the block, or creates it and takes over another local session's block of that name. kIpcBadArgument for
    // an empty name or no size; kIpcNoHandle when the mutex or mapping can be neither opened nor created, or the lock
    // fails. An existing block keeps its own size.
    IpcResult Create(std::wstring_view name, uint32_t payloadSize, bool resetVersion, ShareMemoryChanged changed);
    // With resetVersion, the block's version becomes this object's last seen version: 0 after construction.
    IpcResult Open(std::wstring_view name, bool resetVersion, uint32_t sessionId = kOwnSession);
    IpcResult Close();
    IpcResult Release() { return Close(); }
    bool IsOpen() const { return m_block.IsOpen(); }

    // kIpcNoHandle on any failure.
    IpcResult Lock();
    IpcResult Unlock();
    CProcessMutex& GetMutex() { return m_mutex; }

    // The payload, bounded by the mapping; read and written under Lock.
    ByteSpan GetPayload() const { return m_block.Payload(); }
    uint32_t GetSize() const { return static_cast<uint32_t>(m_block.Payload().size()); }
    // The owner's record laid over the payload, or null when the payload is too small for it.
    template <Record T>
    T* PayloadAs() const {
        static_assert(alignof(T) == 1, "a shared record is packed");
        return GetSize() >= sizeof(T) ? reinterpret_cast<T*>(GetPayload().data()) : nullptr;
    }

    // Under Lock: the header's version, and the version this object last wrote or read.
    uint32_t GetVersion() const { return IsOpen() ? m_block.Header().version : 0; }
    uint32_t GetLastSeenVersion() const { return m_lastVersion; }
    // Under Lock: one more change, announced to the change callback. The new version.
    uint32_t IncreaseVersion();
    uint32_t ResetVersion();

    // Under Lock. Copies this block into the other local sessions' blocks, or with `pull` takes over the first one
    // whose version differs. kIpcOk when a block was copied, kIpcFailed when none, kIpcCannotOpen without the
    // session functions, kIpcNoHandle when the sessions cannot be listed.
    IpcResult RefreshOtherSessions(bool pull);
    // Under Lock. The session whose block has the highest version, the later one of equal versions.
    IpcResult GetLatestSMSessID(uint32_t& sessionId, uint32_t& version);
    // Under Lock. Copies the newest block into the blocks of every other session that shares the lock.
    IpcResult RefreshSessions();

private:
    IpcResult _OpenMutex(std::wstring_view name, bool mayCreate);
    IpcResult _AttachHeader(bool resetVersion);
    std::optional<std::vector<uint32_t>> _EnumerateSessions() const;
    // The sessions whose blocks this one's lock guards: its own and, unless it is remote, every other local one.
    static bool _SharesLock(uint32_t session, uint32_t ownSession, bool ownRemote);

    using EnumerateSessions = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, void**, DWORD*);
    using FreeMemory = void(WINAPI*)(void*);
    using ProcessIdToSession = BOOL(WINAPI*)(DWORD, DWORD*);

    CProcessMutex m_mutex;
    MappedBlock m_block;
    std::wstring m_name;
    uint32_t m_lastVersion = 0;
    ShareMemoryChanged m_changed;

    OwnedLibrary m_wtsapi;
    OwnedLibrary m_kernel;
    EnumerateSessions m_enumerateSessions = nullptr;
    FreeMemory m_freeMemory = nullptr;
    ProcessIdToSession m_processIdToSessionId = nullptr;
};

// Unlocks a block's mutex at the end of a scope, exceptions included. Its user locks the mutex and then hands it over.
class LockShareMemoryHolder {
public:
    explicit LockShareMemoryHolder(CProcessMutex* locked = nullptr) : m_mutex(locked) {}
    ~LockShareMemoryHolder() {
        if (m_mutex)
            m_mutex->Unlock();
    }
    LockShareMemoryHolder(const LockShareMemoryHolder&) = delete;
    LockShareMemoryHolder& operator=(const LockShareMemoryHolder&) = delete;

    void Set(CProcessMutex* locked) { m_mutex = locked; }

private:
    CProcessMutex* m_mutex;
};

} // namespace useal
