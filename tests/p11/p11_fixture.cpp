/*
 * Brings a simulated token to the state a test needs, in steps that build on each other: start the
 * card service, wait for its slot, initialise the token, then log the user in and open a session.
 * Helpers that return a value report failures with EXPECT, because ASSERT works only in functions
 * returning void, so the fixtures assert on the result.
 */
#include "p11_fixture.h"

#include "simulator/control/control.h"
#include "support/ready_token_params.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>

namespace useal::test {

CSlot* PresentSlot(KSCSP11Env& env) {
    CK_SLOT_ID slotId = 0;
    EXPECT_EQ(env.m_slotMgr.WaitForSlotEvent(0, &slotId), CKR_OK);
    CSlot* slot = env.m_slotMgr.GetSlot(static_cast<uint32_t>(slotId));
    EXPECT_NE(slot, nullptr);
    return slot;
}

CSlot* ReadySlot(KSCSP11Env& env) {
    CSlot* slot = PresentSlot(env);
    // A null slot stops the test here, before Lock would be called through it.
    if (!slot || slot->Lock() != CKR_OK) {
        ADD_FAILURE() << "no slot to initialise";
        return slot;
    }
    const LockSlotHolder unlock(slot);
    const LowLevelInitParams params = ReadyTokenParams("uSeal Token");
    EXPECT_EQ(slot->LowLevelPKIInitToken(&params), CKR_OK);
    return slot;
}

CK_RV LoginUser(CSlot& slot) {
    if (const CK_RV locked = slot.Lock(); locked != CKR_OK)
        return locked;
    const LockSlotHolder unlock(&slot);
    return slot.LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(settings::kDefaultUserPin),
                             static_cast<uint32_t>(std::strlen(settings::kDefaultUserPin)));
}

void ReadySlotTest::SetUp() {
    simulator::StartCardService({.tokens = 1});
    m_env = GetKSCSP11Env();
    m_slot = ReadySlot(*m_env);
    ASSERT_NE(m_slot, nullptr);
}

CK_SESSION_HANDLE ReadySlotTest::Open(CK_FLAGS flags) {
    uint32_t handle = 0;
    EXPECT_EQ(m_env->m_sessionMgr.OpenSession(m_slot->GetSlotID(), flags, &handle), CKR_OK);
    return handle;
}

void UserSessionTest::SetUp() {
    ReadySlotTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check, the
    // lines below would run on and could dereference a null m_slot.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(LoginUser(*m_slot), CKR_OK);
    ASSERT_EQ(m_env->m_sessionMgr.OpenSession(m_slot->GetSlotID(), CKF_SERIAL_SESSION | CKF_RW_SESSION, &m_session),
              CKR_OK);
}

} // namespace useal::test
