// What the slot's own tests add to the shared fixtures: logins with the build's default PINs, and a ready token that
// stays unlocked, for the tests of the slot lock itself and of the events that take it.
#pragma once

#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "slots/slot.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace useal::test {

// With the user's or the SO's default PIN.
inline CK_RV LoginAs(CSlot& slot, uint32_t userType) {
    const std::string pin = userType == CKU_SO ? settings::kDefaultSoPin : settings::kDefaultUserPin;
    return slot.LoginToToken(userType, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()));
}

class UnlockedReadySlot : public testing::Test {
protected:
    void SetUp() override {
        simulator::StartCardService();
        m_slot = MakeReadySlot();
        ASSERT_TRUE(m_slot && m_slot->GetStore() && m_slot->GetToken());
        m_slots.Add(m_slot->GetSlotID(), *m_slot);
        Environment().Take();
    }

    TestObjectSlots m_slots;
    std::unique_ptr<CSlot> m_slot;
};

} // namespace useal::test
