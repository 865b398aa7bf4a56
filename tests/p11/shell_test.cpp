// Loading and unloading the module's shell while its environment's threads run: unloading ends them, under the
// loader lock, without waiting out their time limits; a process that exits with them running ends.
#include "simulator/control/control.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <set>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

std::wstring ProbePath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    folder.resize(folder.find_last_of(L"\\/") + 1);
    return folder + L"" USEAL_PROBE_DLL;
}

std::set<DWORD> OwnThreads() {
    std::set<DWORD> threads;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            threads.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return threads;
}

using StartEnvironment = int (*)();

StartEnvironment LoadProbe(HMODULE& probe) {
    probe = LoadLibraryW(ProbePath().c_str());
    EXPECT_NE(probe, nullptr) << GetLastError();
    return probe ? reinterpret_cast<StartEnvironment>(
                       reinterpret_cast<void*>(GetProcAddress(probe, "ProbeStartEnvironment")))
                 : nullptr;
}

TEST(ModuleShell, UnloadingEndsTheEnvironmentsThreadsWithoutWaitingOutTheirLimits) {
    sim::StartCardService({.tokens = 1});
    const std::set<DWORD> before = OwnThreads();
    HMODULE probe = nullptr;
    const StartEnvironment start = LoadProbe(probe);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start(), 1);
    std::set<DWORD> started;
    for (const DWORD thread : OwnThreads())
        if (!before.contains(thread))
            started.insert(thread);
    // The monitor's polling thread and the notification receiver at least.
    EXPECT_GE(started.size(), 2u);

    const ULONGLONG begin = GetTickCount64();
    EXPECT_TRUE(FreeLibrary(probe));
    // A thread that is only given up when its limit runs out costs five seconds.
    EXPECT_LT(GetTickCount64() - begin, 4000u);
    for (const DWORD id : started) {
        const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
        if (!thread)
            continue; // gone already
        EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "thread " << id << " still runs";
        CloseHandle(thread);
    }
}

PEER_ROLE(ExitsWithTheMonitorRunning) {
    HMODULE probe = nullptr;
    const StartEnvironment start = LoadProbe(probe);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start(), 1);
    parent.Send("started");
}

TEST(ModuleShell, ProcessThatExitsWithTheMonitorRunningEnds) {
    sim::StartCardService({.tokens = 1});
    Peer exiting("ExitsWithTheMonitorRunning");
    EXPECT_EQ(exiting.Receive(), "started");
    EXPECT_EQ(exiting.Wait(), 0u);
}

} // namespace
} // namespace useal::test
