#include "share/source/share_memory.h"

#include "foundation/os_info.h"
#include "foundation/procedure.h"
#include "foundation/trace.h"
#include "share/source/security_attributes.h"

#include <wtsapi32.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace useal {
namespace {

constexpr wchar_t kMappingSuffix[] = L"_shm";
constexpr wchar_t kMutexSuffix[] = L"_mtx";
// What a view is asked for, and all that an open of another process's mapping requests.
constexpr DWORD kViewRights = FILE_MAP_READ | FILE_MAP_WRITE;
constexpr uint32_t kMaxPayloadSize = std::numeric_limits<uint32_t>::max() - sizeof(ShareMemoryHeader);

std::wstring SessionMappingName(std::wstring_view name, uint32_t sessionId) {
    if (sessionId == kOwnSession)
        return g_osVersion.GetMappingNamePrefix().append(name);
    return L"Session\\" + std::to_wstring(sessionId) + L"\\" + std::wstring(name);
}

} // namespace

CShareMem::~CShareMem() {
    Close();
}

IpcResult CShareMem::Create(std::wstring_view name, uint32_t size) {
    if (m_view)
        return kIpcExists;
    if (name.empty() || size == 0)
        return kIpcBadArgument;
    const std::wstring fullName = SessionMappingName(name, kOwnSession);
    TRACE_WIDE(kTracePlain, L"strTempName:%ls", fullName.c_str());
    m_mapping.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, g_securityAttributes.Get(), PAGE_READWRITE, 0, size,
                                       fullName.c_str()));
    return _MapView();
}

IpcResult CShareMem::Open(std::wstring_view name, uint32_t sessionId) {
    if (m_view)
        return kIpcExists;
    if (name.empty())
        return kIpcBadArgument;
    const std::wstring fullName = SessionMappingName(name, sessionId);
    TRACE_WIDE(kTracePlain, L"CShareMem_Open:%ls", fullName.c_str());
    m_mapping.reset(OpenFileMappingW(kViewRights, TRUE, fullName.c_str()));
    return _MapView();
}

