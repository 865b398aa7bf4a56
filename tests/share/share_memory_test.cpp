// Shared-memory blocks as the processes of one session see them.
#include "share/raw_mapping.h"
#include "share/source/share_memory.h"
#include "support/debug_output.h"
#include "support/hex.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <winternl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

constexpr wchar_t kBlock[] = L"useal_test_block";
constexpr uint32_t kPayloadSize = 100;

std::string Describe(CShareMemory& block) {
    return std::to_string(block.GetSize()) + " " + std::to_string(block.GetVersion()) + " " + ToHex(block.GetPayload());
}

// Reads the block as it stands, then changes its last four bytes and announces the change.
PEER_ROLE(OpensTheBlockAndWritesToIt) {
    const bool reset = parent.Receive() == "reset";
    CShareMemory block;
    ASSERT_EQ(block.Open(kBlock, reset), kIpcOk);
    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());
    parent.Send(Describe(block));
    std::ranges::fill(block.GetPayload().last(4), 0xEE);
    block.IncreaseVersion();
    parent.Send(std::to_string(block.GetVersion()));
}

struct ShareMemoryTest : testing::Test {
    void SetUp() override {
        ASSERT_EQ(block.Create(kBlock, kPayloadSize, false,
                               [this](ShareMemoryHeader* header) { announced.push_back(header->version); }),
                  kIpcOk);
        ASSERT_EQ(block.Lock(), kIpcOk);
        const LockShareMemoryHolder held(&block.GetMutex());
        std::ranges::copy(written, block.GetPayload().begin());
        for (int i = 0; i < 3; ++i)
            block.IncreaseVersion();
    }

    const Bytes written = Pattern(kPayloadSize);
    CShareMemory block;
    std::vector<uint32_t> announced;
};

TEST_F(ShareMemoryTest, AnotherProcessSeesTheWritesAndTheVersionAndItsChangesComeBack) {
    EXPECT_EQ(announced, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(block.GetLastSeenVersion(), 3u);

    Peer other("OpensTheBlockAndWritesToIt");
    other.Send("keep");
    EXPECT_EQ(other.Receive(), "100 3 " + ToHex(written));
    EXPECT_EQ(other.Receive(), "4");

    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());
    EXPECT_EQ(block.GetVersion(), 4u);
    EXPECT_EQ(block.GetLastSeenVersion(), 3u) << "another process's change is learnt by comparing the two";
    EXPECT_EQ(ToHex(block.GetPayload().last(4)), "EEEEEEEE");
}

TEST_F(ShareMemoryTest, AnOpenWithTheResetFlagSetsTheVersionToZero) {
    Peer other("OpensTheBlockAndWritesToIt");
    other.Send("reset");
    EXPECT_EQ(other.Receive(), "100 0 " + ToHex(written));
    EXPECT_EQ(other.Receive(), "1");
}

TEST_F(ShareMemoryTest, ASecondCreateOpensTheBlockWithItsOwnSizeAndContent) {
    CShareMemory again;
    ASSERT_EQ(again.Create(kBlock, 10, false, nullptr), kIpcOk);
    ASSERT_EQ(again.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&again.GetMutex());
    EXPECT_EQ(Describe(again), "100 3 " + ToHex(written));
    EXPECT_EQ(again.GetLastSeenVersion(), 3u);
}

TEST(ShareMemory, BadNamesAndSizesAreRefusedAndAMissingBlockDoesNotOpen) {
    CShareMemory block;
    EXPECT_EQ(block.Create(L"", 16, false, nullptr), kIpcBadArgument);
    EXPECT_EQ(block.Create(kBlock, 0, false, nullptr), kIpcBadArgument);
    EXPECT_EQ(block.Create(kBlock, 0xFFFFFFFF, false, nullptr), kIpcBadArgument);
    EXPECT_EQ(block.Open(L"", false), kIpcBadArgument);
    EXPECT_EQ(block.Open(kBlock, false), kIpcNoHandle);
    EXPECT_FALSE(block.IsOpen());
    EXPECT_EQ(block.Lock(), kIpcNoHandle);
    EXPECT_EQ(block.GetSize(), 0u);
}

