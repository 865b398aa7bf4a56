#include "p11/library_state.h"

namespace useal {

uint32_t CP11Env::Initialize() {
    // A failed environment initialisation runs this again: the lock that guards the count stays the same.
    if (!m_lock)
        m_lock = std::make_unique<ThreadMutex>();
    return CKR_OK;
}

} // namespace useal
