// Initialises the token of the first slot at low level with the build's defaults. The exit code is the result.
#include "p11/environment.h"

#include <build_settings.h>

#include <cstdio>

int main() {
    using namespace useal;
    KSCSP11Env* env = GetKSCSP11Env();
    CK_SLOT_ID slotId = 0;
    if (const CK_RV waited = env->m_slotMgr.WaitForSlotEvent(0, &slotId); waited != CKR_OK)
        return static_cast<int>(waited);
    CSlot* slot = env->m_slotMgr.GetSlot(static_cast<uint32_t>(slotId));
    if (!slot)
        return static_cast<int>(CKR_SLOT_ID_INVALID);
    if (const CK_RV locked = slot->Lock(); locked != CKR_OK)
        return static_cast<int>(locked);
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
    const CK_RV initialised = slot->LowLevelPKIInitToken(&params);
    std::fprintf(stderr, "low-level initialisation: 0x%08lX\n", initialised);
    return static_cast<int>(initialised);
}
