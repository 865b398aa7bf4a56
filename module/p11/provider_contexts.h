// What the environment holds of the CryptoAPI provider, which lies above it: the manager of the provider's open
// contexts. The provider defines NewProviderContexts.
#pragma once

#include <cstdint>
#include <memory>

namespace useal {

class IProviderContexts {
public:
    virtual ~IProviderContexts() = default;
    virtual uint32_t Initialize() = 0;
    // Looks each context's container up again in its slot; called by a slot's CheckUpdate under its slot lock.
    virtual uint32_t RefreshContainers() = 0;
};

std::unique_ptr<IProviderContexts> NewProviderContexts();

} // namespace useal
