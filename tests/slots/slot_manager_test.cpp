// The slot manager on the simulated smart-card service: the shared slot table that the first process writes, the
// slot list as tokens come and go, and the lookups by name.
#include "slots/slot_manager.h"

#include "foundation/branding.h"
#include "share/source/process_mutex.h"
#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <memory>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

struct TableCopy {
    SharedSlotTable table{};
    uint32_t version = 0;
};

TableCopy ReadSharedTable() {
    CShareMemory block;
    TableCopy copy;
    if (block.Open(SharedSlotTableName(), false) != kIpcOk || block.Lock() != kIpcOk) {
        ADD_FAILURE() << "the shared slot table is not there";
        return copy;
    }
    if (const SharedSlotTable* table = block.PayloadAs<SharedSlotTable>())
        copy.table = *table;
    copy.version = block.GetVersion();
    block.Unlock();
    return copy;
}

std::vector<CK_SLOT_ID> SlotIds(CSlotManager& manager, bool tokenPresent) {
    CK_ULONG count = 0;
    EXPECT_EQ(manager.GetSlotIdList(tokenPresent, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(manager.GetSlotIdList(tokenPresent, ids.data(), &count), CKR_OK);
    ids.resize(count);
    return ids;
}

// The next insertion or removal that the standard wait reports.
CK_SLOT_ID NextTokenChange(CSlotManager& manager) {
    CK_SLOT_ID slotId = 0;
    EXPECT_EQ(manager.WaitForSlotEvent(0, &slotId), CKR_OK);
    return slotId;
}

TEST(SlotManager, FirstProcessWithoutTokenWritesThePlaceholderAndListsNoSlot) {
    sim::StartCardService({.tokens = 1});
    sim::Pull(0);
    CSlotManager manager;
    ASSERT_EQ(manager.Initialize(), kIpcOk);

    const TableCopy copy = ReadSharedTable();
    // Written once from the monitor's records, then once more because the placeholder names no reader.
    EXPECT_EQ(copy.version, 2u);
    ASSERT_EQ(copy.table.ulTotalSlotCount, 1u);
    const SharedSlotItem& item = copy.table.items[0];
    EXPECT_EQ(item.slotId, 1u);
    EXPECT_EQ(item.tokenPresent, 0);
    EXPECT_STREQ(item.slotName, "HVqel VCR 1");
    EXPECT_STREQ(item.accessPath, "");
    EXPECT_EQ(item.ulReaderType, kTokenReaderType);
    EXPECT_EQ(item.userPinLen, 0);

    EXPECT_TRUE(manager.GetSlotMap(false).empty());
    for (const bool tokenPresent : {false, true}) {
        CK_ULONG count = 99;
        EXPECT_EQ(manager.GetSlotIdList(tokenPresent, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(manager.GetSlotIdList(false, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(SlotManager, SlotListFollowsInsertionAndRemoval) {
    sim::StartCardService({.tokens = 1});
    CSlotManager manager;
    ASSERT_EQ(manager.Initialize(), kIpcOk);
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    const CK_SLOT_ID slotId = NextTokenChange(manager);
    ASSERT_NE(manager.GetSlot(static_cast<uint32_t>(slotId)), nullptr);

    EXPECT_EQ(SlotIds(manager, false), std::vector<CK_SLOT_ID>{slotId});
    EXPECT_EQ(SlotIds(manager, true), std::vector<CK_SLOT_ID>{slotId});
    // A factory-blank token waits for its low-level initialisation: it keeps its slot, and its slot is ready.
    EXPECT_EQ(manager.GetSlotMap(true).size(), 1u);

    // The token leaves with its reader, the last one: the monitor reports it removed.
    sim::Pull(0);
    EXPECT_EQ(NextTokenChange(manager), slotId);
    EXPECT_EQ(SlotIds(manager, false), std::vector<CK_SLOT_ID>{slotId});
    EXPECT_TRUE(SlotIds(manager, true).empty());
    EXPECT_TRUE(manager.GetSlotMap(true).empty());

    sim::Plug(0);
    EXPECT_EQ(NextTokenChange(manager), slotId);
    EXPECT_EQ(SlotIds(manager, true), std::vector<CK_SLOT_ID>{slotId});
}

// The monitor reports a token again when its bring-up failed without the token's leaving (pulled and plugged back
// within it, reset part-way): the slot must then read as without token, or the report is taken for one of a token that
// is up already.
TEST(SlotManager, AnInsertionWhoseBringUpFailedIsTakenUpAgainAtTheNextReport) {
    sim::StartCardService();
    MakeReadySlot()->_Clear(false);
    CSlotManager manager;
    ASSERT_EQ(manager.Initialize(), kIpcOk);
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    const auto slotId = static_cast<uint32_t>(NextTokenChange(manager));
    sim::Pull(0);
    EXPECT_EQ(NextTokenChange(manager), slotId);
    manager.StopMonitor();

    sim::Plug(0);
    sim::PullAfter(0, 3);
    const SlotEventRecord inserted{slotId,           KS_EVENT_TOKEN_INSERTED, 0,
                                   kTokenReaderType, sim::ReaderName(0),      sim::ReaderName(0)};
    EXPECT_NE(CSlotManager::_SlotEventTokenChangeCallback(&manager, &inserted), 0u);
    EXPECT_FALSE(manager.GetSlot(slotId)->IsTokenPresent());
    sim::Plug(0);
    EXPECT_EQ(CSlotManager::_SlotEventTokenChangeCallback(&manager, &inserted), 0u);
    ASSERT_NE(manager.GetSlot(slotId)->GetStore(), nullptr);
    EXPECT_EQ(manager.GetSlotMap(true).size(), 1u);
}

TEST(SlotManager, ShortListAsksForTheNeededCount) {
    sim::StartCardService({.tokens = 2});
    CSlotManager manager;
    ASSERT_EQ(manager.Initialize(), kIpcOk);
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    NextTokenChange(manager);
    NextTokenChange(manager);

    CK_SLOT_ID ids[2] = {};
    CK_ULONG count = 1;
    EXPECT_EQ(manager.GetSlotIdList(false, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(manager.GetSlotIdList(false, ids, &count), CKR_OK);
    EXPECT_LT(ids[0], ids[1]);
}

TEST(SlotManager, SlotByNameComparesExactly) {
    sim::StartCardService({.tokens = 1});
    CSlotManager manager;
    ASSERT_EQ(manager.Initialize(), kIpcOk);
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    const CK_SLOT_ID slotId = NextTokenChange(manager);

    const std::wstring name = sim::ReaderName(0);
    const CSlot* slot = manager.GetSlotByName(name);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetSlotID(), slotId);
    std::wstring otherCase = name;
    for (wchar_t& c : otherCase)
        c = static_cast<wchar_t>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    ASSERT_NE(otherCase, name);
    EXPECT_EQ(manager.GetSlotByName(otherCase), nullptr);
    EXPECT_EQ(manager.GetSlotByName(L""), nullptr);
}

TEST(SlotManager, ServiceStopRemovesTheTokenAndRestartBringsItBack) {
    sim::StartCardService({.tokens = 1});
    CSlotManager manager;
    ASSERT_EQ(manager.Initialize(), kIpcOk);
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    const CK_SLOT_ID slotId = NextTokenChange(manager);

    sim::StopCardService();
    EXPECT_EQ(NextTokenChange(manager), slotId);
    EXPECT_TRUE(SlotIds(manager, true).empty());

    sim::ResumeCardService();
    // The monitor's thread ended with the service; the next call of the module starts it again.
    ASSERT_EQ(manager.StartMonitor(), kIpcOk);
    EXPECT_EQ(NextTokenChange(manager), slotId);
    EXPECT_EQ(SlotIds(manager, true), std::vector<CK_SLOT_ID>{slotId});
    EXPECT_EQ(manager.GetSlotByName(sim::ReaderName(0)), manager.GetSlot(static_cast<uint32_t>(slotId)));
}

// A call that holds the slot's lock and reaches the monitor after the service came back, as the provider's release
// of a context does: the monitor it would start reports the token inserted, and that needs the same lock.
TEST(SlotManager, AThreadThatHoldsTheSlotLockDoesNotWaitForTheMonitorAfterARestart) {
    sim::StartCardService({.tokens = 1});
    auto manager = std::make_unique<CSlotManager>();
    ASSERT_EQ(manager->Initialize(), kIpcOk);
    ASSERT_EQ(manager->StartMonitor(), kIpcOk);
    const CK_SLOT_ID slotId = NextTokenChange(*manager);
    CSlot* slot = manager->GetSlot(static_cast<uint32_t>(slotId));
    ASSERT_NE(slot, nullptr);
    sim::StopCardService();
    EXPECT_EQ(NextTokenChange(*manager), slotId);
    // The monitor's thread ends right after it reported the removal.
    Sleep(300);
    sim::ResumeCardService();

    struct Call {
        CSlotManager* manager;
        CSlot* slot;
        IpcResult started = kIpcFailed;
    } call{manager.get(), slot};
    const HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* argument) -> DWORD {
            Call& call = *static_cast<Call*>(argument);
            if (call.slot->Lock() != CKR_OK)
                return 1;
            call.started = call.manager->StartMonitor();
            call.slot->Unlock();
            return 0;
        },
        &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    if (WaitForSingleObject(thread, 20000) != WAIT_OBJECT_0) {
        // The thread and the monitor wait for each other for good: neither can be stopped any more.
        ADD_FAILURE() << "a thread that holds the slot lock waits for the monitor that waits for the lock";
        TerminateThread(thread, 1);
        CloseHandle(thread);
        (void)manager.release();
        return;
    }
    DWORD exitCode = 1;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(call.started, kIpcOk);

    // The next call without the lock starts the monitor, which finds the token again under its old id.
    ASSERT_EQ(manager->StartMonitor(), kIpcOk);
    EXPECT_EQ(NextTokenChange(*manager), slotId);
    EXPECT_EQ(SlotIds(*manager, true), std::vector<CK_SLOT_ID>{slotId});
}

PEER_ROLE(HoldsSlotOneThenWantsTheTable) {
    CProcessMutex slotMutex;
    const std::wstring name = branding::InstanceId() + L"_slot_1_mtx";
    if (slotMutex.Open(name) != kIpcOk) {
        ASSERT_EQ(slotMutex.Create(name), kIpcOk);
    }
    ASSERT_EQ(slotMutex.Lock(), kIpcOk);
    parent.Send("locked");
    parent.Receive();
    // What a slot does when it keeps its application name: the table's lock inside the slot's.
    CShareMemory table;
    ASSERT_EQ(table.Open(SharedSlotTableName(), false), kIpcOk);
    ASSERT_EQ(table.Lock(), kIpcOk);
    table.Unlock();
    slotMutex.Unlock();
    parent.Send("done");
}

TEST(SlotManager, SlotListBuildLeavesTheTableToAProcessThatHoldsASlotLock) {
    sim::StartCardService({.tokens = 1});
    // Made before the manager opens it, so that the test can watch its version without taking its lock.
    CShareMemory table;
    const IpcResult created = table.Create(SharedSlotTableName(), kSharedSlotTablePayload, true, nullptr);
    ASSERT_TRUE(created == kIpcOk || created == kIpcExists);
    Peer other("HoldsSlotOneThenWantsTheTable");
    ASSERT_EQ(other.Receive(), "locked");

    CSlotManager manager;
    auto initialised = std::async(std::launch::async, [&] { return manager.Initialize(); });
    // Written and rewritten: the manager goes on to the placeholder's slot 1, whose lock the other process holds.
    while (table.GetVersion() < 2)
        Sleep(1);
    other.Send("go");
    EXPECT_EQ(other.Receive(), "done");
    EXPECT_EQ(initialised.get(), kIpcOk);
    EXPECT_EQ(other.Wait(), 0u);
}

} // namespace
} // namespace useal::test
