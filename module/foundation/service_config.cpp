#include "foundation/service_config.h"

#include "foundation/trace.h"

#include <array>

namespace useal {

bool EnableService(SC_HANDLE service) {
    alignas(QUERY_SERVICE_CONFIGW) std::array<uint8_t, 4096> buffer{};
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    DWORD needed = 0;
    if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
        TRACE("QueryServiceConfig failed (%d)", static_cast<int>(GetLastError()));
        return false;
    }
    if (config->dwStartType == SERVICE_AUTO_START || config->dwStartType == SERVICE_BOOT_START)
        return true;
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
        TRACE("ChangeServiceConfig failed (%d)", static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

} // namespace useal
