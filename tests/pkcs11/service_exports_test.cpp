// The exports for installers: the smart-card service made to run, and a program started without the shell's window
// that this machine lacks, seen through the DLL's trace and what the program leaves.
#include "foundation/trace_file.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <type_traits>

namespace useal::test {
namespace {

using StartScardSvc = void (*)();
using RunNoElevated = void (*)(HWND, void*, const wchar_t*);

template <class Function>
Function Lookup(const char* name) {
    P11();
    const HMODULE dll = GetModuleHandleW(L"PXTrambleCsp_6200MQ.dll");
    const auto function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (!function)
        ADD_FAILURE() << "the DLL does not export " << name;
    return function;
}

struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

class SmartCardService {
public:
    SmartCardService()
        : m_manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)),
          m_service(m_manager ? OpenServiceW(m_manager.get(), L"SCardSvr", SERVICE_ALL_ACCESS) : nullptr) {
        EXPECT_TRUE(m_service) << GetLastError();
    }

    DWORD StartType() const {
        alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[4096];
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceConfigW(m_service.get(), config, sizeof buffer, &needed)) << GetLastError();
        return config->dwStartType;
    }
    void SetStartType(DWORD type) const {
        ASSERT_TRUE(ChangeServiceConfigW(m_service.get(), SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr))
            << GetLastError();
    }
    DWORD State() const {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(m_service.get(), &status)) << GetLastError();
        return status.dwCurrentState;
    }

private:
    ServiceHandle m_manager;
    ServiceHandle m_service;
};

TEST(ServiceExports, StartScardSvcEnablesAndStartsADisabledService) {
    const SmartCardService service;
    ASSERT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
    service.SetStartType(SERVICE_DISABLED);
    const TraceTail trace;
    Lookup<StartScardSvc>("ux_StartScardSvc")();
    EXPECT_TRUE(trace.Contains("Service started successfully.")) << TodaysTracePath();
    EXPECT_FALSE(trace.Contains("StartService failed"));
    EXPECT_EQ(service.StartType(), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING));
    simulator::StopCardService();
}

TEST(ServiceExports, StartScardSvcLeavesARunningServiceAlone) {
    simulator::StartCardService();
    const SmartCardService service;
    const DWORD startType = service.StartType();
    const TraceTail trace;
    Lookup<StartScardSvc>("ux_StartScardSvc")();
    EXPECT_TRUE(trace.Contains("StartService failed (1056)"));
    EXPECT_FALSE(trace.Contains("Service started successfully."));
    EXPECT_EQ(service.StartType(), startType);
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING));
}

// A batch file that leaves `marker` when it runs, in a folder of its own.
class LaunchedScript {
public:
    explicit LaunchedScript(const std::wstring& name) {
        wchar_t folder[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, folder);
        m_script = std::wstring(folder) + name + L".bat";
        m_marker = std::wstring(folder) + name + L".ran";
        DeleteFileW(m_marker.c_str());
        std::ofstream(m_script.c_str()) << "@echo ran> \"" << std::string(m_marker.begin(), m_marker.end()) << "\"\r\n";
    }
    ~LaunchedScript() {
        DeleteFileW(m_script.c_str());
        DeleteFileW(m_marker.c_str());
    }

    const std::wstring& Script() const { return m_script; }
    bool Ran() const { return GetFileAttributesW(m_marker.c_str()) != INVALID_FILE_ATTRIBUTES; }
    // The script leaves its marker once it has run to its end.
    bool WaitUntilRan() const {
        const ULONGLONG deadline = GetTickCount64() + 30000;
        while (!Ran() && GetTickCount64() < deadline)
            Sleep(50);
        return Ran();
    }

private:
    std::wstring m_script;
    std::wstring m_marker;
};

TEST(ServiceExports, RunNoElevatedStartsTheProgramItselfWithoutAShellWindow) {
    ASSERT_EQ(FindWindowW(L"Progman", nullptr), nullptr);
    const LaunchedScript script(L"run_no_elevated");
    const TraceTail trace;
    Lookup<RunNoElevated>("ux_RunNoElevated")(nullptr, nullptr, script.Script().c_str());
    EXPECT_TRUE(script.WaitUntilRan());
    EXPECT_TRUE(trace.Contains("ux_RunNoElevated lpszCmdLine = " +
                               std::string(script.Script().begin(), script.Script().end())));
}

TEST(ServiceExports, RunNoElevatedStartsNothingThatDoesNotFitItsField) {
    const RunNoElevated run = Lookup<RunNoElevated>("ux_RunNoElevated");
    // The same script, named with so many ".\" before it that the name fills the field without its NUL.
    const LaunchedScript script(L"run_overlong");
    const size_t folderEnd = script.Script().find_last_of(L'\\') + 1;
    std::wstring overlong = script.Script();
    while (overlong.size() < 260)
        overlong.insert(folderEnd, L".\\");
    ASSERT_GE(overlong.size(), 260u);
    const TraceTail trace;
    run(nullptr, nullptr, overlong.c_str());
    run(nullptr, nullptr, nullptr);
    size_t refused = 0;
    for (const std::string& entry : trace.Texts())
        refused += entry.find("nothing is started") != std::string::npos;
    EXPECT_EQ(refused, 2u);

    // A launch that does start, after them: had one of them started the script, it would have run by then.
    const LaunchedScript later(L"run_later");
    run(nullptr, nullptr, later.Script().c_str());
    ASSERT_TRUE(later.WaitUntilRan());
    EXPECT_FALSE(script.Ran());
}

} // namespace
} // namespace useal::test
