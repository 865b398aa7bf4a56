#include "share/source/process_mutex.h"

#include "foundation/trace.h"
#include "share/source/security_attributes.h"

#include <string>

namespace useal {
namespace {

// What an open asks for: enough to wait on the object and to release or signal it, nothing more.
constexpr DWORD kMutexOpenRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kEventOpenRights = SYNCHRONIZE | EVENT_MODIFY_STATE;

std::wstring GlobalEventName(std::wstring_view name) {
    return g_osVersion.GetEventNamePrefix().append(name);
}

} // namespace

CProcessMutex::~CProcessMutex() {
    Close();
}

std::wstring CProcessMutex::_FullName(std::wstring_view name) const {
    return m_osInfo.GetEventNamePrefix().append(name);
}

IpcResult CProcessMutex::Create(std::wstring_view name) {
    const std::wstring fullName = _FullName(name);
    Close();
    OwnedHandle mutex(CreateMutexW(g_securityAttributes.Get(), FALSE, fullName.c_str()));
    // Read at once: what runs before the test below (a trace, a descriptor's release) may change the last error.
    DWORD created = GetLastError();
    if (!mutex) {
        // A creator that may not set the integrity label still gets the access list.
        TRACE("CreateMutex  GetLastError%x", static_cast<unsigned>(GetLastError()));
        SecurityAttributes unlabelled(SecurityAttributes::kNoLabel);
        if (!unlabelled.Get()) {
            TRACE("ConvertStringSecurityDescriptorToSecurityDescriptor  GetLastError%x",
                  static_cast<unsigned>(GetLastError()));
            return kIpcExists;
        }
        mutex.reset(CreateMutexW(unlabelled.Get(), FALSE, fullName.c_str()));
        created = GetLastError();
    }
    // Another process made it first: the caller opens it.
    if (!mutex || created == ERROR_ALREADY_EXISTS)
        return kIpcExists;
    m_mutex = std::move(mutex);
    return kIpcOk;
}

IpcResult CProcessMutex::Open(std::wstring_view name) {
    if (m_mutex)
        return kIpcOk;
    const std::wstring fullName = _FullName(name);
    TRACE_WIDE(kTracePlain, L"CProcessMutex_Open:%ls", fullName.c_str());
    m_mutex.reset(OpenMutexW(kMutexOpenRights, FALSE, fullName.c_str()));
    return m_mutex ? kIpcOk : kIpcCannotOpen;
}

IpcResult CProcessMutex::Lock() {
    if (!m_mutex)
        return kIpcNoHandle;
    switch (WaitForSingleObject(m_mutex.get(), INFINITE)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return kIpcOk;
    default:
        return kIpcFailed;
    }
}

IpcResult CProcessMutex::Unlock() {
    if (!m_mutex)
        return kIpcNoHandle;
    ReleaseMutex(m_mutex.get());
    return kIpcOk;
}

IpcResult CProcessMutex::Close() {
    if (m_mutex) {
        ReleaseMutex(m_mutex.get());
        m_mutex.reset();
    }
    return kIpcOk;
}

OwnedHandle CreateGlobalEvent(bool manualReset, bool initialState, std::wstring_view name) {
    if (name.empty())
        return nullptr;
    return OwnedHandle(
        CreateEventW(g_securityAttributes.Get(), manualReset, initialState, GlobalEventName(name).c_str()));
}

OwnedHandle OpenGlobalEvent(std::wstring_view name) {
    if (name.empty())
        return nullptr;
    return OwnedHandle(OpenEventW(kEventOpenRights, FALSE, GlobalEventName(name).c_str()));
}

} // namespace useal
