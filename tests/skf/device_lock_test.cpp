// SKF_LockDev and SKF_UnlockDev: the process that holds the device keeps working with it, from any of its threads,
// while the calls of another process wait for it.
#include "simulator/control/control.h"
#include "skf_fixture.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace useal::test {
namespace {

// Long enough for any call on the simulated card; a call that takes longer is stuck.
constexpr auto kStuck = std::chrono::seconds(30);

// The peer's half of the exchange: it says "locked" once it holds the device, makes its own call
// on "go", and gives the lock back on "unlock". Each Receive pairs with one Send of the test, so a
// message added or moved on one side needs the same change on the other.
PEER_ROLE(HoldsTheDevice) {
    const DEVHANDLE device = ConnectFirstDevice();
    EXPECT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    parent.Send("locked");
    EXPECT_EQ(parent.Receive(), "go");
    // The holder's own call, while the parent's call waits. A deadlock would leave it hanging.
    auto call = std::async(std::launch::async, [device] {
        DEVINFO info{};
        return Skf().SKF_GetDevInfo(device, &info);
    });
    // The limited wait comes before get(), which has no time limit and would turn a deadlock into
    // a hang of both processes.
    if (call.wait_for(kStuck) != std::future_status::ready) {
        parent.Send("stuck");
        // Returning would not end the role: the future of std::async waits in its destructor for
        // the stuck call. Ending the process is the way out.
        ExitProcess(1);
    }
    // Results travel as decimal text, so the parent compares them with std::to_string(SAR_OK).
    parent.Send(std::to_string(call.get()));
    EXPECT_EQ(parent.Receive(), "unlock");
    parent.Send(std::to_string(Skf().SKF_UnlockDev(device)));
}

TEST(SkfDeviceLock, TheHoldersCallsCompleteWhileAnotherProcessWaits) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    Peer holder("HoldsTheDevice");
    // The waiter may start only after this message; before it, the peer might not hold the lock
    // yet and the call could pass straight through.
    ASSERT_EQ(holder.Receive(), "locked");
    EXPECT_EQ(simulator::Transaction(0).holderProcess, holder.ProcessId());

    // The flag is atomic because it is read while the waiter still runs. The result is a plain
    // variable, so it may be read only after the join.
    std::atomic<bool> returned = false;
    ULONG result = SAR_FAIL;
    std::thread waiter([&] {
        DEVINFO info{};
        result = Skf().SKF_GetDevInfo(device, &info);
        returned = true;
    });
    holder.Send("go");
    EXPECT_EQ(holder.Receive(), std::to_string(SAR_OK)) << "the holder's call completed";
    // This has to be read before "unlock" is sent, since from then on the waiting call may
    // complete at any moment.
    EXPECT_FALSE(returned) << "this process's call waits for the device";
    holder.Send("unlock");
    EXPECT_EQ(holder.Receive(), std::to_string(SAR_OK));
    waiter.join();
    EXPECT_EQ(result, SAR_OK) << "and completes once the device is free";
    EXPECT_EQ(holder.Wait(), 0u);
}

PEER_ROLE(UnloadsHoldingTheDevice) {
    const DEVHANDLE device = ConnectFirstDevice();
    // Two locks and no unlock, so the unload has to clear the whole nesting count and not just one
    // level.
    EXPECT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    EXPECT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    // A host that unloads the module with the device still locked; the unload must neither hang nor keep the lock.
    auto unload =
        std::async(std::launch::async, [] { return FreeLibrary(GetModuleHandleW(L"PXTrambleCsp_6200MQ.dll")); });
    if (unload.wait_for(kStuck) != std::future_status::ready) {
        parent.Send("stuck");
        ExitProcess(1);
    }
    // FreeLibrary reports success as a nonzero BOOL.
    EXPECT_TRUE(unload.get());
    parent.Send("unloaded");
    // The peer stays alive until the parent has made its call. If it ended earlier, the end of the
    // process could free the device and hide a lock that the unload left behind.
    EXPECT_EQ(parent.Receive(), "done");
}

// Connecting happens inside the asynchronous call too, so that a wait in either step falls under
// the time limit and is reported as "stuck".
PEER_ROLE(ReadsTheDevice) {
    auto call = std::async(std::launch::async, [] {
        DEVINFO info{};
        return Skf().SKF_GetDevInfo(ConnectFirstDevice(), &info);
    });
    if (call.wait_for(kStuck) != std::future_status::ready) {
        parent.Send("stuck");
        ExitProcess(1);
    }
    parent.Send(std::to_string(call.get()));
}

