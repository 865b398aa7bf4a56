// The environments of terminal sessions: one per session, deleted when the session has ended, the unknown session's
// kept, and an initialisation that other threads of the session wait for. The program names each thread's session
// itself, in place of the one that its token would give.
#include "foundation/branding.h"
#include "foundation/os_info.h"
#include "foundation/win_app.h"
#include "objects/object_slot.h"
#include "p11/environment.h"
#include "share/source/process_mutex.h"
#include "simulator/control/control.h"
#include "support/peer.h"
#include "support/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <thread>

namespace useal {

// Wine gives every token session 1. Shared with the other tests of this program.
thread_local std::optional<uint32_t> t_session = 1;

bool GetTokenSessionId(uint32_t* sessionId) {
    if (!t_session || !sessionId)
        return false;
    *sessionId = *t_session;
    return true;
}

namespace test {

// The next allocation of exactly this size fails, as when memory runs out; 0 fails none.
std::atomic<size_t> g_failAllocationOf = 0;

namespace {

namespace sim = simulator;

// What loading the module does first: this program holds the module's layers without their DLL.
const bool g_loaded = [] {
    RunApplicationAttach(nullptr);
    return true;
}();

// Runs the call on a thread of its own in that session (none: a session whose id cannot be read).
template <class Call>
auto InSession(std::optional<uint32_t> session, Call call) {
    return std::async(std::launch::async,
                      [=] {
                          t_session = session;
                          return call();
                      })
        .get();
}

TEST(Environment, EachSessionHasItsOwnUntilItEnds) {
    sim::StartCardService({.tokens = 1});
    const TestSessions sessions(L"0:local,1:local");
    KSCSP11Env* own = GetKSCSP11Env();
    KSCSP11Env* other = InSession(0, GetKSCSP11Env);
    KSCSP11Env* unknown = InSession(std::nullopt, GetKSCSP11Env);
    EXPECT_NE(own, other);
    EXPECT_NE(own, unknown);
    EXPECT_NE(other, unknown);
    EXPECT_EQ(GetKSCSP11Env(), own);

    // Sessions belong to the environment that opened them.
    uint32_t handle = 0;
    ASSERT_EQ(own->m_sessionMgr.OpenSession(1, CKF_SERIAL_SESSION, &handle), CKR_OK);
    EXPECT_NE(own->m_sessionMgr.Find(handle), nullptr);
    EXPECT_EQ(other->m_sessionMgr.Find(handle), nullptr);
    EXPECT_EQ(other->m_sessionMgr.CountSessions(1), 0u);

    {
        // Session 0 has ended: the next call of any session deletes its environment, and only that one.
        const TestSessions ended(L"1:local");
        EXPECT_EQ(GetKSCSP11Env(), own);
        EXPECT_EQ(InSession(0, FindKSCSP11Env), nullptr);
        EXPECT_EQ(InSession(std::nullopt, FindKSCSP11Env), unknown);
        EXPECT_NE(own->m_sessionMgr.Find(handle), nullptr);
    }
    {
        // No session is left: every environment goes but the unknown session's. Looked at without a call that
        // would make the session's environment again, perhaps at the same address.
        const TestSessions none(L"");
        EXPECT_EQ(InSession(std::nullopt, GetKSCSP11Env), unknown);
        EXPECT_EQ(FindKSCSP11Env(), nullptr);
    }
}

TEST(Environment, ItsSlotsAreTheOnesThatItsObjectsAndSlotsReach) {
    sim::StartCardService({.tokens = 1});
    KSCSP11Env* env = GetKSCSP11Env();
    CK_SLOT_ID slotId = 0;
    ASSERT_EQ(env->m_slotMgr.WaitForSlotEvent(CKF_DONT_BLOCK, &slotId), CKR_OK);
    EXPECT_EQ(FindObjectSlot(static_cast<uint32_t>(slotId)), env->m_slotMgr.GetSlot(static_cast<uint32_t>(slotId)));
    EXPECT_EQ(&GetSlotEnvironment(), static_cast<ISlotEnvironment*>(env));

    uint32_t handle = 0;
    ASSERT_EQ(env->m_sessionMgr.OpenSession(static_cast<uint32_t>(slotId), CKF_SERIAL_SESSION, &handle), CKR_OK);
    EXPECT_EQ(GetSlotEnvironment().CountSessions(static_cast<uint32_t>(slotId)), 1u);
    GetSlotEnvironment().CloseEverySession();
    EXPECT_EQ(env->m_sessionMgr.Find(handle), nullptr);
}

PEER_ROLE(HoldsTheInitialisationMutex) {
    CProcessMutex mutex;
    const std::wstring name = branding::InstanceId() + L"_global_mtx";
    if (mutex.Open(name) != kIpcOk)
        mutex.Create(name);
    EXPECT_EQ(mutex.Lock(), kIpcOk);
    parent.Send("locked");
    parent.Receive();
    mutex.Unlock();
}

TEST(Environment, SecondThreadWaitsForTheInitialisation) {
    sim::StartCardService({.tokens = 1});
    // The initialisation blocks on the session's initialisation mutex until the other process lets it go.
    Peer holder("HoldsTheInitialisationMutex");
    ASSERT_EQ(holder.Receive(), "locked");

    std::atomic<int> calling = 0;
    const auto call = [&] {
        ++calling;
        KSCSP11Env* env = GetKSCSP11Env();
        CK_ULONG count = 0;
        // The slot table is open only once the initialisation has run.
        return std::pair(env, env->m_slotMgr.GetSlotIdList(false, nullptr, &count));
    };
    auto first = std::async(std::launch::async, call);
    auto second = std::async(std::launch::async, call);
    while (calling < 2)
        std::this_thread::yield();
    holder.Send("release");
    const auto [firstEnv, firstAnswer] = first.get();
    const auto [secondEnv, secondAnswer] = second.get();
    EXPECT_EQ(firstEnv, secondEnv);
    EXPECT_EQ(firstAnswer, CKR_OK);
    EXPECT_EQ(secondAnswer, CKR_OK);
}

TEST(Environment, OneThatMemoryRanOutForLeavesNothingAndIsMadeOnTheNextCall) {
    sim::StartCardService({.tokens = 1});
    g_failAllocationOf = sizeof(KSCSP11EnvHolder);
    EXPECT_THROW(GetKSCSP11Env(), std::bad_alloc);
    EXPECT_EQ(FindKSCSP11Env(), nullptr);
    KSCSP11Env* env = GetKSCSP11Env();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(FindKSCSP11Env(), env);
}

} // namespace
} // namespace test
} // namespace useal

void* operator new(size_t size) {
    size_t failing = size;
    if (size != 0 && useal::test::g_failAllocationOf.compare_exchange_strong(failing, 0))
        throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
