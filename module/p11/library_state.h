// The PKCS#11 library state of one environment: how often C_Initialize has been called without its C_Finalize, and
// the lock that guards it.
#pragma once

#include "foundation/cryptoki.h"
#include "foundation/threads.h"

#include <cstdint>
#include <memory>

namespace useal {

class CP11Env {
public:
    CP11Env() = default;
    virtual ~CP11Env() = default;
    CP11Env(const CP11Env&) = delete;
    CP11Env& operator=(const CP11Env&) = delete;

    // Creates the lock; 0 on success.
    uint32_t Initialize();

    std::unique_ptr<ThreadMutex> m_lock;
    uint32_t m_initCount = 0;
};

} // namespace useal
