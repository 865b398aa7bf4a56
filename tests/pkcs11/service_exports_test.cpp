// The exports for installers: the smart-card service made to run, and a program started without the shell's window
// that this machine lacks, seen through the DLL's trace and what the program leaves.
#include "foundation/trace_file.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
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

// A batch file that leaves a marker when it runs, in the temporary folder.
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

// The data section that the module shares among the processes that have it loaded, found by its name in the DLL's
// image; null when it has none.
uint8_t* SharedSection() {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(L"PXTrambleCsp_6200MQ.dll"));
    if (!base)
        return nullptr;
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (std::memcmp(section[i].Name, "ve_share", IMAGE_SIZEOF_SHORT_NAME) == 0)
            return base + section[i].VirtualAddress;
    return nullptr;
}

constexpr size_t kSharedResult = 0x004;
constexpr size_t kSharedHook = 0x008;
constexpr size_t kSharedFile = 0x440;
constexpr size_t kTextUnits = 260;

// The desktop shell's window, which this machine lacks: a window of its class in the test's own process, where the
// module's hook then runs as it would in the shell's. `onMessage` runs in its window procedure when the module's
// message arrives, before the hook acts on it.
class StandInShell {
public:
    explicit StandInShell(std::function<void()> onMessage = [] {}) {
        s_onMessage = std::move(onMessage);
        s_received = 0;
        s_message = RegisterWindowMessageW(L"VistaElevatorMsg");
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"Progman";
        RegisterClassW(&windowClass);
        m_window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                   windowClass.hInstance, nullptr);
    }
    ~StandInShell() {
        DestroyWindow(m_window);
        UnregisterClassW(L"Progman", GetModuleHandleW(nullptr));
    }

    bool Ready() const { return m_window && FindWindowW(L"Progman", nullptr) == m_window; }
    int Received() const { return s_received; }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == s_message && s_message != 0) {
            ++s_received;
            s_onMessage();
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND m_window = nullptr;
    static inline std::function<void()> s_onMessage;
    static inline UINT s_message = 0;
    static inline int s_received = 0;
};

uint32_t SharedResult(const uint8_t* section) {
    uint32_t result = 0;
    std::memcpy(&result, section + kSharedResult, sizeof result);
    return result;
}

TEST(ServiceExports, RunNoElevatedHasTheShellStartTheProgram) {
    const RunNoElevated run = Lookup<RunNoElevated>("ux_RunNoElevated");
    uint8_t* section = SharedSection();
    ASSERT_NE(section, nullptr);
    const StandInShell shell;
    ASSERT_TRUE(shell.Ready());
    const LaunchedScript script(L"run_through_shell");
    run(nullptr, nullptr, script.Script().c_str());
    EXPECT_EQ(shell.Received(), 1);
    EXPECT_NE(SharedResult(section), 0u) << "the shell's side did not start it";
    uint64_t hook = 1;
    std::memcpy(&hook, section + kSharedHook, sizeof hook);
    EXPECT_EQ(hook, 0u) << "the hook outlived the launch";
    EXPECT_TRUE(script.WaitUntilRan());
}

// Any process that has the module loaded can write the section. The shell's side starts only texts that end within
// their field: here the file is rewritten, between the send and the hook, with the name of another script that fills
// the field to its last unit and has no NUL.
TEST(ServiceExports, TheShellStartsNoFileWithoutItsNul) {
    const RunNoElevated run = Lookup<RunNoElevated>("ux_RunNoElevated");
    uint8_t* section = SharedSection();
    ASSERT_NE(section, nullptr);
    // The padding goes by two units: the name's length makes the path reach the field's size exactly.
    wchar_t folder[MAX_PATH] = {};
    const size_t folderLength = GetTempPathW(MAX_PATH, folder);
    const std::wstring name = (folderLength + 4) % 2 == 0 ? L"unterminated" : L"unterminated_";
    const LaunchedScript other(name);
    std::wstring unterminated = other.Script();
    while (unterminated.size() < kTextUnits)
        unterminated.insert(folderLength, L".\\");
    ASSERT_EQ(unterminated.size(), kTextUnits);

    const StandInShell shell([&] { std::memcpy(section + kSharedFile, unterminated.data(), kTextUnits * 2); });
    ASSERT_TRUE(shell.Ready());
    const LaunchedScript script(L"run_after_refusal");
    run(nullptr, nullptr, script.Script().c_str());
    EXPECT_EQ(shell.Received(), 1);
    EXPECT_EQ(SharedResult(section), 0u);
    // Refused by the shell's side, the program asked for is started directly.
    ASSERT_TRUE(script.WaitUntilRan());
    EXPECT_FALSE(other.Ran());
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
