// Initialises the tokens of the first slots at low level with the build's defaults: as many as the argument says,
// one without it. The exit code is the first failure, or 0.
#include "p11/environment.h"

#include "support/ready_token_params.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

// The token of the next slot that reports an event and was not made ready yet: an initialisation makes its own slot
// report again.
CK_RV ReadyNextToken(useal::KSCSP11Env* env, std::set<CK_SLOT_ID>& ready) {
    using namespace useal;
    CK_SLOT_ID slotId = 0;
    do {
        if (const CK_RV waited = env->m_slotMgr.WaitForSlotEvent(0, &slotId); waited != CKR_OK)
            return waited;
    } while (ready.count(slotId) != 0);
    ready.insert(slotId);
    CSlot* slot = env->m_slotMgr.GetSlot(static_cast<uint32_t>(slotId));
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (const CK_RV locked = slot->Lock(); locked != CKR_OK)
        return locked;
    const LockSlotHolder unlock(slot);
    const LowLevelInitParams params = test::ReadyTokenParams("uSeal Token");
    const CK_RV initialised = slot->LowLevelPKIInitToken(&params);
    std::fprintf(stderr, "low-level initialisation: 0x%08lX\n", initialised);
    return initialised;
}

} // namespace

int main(int argc, char** argv) {
    const int tokens = argc > 1 ? std::atoi(argv[1]) : 1;
    useal::KSCSP11Env* env = useal::GetKSCSP11Env();
    std::set<CK_SLOT_ID> ready;
    for (int i = 0; i < tokens; ++i)
        if (const CK_RV result = ReadyNextToken(env, ready); result != CKR_OK)
            return static_cast<int>(result);
    return 0;
}
