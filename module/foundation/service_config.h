// What the module needs of the service control manager: an owned service handle, and turning a disabled service
// into one that the system starts, which both the reader monitor and the service export do for the smart-card
// service.
#pragma once

#include "foundation/owned.h"

#include <windows.h>

namespace useal {

using ServiceHandle = Owned<SC_HANDLE__, CloseServiceHandle>;

// A disabled service is set to start automatically, nothing else of its configuration changed. False when that
// cannot be done. The handle needs SERVICE_QUERY_CONFIG and SERVICE_CHANGE_CONFIG.
bool EnableService(SC_HANDLE service);

} // namespace useal
