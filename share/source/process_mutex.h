// Named kernel objects that all processes of the local sessions share: the mutex that guards a slot, the slot table
// or a shared-memory block, and the events of the notification channel. Their names carry the event prefix, so that
// every local session reaches the same object and a remote session has its own.
#pragma once

#include "foundation/os_info.h"
#include "share/source/kernel_owners.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace useal {

// The answer of every cross-process operation: the mutex, the shared memory and the notification channel.
enum IpcResult : uint32_t {
    kIpcOk = 0,
    kIpcExists = 1,         // already exists, or already running
    kIpcCannotOpen = 2,     // cannot be opened, or a platform function is missing
    kIpcBadArgument = 3,    // for example an empty name
    kIpcNoHandle = 4,       // no handle, or taking the lock failed
    kIpcFailed = 5,         // any other failure
    kIpcTableFull = 6,      // the notification channel has no room for another process
    kIpcNoSharedMemory = 7, // the shared memory can be neither opened nor created
};

// A named mutex, recursive for its owner. One that a process left behind when it ended still counts as taken by the
// next locker: the data it guards is used as it was left.
class CProcessMutex {
public:
    CProcessMutex() = default;
    virtual ~CProcessMutex();
    CProcessMutex(const CProcessMutex&) = delete;
    CProcessMutex& operator=(const CProcessMutex&) = delete;

    // kIpcOk when this call created the mutex; kIpcExists, holding no handle, when it existed or cannot be created.
    IpcResult Create(std::wstring_view name);
    // kIpcOk when a handle is held or the mutex was opened; kIpcCannotOpen otherwise.
    IpcResult Open(std::wstring_view name);
    // Waits without time-out. kIpcNoHandle without a handle, kIpcFailed when the wait fails.
    IpcResult Lock();
    // A thread that does not own the mutex changes nothing by it.
    IpcResult Unlock();
    // Releases the mutex once when this thread owns it and closes the handle; always kIpcOk.
    IpcResult Close();
    IpcResult CloseMutex() { return Close(); }

private:
    std::wstring _FullName(std::wstring_view name) const;

    OwnedHandle m_mutex;
    COSInfo m_osInfo; // read when the object is made, for the name prefix
};

// Auto-reset or manual, created or opened under the event prefix with the module's descriptor. Null for an empty name
// or on failure.
OwnedHandle CreateGlobalEvent(bool manualReset, bool initialState, std::wstring_view name);
OwnedHandle OpenGlobalEvent(std::wstring_view name);

} // namespace useal
