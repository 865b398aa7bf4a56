#include "p11_fixture.h"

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
    if (!slot || slot->Lock() != CKR_OK) {
        ADD_FAILURE() << "no slot to initialise";
        return slot;
    }
    const LockSlotHolder unlock(slot);
    LowLevelInitParams params{};
    params.versionMajor = 1;
    params.versionMinor = 2;
    params.label = "uSeal Token";
    params.soPin = settings::kDefaultSoPin;
    params.userPin = settings::kDefaultUserPin;
    params.soPinRetries = 10;
    params.userPinRetries = 10;
    params.rsaKeyIndexCount = 6;
    params.publicSize = 16300;
    params.privateSize = 10200;
    params.devIdCheckMode = 3;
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

} // namespace useal::test