IpcResult CShareMem::_MapView() {
    if (m_mapping)
        m_view.reset(MapViewOfFile(m_mapping.get(), kViewRights, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    if (!m_view || VirtualQuery(m_view.get(), &region, sizeof region) != sizeof region) {
        Close();
        return kIpcFailed;
    }
    m_viewSize = region.RegionSize;
    return kIpcOk;
}

IpcResult CShareMem::Close() {
    m_view.reset();
    m_viewSize = 0;
    m_mapping.reset();
    return kIpcOk;
}

IpcResult MappedBlock::Create(std::wstring_view name, uint32_t payloadSize) {
    if (payloadSize > kMaxPayloadSize)
        return kIpcBadArgument;
    if (const IpcResult created = m_memory.Create(name, payloadSize + sizeof(ShareMemoryHeader)); created != kIpcOk)
        return created;
    const ShareMemoryHeader fresh{payloadSize, 0};
    std::memcpy(m_memory.View().data(), &fresh, sizeof fresh);
    return _Attach();
}

IpcResult MappedBlock::Open(std::wstring_view name, uint32_t sessionId) {
    if (const IpcResult opened = m_memory.Open(name, sessionId); opened != kIpcOk)
        return opened;
    return _Attach();
}

IpcResult MappedBlock::_Attach() {
    const ByteSpan view = m_memory.View();
    if (view.size() < sizeof(ShareMemoryHeader)) {
        Close();
        return kIpcFailed;
    }
    m_header = reinterpret_cast<ShareMemoryHeader*>(view.data());
    ReadPayloadSize();
    return kIpcOk;
}

void MappedBlock::ReadPayloadSize() {
    const ByteSpan view = m_memory.View();
    const size_t room = view.size() - sizeof(ShareMemoryHeader);
    m_payload = view.subspan(sizeof(ShareMemoryHeader), std::min<size_t>(m_header->size, room));
}

void MappedBlock::Close() {
    m_header = nullptr;
    m_payload = {};
    m_memory.Close();
}

void MappedBlock::CopyTo(MappedBlock& other) const {
    other.m_header->version = m_header->version;
    const size_t size = std::min(m_payload.size(), other.m_payload.size());
    std::memmove(other.m_payload.data(), m_payload.data(), size);
}

CShareMemory::CShareMemory() {
    TRACE("m_IsVista:%d", g_osVersion.IsVistaOrLater() ? 1 : 0);
    // Systems without terminal services have one session: the block then works without copies.
    m_wtsapi.reset(LoadSystemLibrary(L"wtsapi32.dll"));
    m_enumerateSessions = GetProcedure<EnumerateSessions>(m_wtsapi.get(), "WTSEnumerateSessionsA");
    m_freeMemory = GetProcedure<FreeMemory>(m_wtsapi.get(), "WTSFreeMemory");
    m_kernel.reset(LoadSystemLibrary(L"Kernel32.dll"));
    m_processIdToSessionId = GetProcedure<ProcessIdToSession>(m_kernel.get(), "ProcessIdToSessionId");
    if (!m_enumerateSessions || !m_freeMemory || !m_processIdToSessionId) {
        m_enumerateSessions = nullptr;
        m_freeMemory = nullptr;
        m_processIdToSessionId = nullptr;
        m_wtsapi.reset();
        return;
    }
    DWORD session = 0;
    if (!m_processIdToSessionId(GetCurrentProcessId(), &session))
        TRACE_ERROR("ProcessIdToSessionId returned 0x%08X", static_cast<unsigned>(GetLastError()));
}

CShareMemory::~CShareMemory() {
    Close();
}

IpcResult CShareMemory::_OpenMutex(std::wstring_view name, bool mayCreate) {
    const std::wstring mutexName = std::wstring(name) + kMutexSuffix;
    if (m_mutex.Open(mutexName) == kIpcOk)
        return kIpcOk;
    if (!mayCreate)
        return kIpcNoHandle;
    // A process that loses the race to create it opens the winner's.
    if (m_mutex.Create(mutexName) == kIpcOk || m_mutex.Open(mutexName) == kIpcOk)
        return kIpcOk;
    return kIpcNoHandle;
}

IpcResult CShareMemory::Create(std::wstring_view name, uint32_t payloadSize, bool resetVersion,
                               ShareMemoryChanged changed) {
    TRACE_SCOPE("CShareMemory_Create");
    m_changed = std::move(changed);
    if (name.empty() || payloadSize == 0 || payloadSize > kMaxPayloadSize)
        return kIpcBadArgument;
    if (IsOpen())
        return kIpcOk;
    if (_OpenMutex(name, true) != kIpcOk)
        return kIpcNoHandle;
    m_name = name;
    const std::wstring mappingName = m_name + kMappingSuffix;
    IpcResult result = kIpcNoHandle;
    // Under the lock, so that of two processes that find no block one creates it and the other opens it.
    if (Lock() == kIpcOk) {
        const LockShareMemoryHolder held(&m_mutex);
        if (m_block.Open(mappingName, kOwnSession) == kIpcOk) {
            result = _AttachHeader(resetVersion);
        } else if (m_block.Create(mappingName, payloadSize) == kIpcOk) {
            m_block.Header().version = m_lastVersion;
            // The first block of this session takes over what the other local sessions already share.
            RefreshOtherSessions(true);
            result = kIpcOk;
        }
    }
    if (result != kIpcOk)
        Close();
    return result == kIpcOk ? kIpcOk : kIpcNoHandle;
}

IpcResult CShareMemory::Open(std::wstring_view name, bool resetVersion, uint32_t sessionId) {
    if (name.empty())
        return kIpcBadArgument;
    if (IsOpen())
        return kIpcOk;
    if (_OpenMutex(name, false) != kIpcOk)
        return kIpcNoHandle;
    m_name = name;
    if (m_block.Open(m_name + kMappingSuffix, sessionId) != kIpcOk || _AttachHeader(resetVersion) != kIpcOk) {
        Close();
        return kIpcNoHandle;
    }
    return kIpcOk;
}

// The header is read under the lock like every other byte of the block.
IpcResult CShareMemory::_AttachHeader(bool resetVersion) {
    if (Lock() != kIpcOk)
        return kIpcNoHandle;
    const LockShareMemoryHolder held(&m_mutex);
    // A creator writes the header under the lock after its mapping exists: what was read before may be its zeros.
    m_block.ReadPayloadSize();
    if (resetVersion)
        m_block.Header().version = m_lastVersion;
    else
        m_lastVersion = m_block.Header().version;
    return kIpcOk;
}

IpcResult CShareMemory::Close() {
    m_block.Close();
    m_name.clear();
    m_lastVersion = 0;
    m_mutex.Close();
    return kIpcOk;
}

IpcResult CShareMemory::Lock() {
    return m_mutex.Lock() == kIpcOk ? kIpcOk : kIpcNoHandle;
}

IpcResult CShareMemory::Unlock() {
    return m_mutex.Unlock() == kIpcOk ? kIpcOk : kIpcNoHandle;
}

uint32_t CShareMemory::IncreaseVersion() {
    if (!IsOpen())
        return 0;
    m_lastVersion = ++m_block.Header().version;
    if (m_changed)
        m_changed(&m_block.Header());
    return m_lastVersion;
}

uint32_t CShareMemory::ResetVersion() {
    if (IsOpen())
        m_block.Header().version = 0;
    m_lastVersion = 0;
    return 0;
}

std::optional<std::vector<uint32_t>> CShareMemory::_EnumerateSessions() const {
    void* listed = nullptr;
    DWORD count = 0;
    if (!m_enumerateSessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, &listed, &count)) {
        TRACE_ERROR("EnumSession returned 0x%08X", static_cast<unsigned>(GetLastError()));
        return std::nullopt;
    }
    std::vector<uint32_t> sessions;
    const auto* info = static_cast<const WTS_SESSION_INFOA*>(listed);
    for (DWORD i = 0; i < count; ++i)
        sessions.push_back(info[i].SessionId);
    m_freeMemory(listed);
    return sessions;
}

// A remote session's processes have a mutex of their own: no copy may touch a block that the held lock does not
// guard.
bool CShareMemory::_SharesLock(uint32_t session, uint32_t ownSession, bool ownRemote) {
    return session == ownSession || (!ownRemote && !IsSessionRemote(session));
}

IpcResult CShareMemory::RefreshOtherSessions(bool pull) {
    if (!IsOpen())
        return kIpcNoHandle;
    if (!m_enumerateSessions)
        return kIpcCannotOpen;
    uint32_t ownSession = 0;
    if (!GetTokenSessionId(&ownSession))
        return kIpcOk;
    const bool ownRemote = IsSessionRemote(ownSession);
    const auto sessions = _EnumerateSessions();
    if (!sessions)
        return kIpcNoHandle;
    const std::wstring mappingName = m_name + kMappingSuffix;
    bool copied = false;
    for (const uint32_t session : *sessions) {
        if (session == ownSession || !_SharesLock(session, ownSession, ownRemote))
            continue;
        MappedBlock other;
        if (other.Open(mappingName, session) != kIpcOk)
            continue;
        if (!pull) {
            m_block.CopyTo(other);
            copied = true;
        } else if (other.Header().version != m_block.Header().version) {
            other.CopyTo(m_block);
            copied = true;
            break;
        }
    }
    return copied ? kIpcOk : kIpcFailed;
}

IpcResult CShareMemory::GetLatestSMSessID(uint32_t& sessionId, uint32_t& version) {
    if (!IsOpen())
        return kIpcNoHandle;
    if (!m_enumerateSessions)
        return kIpcCannotOpen;
    const auto sessions = _EnumerateSessions();
    uint32_t ownSession = 0;
    if (!sessions || !GetTokenSessionId(&ownSession))
        return kIpcNoHandle;
    const bool ownRemote = IsSessionRemote(ownSession);
    const std::wstring mappingName = m_name + kMappingSuffix;
    uint32_t bestVersion = 0;
    uint32_t bestSession = 0;
    for (const uint32_t session : *sessions) {
        if (!_SharesLock(session, ownSession, ownRemote))
            continue;
        MappedBlock block;
        if (block.Open(mappingName, session) == kIpcOk && bestVersion <= block.Header().version) {
            bestVersion = block.Header().version;
            bestSession = session;
        }
    }
    sessionId = bestSession;
    version = bestVersion;
    return kIpcOk;
}

IpcResult CShareMemory::RefreshSessions() {
    if (!IsOpen())
        return kIpcNoHandle;
    if (!m_enumerateSessions)
        return kIpcCannotOpen;
    uint32_t latest = 0;
    uint32_t version = 0;
    uint32_t ownSession = 0;
    if (GetLatestSMSessID(latest, version) != kIpcOk || !GetTokenSessionId(&ownSession))
        return kIpcNoHandle;
    const std::wstring mappingName = m_name + kMappingSuffix;
    MappedBlock newest;
    if (newest.Open(mappingName, latest) != kIpcOk)
        return kIpcFailed;
    const auto sessions = _EnumerateSessions();
    if (!sessions)
        return kIpcNoHandle;
    const bool ownRemote = IsSessionRemote(ownSession);
    for (const uint32_t session : *sessions) {
        if (session == latest || !_SharesLock(session, ownSession, ownRemote))
            continue;
        MappedBlock other;
        if (other.Open(mappingName, session) == kIpcOk)
            newest.CopyTo(other);
    }
    return kIpcOk;
}

} // namespace useal