// What a support engineer reads to learn which objects a process reached: the full names, prefixes included.
TEST(ShareMemory, CreatingAndOpeningTraceTheFullNames) {
    const DebugOutput output;
    CShareMemory created;
    ASSERT_EQ(created.Create(kBlock, kPayloadSize, false, nullptr), kIpcOk);
    CShareMemory opened;
    ASSERT_EQ(opened.Open(kBlock, false), kIpcOk);

    std::string mapping;
    for (const wchar_t c : g_osVersion.GetMappingNamePrefix())
        mapping += static_cast<char>(c);
    mapping += "useal_test_block_shm";
    const std::string all = output.All();
    for (const std::string& text : std::vector<std::string>{"CProcessMutex_Open:Global\\useal_test_block_mtx",
                                                            "strTempName:" + mapping, "CShareMem_Open:" + mapping})
        EXPECT_NE(all.find(text), std::string::npos) << text << " in " << all;
}

// How many handles the object has, as the kernel counts them: one more once another thread has opened it.
ULONG HandleCount(HANDLE object) {
    using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll"), "NtQueryObject")));
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    return query && query(object, ObjectBasicInformation, &info, sizeof info, nullptr) == 0 ? info.HandleCount : 0;
}

// A creator makes the mapping and then writes the header, both under the block's lock. A process that opens the
// mapping in between takes the size that the creator writes, not the zeros before it.
TEST(ShareMemory, AnOpenDuringACreationTakesTheSizeThatTheCreatorWrites) {
    CProcessMutex lock;
    ASSERT_EQ(lock.Create(std::wstring(kBlock) + L"_mtx"), kIpcOk);
    const std::wstring name = g_osVersion.GetMappingNamePrefix() + kBlock + L"_shm";
    // An opener that reads the header before taking the lock is caught in most rounds, not in all.
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(lock.Lock(), kIpcOk);
        const OwnedHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                     sizeof(ShareMemoryHeader) + kPayloadSize, name.c_str()));
        const OwnedView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr);
        ASSERT_TRUE(view);
        CShareMemory opened;
        std::thread opener([&] { EXPECT_EQ(opened.Open(kBlock, false), kIpcOk); });
        // The opener has the mapping now: turns for it to reach the header before the creator writes it.
        while (HandleCount(mapping.get()) < 2)
            SwitchToThread();
        for (int turn = 0; turn < 1000; ++turn)
            SwitchToThread();
        static_cast<ShareMemoryHeader*>(view.get())->size = kPayloadSize;
        lock.Unlock();
        opener.join();
        ASSERT_EQ(opened.GetSize(), kPayloadSize) << "round " << round;
    }
}

PEER_ROLE(ReadsTheWholePayload) {
    CShareMemory block;
    ASSERT_EQ(block.Open(kBlock, false), kIpcOk);
    ASSERT_EQ(block.Lock(), kIpcOk);
    const LockShareMemoryHolder held(&block.GetMutex());
    const Bytes payload = ToBytes(block.GetPayload());
    parent.Send(std::to_string(payload.size()));
}

TEST(ShareMemory, ASizeFieldThatLiesNeverTakesAReaderBeyondTheMapping) {
    CShareMemory block;
    ASSERT_EQ(block.Create(kBlock, kPayloadSize, false, nullptr), kIpcOk);
    const RawMapping raw(g_osVersion.GetMappingNamePrefix() + kBlock + L"_shm");
    ASSERT_TRUE(raw.view);
    const size_t room = raw.AfterHeader().size();
    ASSERT_GE(room, kPayloadSize);

    struct Lie {
        uint32_t size;
        size_t seen;
    };
    for (const Lie lie : {Lie{0xFFFFFFF0, room}, Lie{static_cast<uint32_t>(room + 1), room}, Lie{7, 7}}) {
        raw.Header().size = lie.size;
        Peer reader("ReadsTheWholePayload");
        EXPECT_EQ(reader.Receive(), std::to_string(lie.seen)) << "size field " << lie.size;
        EXPECT_EQ(reader.Wait(), 0u);
    }
}

} // namespace
} // namespace useal::test
