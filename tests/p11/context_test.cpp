// The provider's contexts of an environment: process-wide handles, their release, and the container that each
// context finds again after a refresh of its slot.
#include "csp/context.h"
#include "p11/environment.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

namespace sim = simulator;

TEST(ProviderContexts, HandlesCountUpAcrossEnvironmentsAndAreReleasedOnce) {
    CCspContextManager own;
    CCspContextManager other;
    const std::shared_ptr<CCspContext> first = own.CreateContext();
    const std::shared_ptr<CCspContext> second = other.CreateContext();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->m_providerHandle, 1u);
    EXPECT_EQ(second->m_providerHandle, 2u);
    EXPECT_EQ(first->m_slotId, 0u);
    EXPECT_EQ(first->m_cipherMode, 1u);
    EXPECT_EQ(own.Find(1), first);
    EXPECT_EQ(own.Find(2), nullptr);

    for (const uint32_t handle : {0u, 2u, 99u})
        EXPECT_EQ(own.ReleaseContext(handle), static_cast<uint32_t>(NTE_BAD_UID)) << handle;
    EXPECT_EQ(own.ReleaseContext(1), 0u);
    EXPECT_EQ(own.ReleaseContext(1), static_cast<uint32_t>(NTE_BAD_UID));
    EXPECT_EQ(own.Find(1), nullptr);
    // What a call found stays alive while another thread releases the handle.
    EXPECT_EQ(first->m_providerHandle, 1u);
}

TEST(ProviderContexts, RefreshFindsEachContextsContainerAgain) {
    sim::StartCardService({.tokens = 1});
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = ReadySlot(env);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    CP11Obj_Container* created = nullptr;
    EXPECT_EQ(slot->CreateContainer(L"signing", &created), CKR_OK);
    slot->Unlock();
    ASSERT_NE(created, nullptr);

    CCspContextManager& contexts = GetCspContextManager(env);
    const std::shared_ptr<CCspContext> bound = contexts.CreateContext();
    bound->m_slotId = slot->GetSlotID();
    bound->m_containerName = L"signing";
    const std::shared_ptr<CCspContext> unbound = contexts.CreateContext();
    unbound->m_slotId = slot->GetSlotID();

    // The slot's check ends in the refresh of every context of the slot.
    ASSERT_EQ(slot->Lock(), CKR_OK);
    EXPECT_EQ(slot->CheckUpdate(), CKR_OK);
    EXPECT_EQ(bound->m_containerObject, slot->GetContainer_strName(L"signing"));
    EXPECT_NE(bound->m_containerObject, nullptr);
    EXPECT_EQ(unbound->m_containerObject, nullptr);

    EXPECT_EQ(slot->DestroyContainer(L"signing"), CKR_OK);
    EXPECT_EQ(slot->CheckUpdate(), CKR_OK);
    slot->Unlock();
    EXPECT_EQ(bound->m_containerObject, nullptr);
    EXPECT_EQ(unbound->m_containerObject, nullptr);
}

} // namespace
} // namespace useal::test
