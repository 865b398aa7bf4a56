// Blocks kept in step across the local terminal sessions. This program defines GetTokenSessionId, so the module's
// code here runs in the session that a test names: 0 unless a test or a peer moves it. The test machine's
// terminal-services library lists the sessions that a test chooses.
#include "share/raw_mapping.h"
#include "share/source/process_notify.h"
#include "share/source/share_memory.h"
#include "support/hex.h"
#include "support/peer.h"
#include "support/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

namespace useal {
namespace {

std::atomic<uint32_t> g_session = 0;

} // namespace

bool GetTokenSessionId(uint32_t* sessionId) {
    if (!sessionId)
        return false;
    *sessionId = g_session;
    return true;
}

namespace test {
namespace {

constexpr wchar_t kBlock[] = L"useal_test_block";
constexpr uint32_t kSize = 64;
constexpr wchar_t kBothLocal[] = L"0:local,1:local";

// The module's code runs in another session until the end of the scope.
class InSession {
public:
    explicit InSession(uint32_t session) : m_previous(g_session.exchange(session)) {}
    ~InSession() { g_session = m_previous; }

private:
    uint32_t m_previous;
};

std::string Describe(CShareMemory& block) {
    if (block.Lock() != kIpcOk)
        return "not locked";
    const LockShareMemoryHolder held(&block.GetMutex());
    return std::to_string(block.GetVersion()) + " " + ToHex(block.GetPayload());
}

void Write(CShareMemory& block, ByteView payload, uint32_t changes) {
    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());
    std::ranges::copy(payload, block.GetPayload().begin());
    for (uint32_t i = 0; i < changes; ++i)
        block.IncreaseVersion();
}

// A block of another session, as one of its processes left it.
struct BlockInSession {
    BlockInSession(uint32_t session, ByteView payload, uint32_t version) {
        const InSession there(session);
        EXPECT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
        Write(block, payload, version);
    }

    CShareMemory block;
};

const Bytes kTheirs = Pattern(kSize, 1);
const Bytes kOurs = Pattern(kSize, 2);

PEER_ROLE(KeepsABlockInSession1) {
    g_session = 1;
    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
    Write(block, kTheirs, 7);
    parent.Send("ready");
    while (parent.Receive() == "show")
        parent.Send(Describe(block));
}

TEST(ShareMemorySessions, ANewBlockTakesOverTheOtherSessionsBlockAndAPushCopiesItsWholePayloadBack) {
    const TestSessions sessions(kBothLocal, L"0");
    Peer other("KeepsABlockInSession1");
    ASSERT_EQ(other.Receive(), "ready");

    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
    EXPECT_EQ(Describe(block), "7 " + ToHex(kTheirs));
    EXPECT_EQ(block.GetLastSeenVersion(), 0u) << "taking over is no change of this process's own";

    // Only the last 8 bytes change.
    Bytes changed = kTheirs;
    std::ranges::fill(ByteSpan(changed).last(8), 0x5A);
    {
        ASSERT_EQ(block.Lock(), kIpcOk);
        const LockShareMemoryHolder held(&block.GetMutex());
        std::ranges::copy(changed, block.GetPayload().begin());
        block.IncreaseVersion();
        EXPECT_EQ(block.RefreshOtherSessions(false), kIpcOk);
    }
    other.Send("show");
    EXPECT_EQ(other.Receive(), "8 " + ToHex(changed));
}

struct ListOrder {
    const wchar_t* sessions;
    uint32_t later;
};

class LatestSession : public testing::TestWithParam<ListOrder> {};

TEST_P(LatestSession, OfEqualVersionsTheSessionListedLaterIsTheLatest) {
    const TestSessions sessions(GetParam().sessions, L"0");
    BlockInSession theirs(1, kTheirs, 5);
    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());

    uint32_t latest = 99;
    uint32_t version = 0;
    ASSERT_EQ(block.GetLatestSMSessID(latest, version), kIpcOk);
    EXPECT_EQ(latest, GetParam().later);
    EXPECT_EQ(version, 5u);

    block.IncreaseVersion();
    ASSERT_EQ(block.GetLatestSMSessID(latest, version), kIpcOk);
    EXPECT_EQ(latest, 0u);
    EXPECT_EQ(version, 6u);
}

INSTANTIATE_TEST_SUITE_P(ShareMemorySessions, LatestSession,
                         testing::Values(ListOrder{L"0:local,1:local", 1}, ListOrder{L"1:local,0:local", 0}));

TEST(ShareMemorySessions, RefreshingTheSessionsCopiesTheNewestBlockIntoEveryOther) {
    const TestSessions sessions(kBothLocal, L"0");
    BlockInSession theirs(1, kTheirs, 3);
    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
    Write(block, kOurs, 2);

    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());
    EXPECT_EQ(block.RefreshSessions(), kIpcOk);
    EXPECT_EQ(Describe(theirs.block), "5 " + ToHex(kOurs));
}

