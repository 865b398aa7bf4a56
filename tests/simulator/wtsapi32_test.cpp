/*
 * Checks the session calls of the Windows Terminal Services API, first with the default session
 * and then with lists that a test sets through TestSessions. Small helpers turn each raw answer
 * into a plain value and free it, so the tests compare whole results and a failed call shows up as
 * a marker value. A TestSessions object has to exist before the calls that it shapes; the last
 * test starts a peer process that must see the same list.
 */
#include "support/peer.h"
#include "support/sessions.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

struct Listed {
    DWORD id;
    std::wstring station;
    bool operator==(const Listed&) const = default;
};

// A failed call gives one entry with the id 0xBAD, so it cannot be mistaken for an empty list,
// which is a valid result here.
std::vector<Listed> EnumerateW() {
    WTS_SESSION_INFOW* list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
        return {{0xBAD, L"failed"}};
    std::vector<Listed> sessions;
    for (DWORD i = 0; i < count; ++i)
        sessions.push_back({list[i].SessionId, list[i].pWinStationName});
    WTSFreeMemory(list);
    return sessions;
}

std::string EnumerateA() {
    WTS_SESSION_INFOA* list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
        return "failed";
    std::string sessions;
    for (DWORD i = 0; i < count; ++i)
        sessions += std::to_string(list[i].SessionId) + ":" + list[i].pWinStationName + ",";
    WTSFreeMemory(list);
    return sessions;
}

// A fixed-size answer of the wide or the narrow query; nothing when the query fails or gives another size.
template <class Value, auto Query, class Text>
std::optional<Value> Answer(DWORD session, WTS_INFO_CLASS infoClass) {
    // Text has to match the Query variant, LPWSTR or LPSTR. For these fixed-size classes it points
    // to the raw bytes of the value, not to characters.
    Text answer = nullptr;
    DWORD size = 0;
    if (!Query(WTS_CURRENT_SERVER_HANDLE, session, infoClass, &answer, &size))
        return std::nullopt;
    std::optional<Value> value;
    if (size == sizeof(Value))
        std::memcpy(&value.emplace(), answer, sizeof(Value));
    WTSFreeMemory(answer);
    return value;
}

// The client protocol, or -1 when the query fails.
int ProtocolOf(DWORD session) {
    const auto protocol = Answer<USHORT, WTSQuerySessionInformationW, LPWSTR>(session, WTSClientProtocolType);
    return protocol ? int{*protocol} : -1;
}

// Goes through the narrow query while ProtocolOf uses the wide one, so both variants are
// exercised.
DWORD IdOf(DWORD session) {
    return Answer<DWORD, WTSQuerySessionInformationA, LPSTR>(session, WTSSessionId).value_or(0xBAD);
}

TEST(TerminalServices, ListsOnlyTheCallersOwnSessionAsLocalByDefault) {
    DWORD own = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
    EXPECT_EQ(EnumerateW(), (std::vector<Listed>{{own, L"Console"}}));
    EXPECT_EQ(ProtocolOf(WTS_CURRENT_SESSION), 0);
    EXPECT_EQ(ProtocolOf(own), 0);
    EXPECT_EQ(IdOf(WTS_CURRENT_SESSION), own);
}

TEST(TerminalServices, ListsTheSessionsThatTheTestSets) {
    // Entries keep the order given, not the order of ids. A number in place of a name, as in 7:9,
    // becomes the protocol itself under the station name Console; bad has no colon and 8:tcp no
    // known protocol, so both drop out.
    const TestSessions sessions(L"0:local,2:rdp,1:ica,7:9,bad,8:tcp");
    EXPECT_EQ(EnumerateW(),
              (std::vector<Listed>{{0, L"Console"}, {2, L"RDP-Tcp#2"}, {1, L"ICA-tcp#1"}, {7, L"Console"}}));
    EXPECT_EQ(EnumerateA(), "0:Console,2:RDP-Tcp#2,1:ICA-tcp#1,7:Console,");
    EXPECT_EQ(ProtocolOf(0), 0);
    EXPECT_EQ(ProtocolOf(1), 1);
    EXPECT_EQ(ProtocolOf(2), 2);
    EXPECT_EQ(ProtocolOf(7), 9);
    EXPECT_EQ(IdOf(2), 2u);
    // Unlisted, and mistyped entries are left out.
    EXPECT_EQ(ProtocolOf(3), -1);
    EXPECT_EQ(ProtocolOf(8), -1);
}

TEST(TerminalServices, TheCurrentSessionCanBeAnother) {
    const TestSessions sessions(L"1:local,2:rdp", L"2");
    EXPECT_EQ(IdOf(WTS_CURRENT_SESSION), 2u);
    EXPECT_EQ(ProtocolOf(WTS_CURRENT_SESSION), 2);
}

TEST(TerminalServices, AnEmptyListHasNoSessions) {
    const TestSessions sessions(L"");
    EXPECT_EQ(EnumerateW(), std::vector<Listed>{});
    EXPECT_EQ(ProtocolOf(WTS_CURRENT_SESSION), -1);
}

TEST(TerminalServices, RefusesBadArguments) {
    WTS_SESSION_INFOW* list = nullptr;
    DWORD count = 0;
    // The API defines only version 1 of the request, so 2 has to fail; the two calls after it each
    // lack one output pointer.
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &list, &count));
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, nullptr, &count));
    LPWSTR answer = nullptr;
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientProtocolType,
                                             &answer, nullptr));
}

PEER_ROLE(ReportsSessions) {
    std::string line;
    for (const Listed& session : EnumerateW())
        line += std::to_string(session.id) + "=" + std::to_string(ProtocolOf(session.id)) + " ";
    parent.Send(line);
}

TEST(TerminalServices, AProcessThatTheTestStartsSeesTheSameSessions) {
    const TestSessions sessions(L"0:local,3:rdp");
    Peer peer("ReportsSessions");
    // Local is protocol 0 and rdp is 2; the peer puts a space after the last entry too.
    EXPECT_EQ(peer.Receive(), "0=0 3=2 ");
    EXPECT_EQ(peer.Wait(), 0u);
}

} // namespace
} // namespace useal::test
