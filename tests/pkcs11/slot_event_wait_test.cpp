// A host thread blocked in C_WaitForSlotEvent comes back when a token arrives, and when another thread finalizes the
// library, every waiter with it.
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace useal::test {
namespace {

// A thread that waits for slot events as a host program does, from the moment it starts: it waits, looks at the
// slot that the event names, and stops once a token is there. A pulled token may name its slot twice, as its card
// leaves and as its reader does, so one wait may end without the token.
class Waiter {
public:
    explicit Waiter(bool untilPresent)
        : m_thread([this, untilPresent] {
              for (int wait = 0; wait < kMostWaits; ++wait) {
                  m_result = FunctionList().C_WaitForSlotEvent(0, &m_slot, nullptr);
                  if (m_result != CKR_OK || !untilPresent || TokenPresent(m_slot))
                      break;
              }
              m_returned = true;
          }) {}
    ~Waiter() {
        if (m_thread.joinable())
            m_thread.join();
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool Returned() const { return m_returned; }
    CK_RV Result() {
        m_thread.join();
        return m_result;
    }
    CK_SLOT_ID Slot() const { return m_slot; }

private:
    static constexpr int kMostWaits = 4;

    static bool TokenPresent(CK_SLOT_ID slot) {
        CK_SLOT_INFO info{};
        return FunctionList().C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    }

    CK_RV m_result = CKR_GENERAL_ERROR;
    CK_SLOT_ID m_slot = 0;
    std::atomic<bool> m_returned = false;
    std::thread m_thread;
};

// Takes the events that bringing the token up left, so that the next wait blocks.
void DrainEvents() {
    CK_SLOT_ID slot = 0;
    while (FunctionList().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
}

TEST(SlotEventWait, AnInsertionReleasesABlockedWait) {
    StartReadyToken();
    const CK_FUNCTION_LIST& p11 = FunctionList();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = FirstTokenSlot();
    simulator::Pull(0);
    CK_SLOT_ID removed = 0;
    ASSERT_EQ(p11.C_WaitForSlotEvent(0, &removed, nullptr), CKR_OK);
    EXPECT_EQ(removed, slot);
    DrainEvents();

    Waiter waiter(true);
    EXPECT_FALSE(waiter.Returned()) << "no token has come yet";
    simulator::Plug(0);
    ASSERT_EQ(waiter.Result(), CKR_OK);
    EXPECT_EQ(waiter.Slot(), slot) << "the token comes back in the slot of its reader";
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(p11.C_GetSlotInfo(slot, &slotInfo), CKR_OK);
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11.C_GetTokenInfo(slot, &info), CKR_OK) << "and is ready once the wait says so";
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_OK);
}

TEST(SlotEventWait, FinalizeOnAnotherThreadReleasesEveryWaiter) {
    StartReadyToken();
    const CK_FUNCTION_LIST& p11 = FunctionList();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    DrainEvents();
    Waiter first(false);
    Waiter second(false);
    CK_RV finalized = CKR_GENERAL_ERROR;
    std::thread([&] { finalized = p11.C_Finalize(nullptr); }).join();
    EXPECT_EQ(finalized, CKR_OK);
    EXPECT_EQ(first.Result(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(second.Result(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

} // namespace
} // namespace useal::test
