// Initialises the token of the first slot at low level with the build's defaults. With the arguments "login PIN N" it
// logs the user in with that PIN instead, up to N times while the card refuses it, which a test uses to change the
// card's PIN state. The exit code is the result.
#include "p11/environment.h"

#include "support/ready_token_params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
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
    if (argc == 4 && std::strcmp(argv[1], "login") == 0) {
        const auto* pin = reinterpret_cast<const uint8_t*>(argv[2]);
        const auto length = static_cast<uint32_t>(std::strlen(argv[2]));
        CK_RV loggedIn = CKR_PIN_INCORRECT;
        for (int tries = std::atoi(argv[3]); tries > 0 && loggedIn == CKR_PIN_INCORRECT; --tries)
            loggedIn = slot->LoginToToken(CKU_USER, pin, length);
        std::fprintf(stderr, "user login: 0x%08lX\n", loggedIn);
        return static_cast<int>(loggedIn);
    }
    const LowLevelInitParams params = test::ReadyTokenParams("uSeal Token");
    const CK_RV initialised = slot->LowLevelPKIInitToken(&params);
    std::fprintf(stderr, "low-level initialisation: 0x%08lX\n", initialised);
    return static_cast<int>(initialised);
}
