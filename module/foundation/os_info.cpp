#include "foundation/os_info.h"

#include "foundation/owned.h"
#include "foundation/procedure.h"

#include <iterator>
#include <type_traits>

namespace useal {
namespace {

using LibraryOwner = Owned<std::remove_pointer_t<HMODULE>, FreeLibrary>;

// The terminal-services library is not on every system, so it is found at run time.
const HANDLE kCurrentServer = nullptr;
constexpr DWORD kCurrentSession = 0xFFFFFFFF;
constexpr int kClientProtocolType = 16;
constexpr USHORT kProtocolIca = 1;
constexpr USHORT kProtocolRdp = 2;

using QuerySessionInformationW = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
using FreeMemory = void(WINAPI*)(void*);
using GetNtVersionNumbers = void(WINAPI*)(DWORD*, DWORD*, DWORD*);

// True when the session's client reaches it through ICA or RDP. Every failure counts as a local session.
bool _IsClientRemote(DWORD sessionId) {
    const LibraryOwner library(LoadSystemLibrary(L"wtsapi32.dll"));
    if (!library)
        return false;
    const auto query = GetProcedure<QuerySessionInformationW>(library.get(), "WTSQuerySessionInformationW");
    const auto freeMemory = GetProcedure<FreeMemory>(library.get(), "WTSFreeMemory");
    if (!query || !freeMemory)
        return false;
    LPWSTR answer = nullptr;
    DWORD size = 0;
    if (!query(kCurrentServer, sessionId, kClientProtocolType, &answer, &size) || !answer)
        return false;
    USHORT protocol = 0;
    if (size >= sizeof protocol)
        CopyMemory(&protocol, answer, sizeof protocol);
    freeMemory(answer);
    return protocol == kProtocolIca || protocol == kProtocolRdp;
}

// The numbers that Windows reports whatever the program's manifest claims; only trusted from Windows 10 on, where
// the version call no longer tells the truth.
bool _ReadNtVersionNumbers(OSVERSIONINFOEXW& version) {
    const auto read = GetProcedure<GetNtVersionNumbers>(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtVersionNumbers");
    if (!read)
        return false;
    DWORD major = 0;
    DWORD minor = 0;
    DWORD build = 0;
    read(&major, &minor, &build);
    if (major != 10)
        return false;
    version.dwPlatformId = VER_PLATFORM_WIN32_NT;
    version.dwMajorVersion = major;
    version.dwMinorVersion = minor;
    // The top four bits mark a free or checked build; the rest is the build number.
    version.dwBuildNumber = build & 0x0FFFFFFF;
    return true;
}

bool _ReadVersion(OSVERSIONINFOEXW& version) {
    if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)))
        return true;
    // Older systems know only the basic record.
    version = {};
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version));
}

} // namespace

// Built before the module's other objects, which may ask it while they are built.
__attribute__((init_priority(101))) const COSInfo g_osVersion;

COSInfo::COSInfo() {
    m_version.dwOSVersionInfoSize = sizeof m_version;
    m_versionKnown = _ReadNtVersionNumbers(m_version) || _ReadVersion(m_version);
    if (!m_versionKnown)
        return;
    m_kind = Classify(m_version);
    m_remote = _IsClientRemote(kCurrentSession);
}

OSVersionKind COSInfo::Classify(const OSVERSIONINFOEXW& version) {
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    switch (version.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        return kOsWin32s;
    case VER_PLATFORM_WIN32_WINDOWS: {
        // The releases that share a version number differ in the letter after the blank of the service-pack text.
        const wchar_t letter = version.szCSDVersion[1];
        if (major != 4)
            return kOsUnknown;
        if (minor == 0)
            return letter == L'C' || letter == L'B' ? kOsWin95Osr2 : kOsWin95;
        if (minor == 10)
            return letter == L'A' ? kOsWin98SE : kOsWin98;
        return minor == 90 ? kOsWinMe : kOsUnknown;
    }
    case VER_PLATFORM_WIN32_NT:
        if (major <= 4)
            return kOsWinNT4;
        if (major == 5)
            return minor == 0 ? kOsWin2000 : minor == 1 ? kOsWinXP : kOsWin2003;
        if (major == 6) {
            constexpr OSVersionKind kSixes[] = {kOsVista, kOsWin7, kOsWin8, kOsWin81};
            return minor < std::size(kSixes) ? kSixes[minor] : kOsUnknown;
        }
        return major == 10 ? kOsWin10 : kOsUnknown;
    default:
        return kOsUnknown;
    }
}

bool COSInfo::IsWin9x() const {
    return m_kind >= kOsWin95 && m_kind <= kOsWinMe;
}
bool COSInfo::IsWin98() const {
    return m_kind == kOsWin98;
}
bool COSInfo::IsWin98SE() const {
    return m_kind == kOsWin98SE;
}
bool COSInfo::IsWinMe() const {
    return m_kind == kOsWinMe;
}
bool COSInfo::IsWinNT4() const {
    return m_kind == kOsWinNT4;
}
bool COSInfo::IsWin2000() const {
    return m_kind == kOsWin2000;
}
bool COSInfo::IsVista() const {
    return m_kind == kOsVista;
}
bool COSInfo::IsWin10() const {
    return m_kind == kOsWin10;
}
bool COSInfo::IsVistaOrLater() const {
    return m_kind >= kOsVista;
}
bool COSInfo::IsWin2003OrLater() const {
    return m_kind >= kOsWin2003;
}

std::wstring COSInfo::GetEventNamePrefix() const {
    if (IsWin9x())
        return L"";
    return m_remote ? L"remote_" : L"Global\\";
}

std::wstring COSInfo::GetMappingNamePrefix() const {
    if (IsWin2003OrLater()) {
        uint32_t sessionId = 0;
        if (!GetTokenSessionId(&sessionId))
            return L"Local\\";
        return L"Session\\" + std::to_wstring(sessionId) + L"\\";
    }
    return IsWin9x() ? L"" : L"Global\\";
}

bool IsSessionRemote(uint32_t sessionId) {
    if (g_osVersion.IsWin98() || g_osVersion.IsWin98SE() || g_osVersion.IsWinMe())
        return false;
    return _IsClientRemote(sessionId);
}

} // namespace useal