TEST(ShareMemorySessions, ABlockOfARemoteSessionIsNeverCopiedToOrFromTheOthers) {
    std::optional<BlockInSession> theirs;
    {
        const TestSessions sessions(L"0:rdp,1:local", L"1");
        theirs.emplace(1, kTheirs, 7);
    }
    const TestSessions sessions(L"0:rdp,1:local", L"0");
    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
    EXPECT_EQ(Describe(block), "0 " + ToHex(Bytes(kSize)));

    Write(block, kOurs, 1);
    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());
    EXPECT_EQ(block.RefreshOtherSessions(false), kIpcFailed);
    EXPECT_EQ(block.RefreshOtherSessions(true), kIpcFailed);
    uint32_t latest = 99;
    uint32_t version = 0;
    ASSERT_EQ(block.GetLatestSMSessID(latest, version), kIpcOk);
    EXPECT_EQ(latest, 0u);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(block.RefreshSessions(), kIpcOk);
    EXPECT_EQ(Describe(theirs->block), "7 " + ToHex(kTheirs));
}

TEST(ShareMemorySessions, ASizeFieldThatLiesKeepsEveryCopyInsideBothBlocks) {
    const TestSessions sessions(kBothLocal, L"0");
    BlockInSession theirs(1, kTheirs, 7);
    // Far beyond the mapping, and marks after the payload that no copy may touch.
    const RawMapping raw(L"Session\\1\\" + std::wstring(kBlock) + L"_shm");
    ASSERT_TRUE(raw.view);
    raw.Header().size = 0xFFFFFFF0;
    std::ranges::fill(raw.AfterHeader().subspan(kSize), 0xAB);

    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kSize, false, nullptr), kIpcOk);
    EXPECT_EQ(Describe(block), "7 " + ToHex(kTheirs));
    Write(block, kOurs, 1);
    {
        ASSERT_EQ(block.Lock(), kIpcOk);
        const LockShareMemoryHolder held(&block.GetMutex());
        EXPECT_EQ(block.RefreshOtherSessions(false), kIpcOk);
        uint32_t latest = 99;
        uint32_t version = 0;
        EXPECT_EQ(block.GetLatestSMSessID(latest, version), kIpcOk);
        EXPECT_EQ(latest, 1u);
        EXPECT_EQ(block.RefreshSessions(), kIpcOk);
    }
    EXPECT_EQ(Describe(block), "8 " + ToHex(kOurs));
    EXPECT_EQ(raw.Header().size, 0xFFFFFFF0u) << "a copy keeps the other block's own size field";
    EXPECT_EQ(ToHex(raw.AfterHeader().first(kSize)), ToHex(kOurs));
    EXPECT_TRUE(std::ranges::all_of(raw.AfterHeader().subspan(kSize), [](uint8_t byte) { return byte == 0xAB; }));
}

void ForwardToParent(void* parent, std::span<const uint8_t, kNotifyMessageSize> message) {
    static_cast<PeerLink*>(parent)->Send(ToHex(message));
}

constexpr wchar_t kChannel[] = L"useal_test_notify";

PEER_ROLE(ReceivesMessagesInSession1) {
    g_session = 1;
    CProcessNotify channel;
    ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
    ASSERT_EQ(channel.proc_start(), kIpcOk);
    channel.SetCallback(&ForwardToParent, &parent);
    parent.Send("registered");
    parent.Receive();
}

TEST(ProcessNotifySessions, AMessageSentInOneSessionReachesAProcessOfAnother) {
    const TestSessions sessions(kBothLocal, L"0");
    Peer receiver("ReceivesMessagesInSession1");
    ASSERT_EQ(receiver.Receive(), "registered");

    CProcessNotify channel;
    ASSERT_EQ(channel.proc_init(kChannel), kIpcOk);
    ASSERT_EQ(channel.proc_start(), kIpcOk);
    EXPECT_EQ(channel.GetRegisteredCount(), 2u) << "the other session's table was taken over";
    const Bytes message = Pattern(kNotifyMessageSize, 3);
    EXPECT_EQ(channel.proc_send(0, message), kIpcOk);
    EXPECT_EQ(receiver.Receive(), ToHex(message));
}

} // namespace
} // namespace test
} // namespace useal
