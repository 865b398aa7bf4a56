// What the tests of the environment share: the slot of a started token in an environment, brought up ready, and a
// user login on it.
#pragma once

#include "p11/environment.h"

namespace useal::test {

// The slot of the first token that the environment's monitor reported.
CSlot* PresentSlot(KSCSP11Env& env);
// That slot with its factory-blank token initialised at low level with the build's defaults; unlocked, logged out.
CSlot* ReadySlot(KSCSP11Env& env);
// Logs the user in with the build's default user PIN, under the slot lock.
CK_RV LoginUser(CSlot& slot);

} // namespace useal::test
