// The fixtures of the slot's own tests: a ready token in slot 1 whose objects find their slot, unlocked or held
// under the slot lock for the whole test, and logins with the build's default PINs.
#pragma once

#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "slots/slot.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace useal::test {

class ReadySlot : public testing::Test {
protected:
    void SetUp() override {
        simulator::StartCardService();
        slot = MakeReadySlot();
        ASSERT_TRUE(slot && slot->GetStore() && slot->GetToken());
        objectSlots.Add(slot->GetSlotID(), *slot);
        Environment().Take();
    }

    // With the user's or the SO's default PIN.
    CK_RV Login(uint32_t userType) {
        const std::string pin = userType == CKU_SO ? settings::kDefaultSoPin : settings::kDefaultUserPin;
        return slot->LoginToToken(userType, reinterpret_cast<const uint8_t*>(pin.data()),
                                  static_cast<uint32_t>(pin.size()));
    }

    TestObjectSlots objectSlots;
    std::unique_ptr<CSlot> slot;
};

// As an interface call holds it: locked from SetUp to TearDown.
class LockedReadySlot : public ReadySlot {
protected:
    void SetUp() override {
        ReadySlot::SetUp();
        ASSERT_EQ(slot->Lock(), CKR_OK);
        m_locked = true;
    }
    void TearDown() override {
        if (m_locked)
            slot->Unlock();
    }

private:
    bool m_locked = false;
};

} // namespace useal::test
