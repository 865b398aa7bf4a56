// Two processes on one token, each through its own environment: the objects that one stores the other sees, the
// second takes the store from the session's shared memory rather than from the card, a PIN change in one logs the
// other out, and one that dies holding the slot lock does not keep the other out.
#include "objects/object_base.h"
#include "p11/environment.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"
#include "support/peer.h"

#include <build_settings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

// Each test starts a card service with one token, readies the slot in this process and starts a
// peer that reaches the same token through its own environment. The two sides take turns over the
// peer's message channel: a Send lets the other pass its Receive, so the checks run at known
// points of the other's work. The two helpers do their slot work under the slot lock and give it
// back through LockSlotHolder.
constexpr uint8_t kReadBinary = 0xB0;
constexpr char kNewUserPin[] = "654321";

uint32_t CountTokenObjects(CSlot& slot) {
    if (slot.Lock() != CKR_OK) {
        ADD_FAILURE() << "the slot cannot be locked";
        return 0;
    }
    const LockSlotHolder unlock(&slot);
    // Comes before the objects are read, so that an object stored by the other process is taken in
    // and counted.
    EXPECT_EQ(slot.CheckUpdate(), CKR_OK);
    uint32_t count = 0;
    for (const auto& [handle, object] : slot.GetObjects())
        count += object->IsToken() ? 1 : 0;
    return count;
}

CK_RV StoreDataObject(CSlot& slot, const char* label) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))},
    };
    // A session built on the stack for this one call. It is marked read/write by hand, since PKCS
    // #11 lets only read/write sessions create token objects.
    CP11Session session(slot.GetSlotID());
    session.m_rw = 1;
    if (const CK_RV locked = slot.Lock(); locked != CKR_OK)
        return locked;
    const LockSlotHolder unlock(&slot);
    uint32_t handle = 0;
    return slot.CreateObject(attributes, std::size(attributes), &handle, &session);
}

PEER_ROLE(CountsAndStoresTokenObjects) {
    CSlot* slot = PresentSlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    parent.Send(std::to_string(CountTokenObjects(*slot)));
    // Holds the store back until the parent has compared the first count and gone through the
    // command log.
    parent.Receive();
    EXPECT_EQ(StoreDataObject(*slot, "second"), CKR_OK);
    parent.Send("stored");
    parent.Receive();
}

TEST(TwoProcesses, EachSeesTheOthersObjectsAndTheSecondReadsNoStoreFromTheCard) {
    sim::StartCardService({.tokens = 1});
    CSlot* slot = ReadySlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(StoreDataObject(*slot, "first"), CKR_OK);
    const uint32_t count = CountTokenObjects(*slot);
    EXPECT_GE(count, 1u);

    // Drops the commands of this process's own setup and store, so that the loop below judges only
    // what came after them.
    sim::ClearCommandLog(0);
    Peer second("CountsAndStoresTokenObjects");
    EXPECT_EQ(second.Receive(), std::to_string(count));
    // Byte 1 of a command is its instruction code. The size test keeps an empty or one-byte
    // command from being indexed past its end.
    for (const sim::Exchange& exchange : sim::CommandLog(0))
        EXPECT_FALSE(exchange.command.size() > 1 && exchange.command[1] == kReadBinary)
            << "the second process read a file of the card";

    second.Send("store");
    EXPECT_EQ(second.Receive(), "stored");
    EXPECT_EQ(CountTokenObjects(*slot), count + 1);
    second.Send("done");
    EXPECT_EQ(second.Wait(), 0u);
}

PEER_ROLE(ChangesTheUserPin) {
    CSlot* slot = PresentSlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    const LockSlotHolder unlock(slot);
    const std::string oldPin = parent.Receive();
    const CK_RV changed =
        slot->ChangePIN(CKU_USER, reinterpret_cast<const uint8_t*>(oldPin.data()), static_cast<uint32_t>(oldPin.size()),
                        reinterpret_cast<const uint8_t*>(kNewUserPin), std::strlen(kNewUserPin));
    // The result travels as decimal text, so the parent reads CKR_OK as "0".
    parent.Send(std::to_string(changed));
}

TEST(TwoProcesses, PinChangeInOneLogsTheOtherOut) {
    sim::StartCardService({.tokens = 1});
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = ReadySlot(env);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    CK_SLOT_ID slotId = 0;
    uint32_t event = 0;
    uint32_t param = 0;
    // An empty queue here means that the event taken further down arose after this point.
    ASSERT_EQ(env.m_slotMgr.WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &event, &param), CKR_NO_EVENT);

    Peer other("ChangesTheUserPin");
    other.Send(settings::kDefaultUserPin);
    EXPECT_EQ(other.Receive(), "0");
    ASSERT_EQ(env.m_slotMgr.WaitForSlotEventEx(0, &slotId, &event, &param), CKR_OK);
    EXPECT_EQ(slotId, slot->GetSlotID());
    EXPECT_EQ(event, KS_EVENT_PIN_CHANGED);
    EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_EQ(other.Wait(), 0u);
}

PEER_ROLE(HoldsTheSlotLock) {
    CSlot* slot = PresentSlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    parent.Send("locked");
    // The test sends nothing, so the peer is still waiting here, with the lock held, when it is
    // killed.
    parent.Receive();
}

TEST(TwoProcesses, OneKilledHoldingTheSlotLockLeavesItToTheOther) {
    sim::StartCardService({.tokens = 1});
    CSlot* slot = ReadySlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    Peer holder("HoldsTheSlotLock");
    ASSERT_EQ(holder.Receive(), "locked");
    holder.Kill();
    ASSERT_EQ(slot->Lock(), CKR_OK);
    slot->Unlock();
}

} // namespace
} // namespace useal::test
