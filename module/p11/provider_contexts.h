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
    // Looks the container of each context of the slot up again; called by the slot's CheckUpdate under its lock.
    virtual uint32_t RefreshContainers(uint32_t slotId) = 0;
};

std::unique_ptr<IProviderContexts> NewProviderContexts();

} // namespace useal
