// Initialises the token of the first slot at low level with the build's defaults. The exit code is the result.
#include "p11/environment.h"

#include "support/ready_token_params.h"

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
    const LowLevelInitParams params = test::ReadyTokenParams("uSeal Token");
    const CK_RV initialised = slot->LowLevelPKIInitToken(&params);
    std::fprintf(stderr, "low-level initialisation: 0x%08lX\n", initialised);
    return static_cast<int>(initialised);
}
