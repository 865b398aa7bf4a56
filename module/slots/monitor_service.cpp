// Makes sure that the platform's smart-card service runs before the monitor relies on it: without rights to start
// it the monitor goes on and lets its polling find out.
#include "slots/monitor.h"

#include "foundation/service_config.h"
#include "foundation/trace.h"

namespace useal {
namespace {

constexpr wchar_t kSmartCardService[] = L"SCardSvr";
constexpr int kOpenAttempts = 20;
constexpr DWORD kOpenRetryMs = 200;
constexpr int kStatusPolls = 1000;
constexpr DWORD kStatusPollMs = 100;
constexpr DWORD kRestartPauseMs = 500;

// Polls until the service runs; false when it does not within the polls.
bool WaitUntilRunning(SC_HANDLE service) {
    for (int poll = 0; poll < kStatusPolls; ++poll) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status)) {
            TRACE_ERROR("Failed to query the service status with ErrorCode = 0x%08X",
                        static_cast<unsigned>(GetLastError()));
        } else if (status.dwCurrentState == SERVICE_RUNNING) {
            TRACE("Start service success !");
            return true;
        } else {
            TRACE_WARN("Service Status: 0x%08X", static_cast<unsigned>(status.dwCurrentState));
        }
        Sleep(kStatusPollMs);
    }
    return false;
}

} // namespace

bool CMonitor::_StartSCardService() {
    TRACE("Ready to open SCM...");
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        if (GetLastError() == ERROR_ACCESS_DENIED)
            return true;
        TRACE_ERROR("Open Service Control Manager Database... [Failure]");
        return false;
    }
    TRACE("Ready to open service ...");
    ServiceHandle service;
    for (int attempt = 0; attempt < kOpenAttempts && !service; ++attempt) {
        service.reset(
            OpenServiceW(manager.get(), kSmartCardService,
                         SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START));
        if (!service) {
            if (GetLastError() == ERROR_ACCESS_DENIED)
                return true;
            Sleep(kOpenRetryMs);
        }
    }
    if (!service) {
        TRACE_ERROR("Opening Service to start it [Failure : 0x%08X]", static_cast<unsigned>(GetLastError()));
        return false;
    }

    TRACE("Starting Service .... ");
    if (StartServiceW(service.get(), 0, nullptr)) {
        TRACE("Pending ... ");
        return WaitUntilRunning(service.get());
    }
    const DWORD error = GetLastError();
    TRACE_WARN("Starting Service returned %d", static_cast<int>(error));
    switch (error) {
    case ERROR_IO_PENDING:
        TRACE("Pending ... ");
        break;
    case ERROR_SERVICE_ALREADY_RUNNING:
        TRACE_WARN("Service already running !");
        return true;
    case ERROR_ACCESS_DENIED:
        return true;
    case ERROR_SERVICE_DISABLED:
        if (!EnableService(service.get()))
            return true;
        StartServiceW(service.get(), 0, nullptr);
        Sleep(kRestartPauseMs);
        break;
    default:
        StartServiceW(service.get(), 0, nullptr);
        Sleep(kRestartPauseMs);
        break;
    }
    return WaitUntilRunning(service.get());
}

} // namespace useal
