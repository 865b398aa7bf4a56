// What the tests of the environment share: the slot of a started token in an environment, brought up ready, and a
// user login on it; and the fixtures that start each test so.
#pragma once

#include "p11/environment.h"

#include <gtest/gtest.h>

namespace useal::test {

// The slot of the first token that the environment's monitor reported.
CSlot* PresentSlot(KSCSP11Env& env);
// That slot with its factory-blank token initialised at low level with the build's defaults; unlocked, logged out.
CSlot* ReadySlot(KSCSP11Env& env);
// Logs the user in with the build's default user PIN, under the slot lock.
CK_RV LoginUser(CSlot& slot);

// A started smart-card service with one token and the environment's ready slot of it, nobody logged in.
class ReadySlotTest : public ::testing::Test {
protected:
    void SetUp() override;

    // A session on the slot; a failure of the test when it does not open.
    CK_SESSION_HANDLE Open(CK_FLAGS flags);

    KSCSP11Env* m_env = nullptr;
    CSlot* m_slot = nullptr;
};

// The ready slot with the user logged in and a read-write session open.
class UserSessionTest : public ReadySlotTest {
protected:
    void SetUp() override;

    CP11Session& Session() { return *m_env->m_sessionMgr.Find(m_session); }

    uint32_t m_session = 0;
};

} // namespace useal::test
