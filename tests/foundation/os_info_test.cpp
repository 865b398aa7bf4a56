#include "foundation/os_info.h"
#include "foundation/procedure.h"
#include "support/sessions.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

struct VersionRow {
    DWORD platform;
    DWORD major;
    DWORD minor;
    const wchar_t* servicePack;
    OSVersionKind kind;
};

constexpr VersionRow kVersions[] = {
    {VER_PLATFORM_WIN32s, 3, 1, L"", kOsWin32s},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 0, L"", kOsWin95},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 0, L" B", kOsWin95Osr2},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 0, L" C", kOsWin95Osr2},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 0, L" A", kOsWin95},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 10, L"", kOsWin98},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 10, L" A", kOsWin98SE},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 90, L"", kOsWinMe},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 50, L"", kOsUnknown},
    {VER_PLATFORM_WIN32_WINDOWS, 5, 0, L"", kOsUnknown},
    {VER_PLATFORM_WIN32_NT, 3, 51, L"", kOsWinNT4},
    {VER_PLATFORM_WIN32_NT, 4, 0, L"Service Pack 6", kOsWinNT4},
    {VER_PLATFORM_WIN32_NT, 5, 0, L"", kOsWin2000},
    {VER_PLATFORM_WIN32_NT, 5, 1, L"", kOsWinXP},
    {VER_PLATFORM_WIN32_NT, 5, 2, L"", kOsWin2003},
    {VER_PLATFORM_WIN32_NT, 6, 0, L"", kOsVista},
    {VER_PLATFORM_WIN32_NT, 6, 1, L"", kOsWin7},
    {VER_PLATFORM_WIN32_NT, 6, 2, L"", kOsWin8},
    {VER_PLATFORM_WIN32_NT, 6, 3, L"", kOsWin81},
    {VER_PLATFORM_WIN32_NT, 6, 4, L"", kOsUnknown},
    {VER_PLATFORM_WIN32_NT, 7, 0, L"", kOsUnknown},
    {VER_PLATFORM_WIN32_NT, 10, 0, L"", kOsWin10},
    {VER_PLATFORM_WIN32_NT, 10, 1, L"", kOsWin10},
    {VER_PLATFORM_WIN32_NT, 11, 0, L"", kOsUnknown},
    {3, 10, 0, L"", kOsUnknown},
};

TEST(OSInfo, ClassifiesByPlatformVersionAndServicePackLetter) {
    for (const VersionRow& row : kVersions) {
        OSVERSIONINFOEXW version{};
        version.dwOSVersionInfoSize = sizeof version;
        version.dwPlatformId = row.platform;
        version.dwMajorVersion = row.major;
        version.dwMinorVersion = row.minor;
        wcscpy(version.szCSDVersion, row.servicePack);
        EXPECT_EQ(COSInfo::Classify(version), row.kind) << row.platform << " " << row.major << "." << row.minor << " '"
                                                        << testing::PrintToString(row.servicePack) << "'";
    }
}

// Version numbers from the platform call that no manifest changes.
DWORD TrueMajorVersion() {
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto get = GetProcedure<GetVersion>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    return get && get(&version) == 0 ? version.dwMajorVersion : 0;
}

TEST(OSInfo, TheModulesFactsAreThoseOfTheRunningSystem) {
    ASSERT_EQ(TrueMajorVersion(), 10u) << "the test machine runs Windows 10";
    EXPECT_EQ(g_osVersion.Kind(), kOsWin10);
    EXPECT_TRUE(g_osVersion.IsWin10());
    EXPECT_TRUE(g_osVersion.IsVistaOrLater());
    EXPECT_TRUE(g_osVersion.IsWin2003OrLater());
    EXPECT_FALSE(g_osVersion.IsWin9x() || g_osVersion.IsVista() || g_osVersion.IsWin2000() || g_osVersion.IsWinNT4());
    EXPECT_FALSE(g_osVersion.IsRemoteSession());
}

TEST(OSInfo, ALocalSessionSharesEventsGloballyAndMapsPerSession) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    uint32_t tokenSession = 0;
    ASSERT_TRUE(GetTokenSessionId(&tokenSession));
    EXPECT_EQ(tokenSession, session);
    // A thread that impersonates is in the session of its own token.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    tokenSession = 0xBAD;
    EXPECT_TRUE(GetTokenSessionId(&tokenSession));
    RevertToSelf();
    EXPECT_EQ(tokenSession, session);

    const COSInfo info;
    EXPECT_EQ(info.GetEventNamePrefix(), L"Global\\");
    EXPECT_EQ(info.GetMappingNamePrefix(), L"Session\\" + std::to_wstring(session) + L"\\");
    // The platform accepts the names that the prefixes make.
    const std::wstring name = info.GetMappingNamePrefix() + L"os_info_test";
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name.c_str());
    EXPECT_NE(mapping, nullptr) << GetLastError();
    CloseHandle(mapping);
}

TEST(OSInfo, ARemoteSessionKeepsItsEventsToItself) {
    const TestSessions sessions(L"1:rdp,2:local", L"1");
    const COSInfo info;
    EXPECT_TRUE(info.IsRemoteSession());
    EXPECT_EQ(info.GetEventNamePrefix(), L"remote_");
}

TEST(OSInfo, OnlyIcaAndRdpClientsMakeASessionRemote) {
    const TestSessions sessions(L"0:local,1:ica,2:rdp,3:5");
    EXPECT_FALSE(IsSessionRemote(0));
    EXPECT_TRUE(IsSessionRemote(1));
    EXPECT_TRUE(IsSessionRemote(2));
    EXPECT_FALSE(IsSessionRemote(3));
    EXPECT_FALSE(IsSessionRemote(4)) << "a session that is not there";
}

} // namespace
} // namespace useal::test
