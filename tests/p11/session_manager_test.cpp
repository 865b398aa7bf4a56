// The PKCS#11 sessions of an environment: handles, counts, and the logout when a slot's last session closes.
#include "p11/environment.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

// Drives the session manager in two settings: inside a started environment, where closing sessions
// reaches the slot and its login state, and as free-standing managers that only keep the books.
// OpenSession takes a slot number and flags and hands back a handle, and that handle is then the
// key for Find and CloseSession, while the counting calls go by slot number. The last test opens
// sessions from several threads at once and checks the handles only after the threads have been
// joined.
TEST(SessionManager, ClosingTheLastSessionOfASlotLogsItOut) {
    sim::StartCardService({.tokens = 1});
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = ReadySlot(env);
    ASSERT_NE(slot, nullptr);
    CP11SessionManager& sessions = env.m_sessionMgr;
    const uint32_t slotId = slot->GetSlotID();
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(sessions.OpenSession(slotId, CKF_SERIAL_SESSION, &first), CKR_OK);
    ASSERT_EQ(sessions.OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, &second), CKR_OK);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);

    // The second session is still open on the slot, so the user stays logged in.
    EXPECT_EQ(sessions.CloseSession(first), CKR_OK);
    EXPECT_EQ(slot->GetLoginState(), LOGIN_USER);
    // A closed handle is refused from then on, and the refusal leaves the other session's handle
    // valid for the next line.
    EXPECT_EQ(sessions.CloseSession(first), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(sessions.CloseSession(second), CKR_OK);
    EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);

    // Closing all sessions of a slot that has none still logs it out.
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    EXPECT_EQ(sessions.CloseAllSessions(slotId), CKR_OK);
    EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);
    // A slot that is not there: the session goes all the same.
    uint32_t orphan = 0;
    // OpenSession takes the slot number without requiring that such a slot exists; only closing,
    // which has a slot to log out, reports the error.
    ASSERT_EQ(sessions.OpenSession(slotId + 7, CKF_SERIAL_SESSION, &orphan), CKR_OK);
    EXPECT_EQ(sessions.CloseSession(orphan), CKR_GENERAL_ERROR);
    EXPECT_EQ(sessions.Find(orphan), nullptr);
}

TEST(SessionManager, CountsAndFirstSessionFollowTheOpenSessions) {
    CP11SessionManager sessions;
    uint32_t readOnly = 0;
    uint32_t readWrite = 0;
    uint32_t elsewhere = 0;
    ASSERT_EQ(sessions.OpenSession(1, CKF_SERIAL_SESSION, &readOnly), CKR_OK);
    ASSERT_EQ(sessions.OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, &readWrite), CKR_OK);
    ASSERT_EQ(sessions.OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, &elsewhere), CKR_OK);
    EXPECT_EQ(sessions.CountSessions(1), 2u);
    EXPECT_EQ(sessions.CountRWSessions(1), 1u);
    EXPECT_TRUE(sessions.HasROSession(1));
    EXPECT_FALSE(sessions.HasROSession(2));
    // "First" means the lowest handle, not the session opened first, so the expectation has to
    // take the smaller of the two.
    EXPECT_EQ(sessions.FirstSession(1)->GetHandle(), std::min(readOnly, readWrite));
    EXPECT_EQ(sessions.FirstSession(3), nullptr);
    EXPECT_EQ(sessions.Find(readWrite)->m_slotId, 1u);
    EXPECT_TRUE(sessions.Find(readWrite)->IsReadWrite());

    EXPECT_EQ(sessions.CloseEverySession(), CKR_OK);
    EXPECT_EQ(sessions.CountSessions(1), 0u);
    EXPECT_EQ(sessions.Find(elsewhere), nullptr);
}

// Handles are made of nearby addresses and small tags: among many live sessions some meet on one value.
TEST(SessionManager, HandlesStayDistinctWhileThreadsOpenSessions) {
    CP11SessionManager sessions;
    constexpr int kThreads = 4;
    constexpr int kSessions = 200;
    // Sized before the threads start, so each thread appends to its own inner vector and needs no
    // lock for it.
    std::vector<std::vector<uint32_t>> opened(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSessions; ++i) {
                uint32_t handle = 0;
                EXPECT_EQ(sessions.OpenSession(static_cast<uint32_t>(t + 1), CKF_SERIAL_SESSION, &handle), CKR_OK);
                opened[t].push_back(handle);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<uint32_t> handles;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(sessions.CountSessions(static_cast<uint32_t>(t + 1)), static_cast<uint32_t>(kSessions));
        for (const uint32_t handle : opened[t]) {
            EXPECT_NE(handle, CK_INVALID_HANDLE);
            ASSERT_NE(sessions.Find(handle), nullptr);
            EXPECT_EQ(sessions.Find(handle)->m_slotId, static_cast<uint32_t>(t + 1));
            handles.insert(handle);
        }
    }
    // The set drops duplicates, so fewer than 4 * 200 = 800 entries would mean that two sessions
    // had been given the same handle.
    EXPECT_EQ(handles.size(), static_cast<size_t>(kThreads * kSessions));
}

} // namespace
} // namespace useal::test
