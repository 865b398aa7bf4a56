// This program defines GetTokenSessionId, so the linker takes it in place of the module's own: the module's code
// here runs as if in the session that the test names. A peer process can move to another session with SetSession.
#include "foundation/os_info.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <optional>

namespace useal {
namespace {

std::optional<uint32_t> g_tokenSession = 0;

} // namespace

bool GetTokenSessionId(uint32_t* sessionId) {
    if (!g_tokenSession || !sessionId)
        return false;
    *sessionId = *g_tokenSession;
    return true;
}

namespace test {
namespace {

std::wstring SessionName(const wchar_t* name) {
    return g_osVersion.GetMappingNamePrefix() + name;
}

TEST(SessionSeam, TheModuleRunsInTheSessionThatTheProgramDefines) {
    EXPECT_EQ(g_osVersion.GetMappingNamePrefix(), L"Session\\0\\");
    g_tokenSession = std::nullopt;
    EXPECT_EQ(g_osVersion.GetMappingNamePrefix(), L"Local\\");
}

PEER_ROLE(OpensItsOwnSessionsMapping) {
    g_tokenSession = 1;
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, SessionName(L"seam").c_str());
    parent.Send(mapping ? "opened" : "absent");
    CloseHandle(mapping);
}

TEST(SessionSeam, ProcessesInTwoSessionsHaveTwoMappingsOfOneName) {
    const HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, SessionName(L"seam").c_str());
    ASSERT_NE(mapping, nullptr) << GetLastError();
    {
        Peer inSession1("OpensItsOwnSessionsMapping");
        EXPECT_EQ(inSession1.Receive(), "absent");
    }
    const HANDLE other = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, L"Session\\1\\seam");
    ASSERT_NE(other, nullptr) << GetLastError();
    {
        Peer inSession1("OpensItsOwnSessionsMapping");
        EXPECT_EQ(inSession1.Receive(), "opened");
    }
    CloseHandle(other);
    CloseHandle(mapping);
}

} // namespace
} // namespace test
} // namespace useal
