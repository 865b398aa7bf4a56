// Which Windows this is, whether the session is remote, and the name prefixes that decide which processes share a
// kernel object: mutexes and events are shared by all local sessions, each session has its own mappings.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace useal {

enum OSVersionKind : uint32_t {
    kOsUnknown = 0,
    kOsWin32s = 1,
    kOsWinNT4 = 2,
    kOsWin95 = 3,
    kOsWin95Osr2 = 4,
    kOsWin98 = 5,
    kOsWin98SE = 6,
    kOsWinMe = 7,
    kOsWin2000 = 8,
    kOsWinXP = 9,
    kOsWin2003 = 10,
    kOsVista = 11,
    kOsWin7 = 12,
    kOsWin8 = 13,
    kOsWin81 = 14,
    kOsWin10 = 15,
};

// Read once at construction and never changed.
class COSInfo {
public:
    COSInfo();

    OSVersionKind Kind() const { return m_kind; }
    bool IsWin9x() const;
    bool IsWin98() const;
    bool IsWin98SE() const;
    bool IsWinMe() const;
    bool IsWinNT4() const;
    bool IsWin2000() const;
    bool IsVista() const;
    bool IsWin10() const;
    bool IsVistaOrLater() const;
    bool IsWin2003OrLater() const;
    bool IsRemoteSession() const { return m_remote; }

    // "Global\", "remote_" in a remote session, "" on the 9x family.
    std::wstring GetEventNamePrefix() const;
    // "Session\<id>\" from Windows Server 2003 on ("Local\" when the id cannot be read), else "" or "Global\".
    std::wstring GetMappingNamePrefix() const;

    // The classification rule, apart from the platform calls that feed it.
    static OSVersionKind Classify(const OSVERSIONINFOEXW& version);

private:
    OSVERSIONINFOEXW m_version{};
    bool m_versionKnown = false;
    bool m_remote = false;
    OSVersionKind m_kind = kOsUnknown;
};

// The module's one instance, built when the module loads.
extern const COSInfo g_osVersion;

// The terminal-services session of the calling thread's impersonation token, else of the process token. It stands
// alone in its object file, so that a test program can link its own and be in another session.
bool GetTokenSessionId(uint32_t* sessionId);

// True when the session's client protocol is ICA or RDP.
bool IsSessionRemote(uint32_t sessionId);

} // namespace useal
