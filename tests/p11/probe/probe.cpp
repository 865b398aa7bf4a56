// The probe's one call: the environment of the caller's session, with its monitor running.
#include "p11/environment.h"

extern "C" __declspec(dllexport) int ProbeStartEnvironment() {
    useal::KSCSP11Env* env = useal::GetKSCSP11Env();
    CK_ULONG count = 0;
    return env->m_slotMgr.GetSlotIdList(false, nullptr, &count) == CKR_OK ? static_cast<int>(count) : -1;
}
