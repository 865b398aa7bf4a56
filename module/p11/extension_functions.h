// The extension list's functions that other interfaces of the module call themselves, past the list's frame.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>

namespace useal {

// The extended slot-event wait: the oldest queued event of the caller's environment, with its kind and parameter.
// Blocks unless `flags` is CKF_DONT_BLOCK; CKR_CRYPTOKI_NOT_INITIALIZED once the waits have been cancelled.
CK_RV _E_WaitForSlotEvent(CK_FLAGS flags, uint32_t* slotId, uint32_t* event, uint32_t* param, void* reserved);

} // namespace useal