TEST(SkfDeviceLock, UnloadingTheModuleFreesTheDeviceForOtherProcesses) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    Peer holder("UnloadsHoldingTheDevice");
    ASSERT_EQ(holder.Receive(), "unloaded");
    // The peer has unloaded the module but still runs, so a transaction it had left open would
    // show its process id here.
    EXPECT_EQ(simulator::Transaction(0).holderProcess, 0u) << "no card transaction is left open";

    // While the peer process lives on, this call must not wait for it.
    auto call = std::async(std::launch::async, [device] {
        DEVINFO info{};
        return Skf().SKF_GetDevInfo(device, &info);
    });
    // The outcome is fixed before "done" lets the peer end. A call that completes only after the
    // peer is gone therefore still counts as a failure.
    const bool completed = call.wait_for(kStuck) == std::future_status::ready;
    // Sent before anything is asserted and before call.get(), which waits without limit: the peer
    // must be free to end even when the call is stuck.
    holder.Send("done");
    EXPECT_TRUE(completed) << "the slot lock was left with a thread of the unloaded module";
    EXPECT_EQ(call.get(), SAR_OK);
    EXPECT_EQ(holder.Wait(), 0u);
}

TEST(SkfDeviceLock, LocksNestAndTheLastUnlockFreesTheCard) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    ASSERT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    EXPECT_EQ(simulator::Transaction(0).holderProcess, GetCurrentProcessId());

    // The lock belongs to the process and not to the thread that took it, so this call must pass.
    // Joining at once keeps it inside the locked span.
    std::thread([device] {
        DEVINFO info{};
        EXPECT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK) << "another thread of the holder";
    }).join();
    ASSERT_EQ(Skf().SKF_SetLabel(device, Text("Held")), SAR_OK);

    // The count goes from two to one here and the card stays held; the next unlock brings it to
    // zero and ends the transaction. A third finds nothing and fails.
    EXPECT_EQ(Skf().SKF_UnlockDev(device), SAR_OK);
    EXPECT_EQ(simulator::Transaction(0).holderProcess, GetCurrentProcessId()) << "one lock remains";
    EXPECT_EQ(Skf().SKF_UnlockDev(device), SAR_OK);
    EXPECT_EQ(simulator::Transaction(0).holderProcess, 0u);
    EXPECT_EQ(Skf().SKF_UnlockDev(device), SAR_FAIL) << "nothing is left to unlock";

    DEVINFO info{};
    EXPECT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK) << "the device works unlocked";
    EXPECT_EQ(Skf().SKF_LockDev(nullptr, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_UnlockDev(nullptr), SAR_INVALIDPARAMERR);
}

TEST(SkfDeviceLock, InitKeyDuringTheLockLeavesNoLockBehind) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    EXPECT_EQ(Skf().InitKey(nullptr, 0, nullptr, 0), TRUE) << "the holder's own token initialisation completes";
    // The answer is left unchecked, as the initialisation may already have ended the lock. What
    // counts is the state afterwards: no holder, and no further level to unlock.
    Skf().SKF_UnlockDev(device);
    EXPECT_EQ(simulator::Transaction(0).holderProcess, 0u);
    EXPECT_EQ(Skf().SKF_UnlockDev(device), SAR_FAIL) << "nothing is left to unlock";

    // Only another process can show that the card is free, because a call from this one would pass
    // even under a lock of its own.
    Peer other("ReadsTheDevice");
    EXPECT_EQ(other.Receive(), std::to_string(SAR_OK)) << "another process reaches the card";
    EXPECT_EQ(other.Wait(), 0u);
}

TEST(SkfDeviceLock, ATokenPulledWhileLockedIsFreeOnceBack) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Skf().SKF_LockDev(device, 0), SAR_OK);
    simulator::Pull(0);
    DEVINFO info{};
    // Any error will do here; the test does not depend on which one a pulled token gives.
    EXPECT_NE(Skf().SKF_GetDevInfo(device, &info), SAR_OK);
    // Whatever the gone card answers, the process's lock ends with it.
    Skf().SKF_UnlockDev(device);
    EXPECT_EQ(Skf().SKF_UnlockDev(device), SAR_FAIL) << "nothing is left to unlock";
    // The token must be back before the peer starts, since the peer connects to the first device
    // it finds.
    simulator::Plug(0);

    Peer other("ReadsTheDevice");
    EXPECT_EQ(other.Receive(), std::to_string(SAR_OK)) << "another process reaches the card";
    EXPECT_EQ(other.Wait(), 0u);
}

} // namespace
} // namespace useal::test
