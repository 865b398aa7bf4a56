// Two exports for installers and companion programs, apart from the tokens: ux_StartScardSvc makes sure that the
// smart-card service is enabled and running, and ux_RunNoElevated starts a program with the desktop user's rights
// rather than the elevated rights of its caller. An elevated process cannot lower its rights, so the start is done by
// the desktop shell's process: a window hook loads this module there, and the shell's window, sent a registered
// message, starts the program. What the shell's copy of the module needs it reads from a data section that every
// process of the module shares. Neither export touches the per-session environment.
#include "foundation/branding.h"
#include "foundation/os_info.h"
#include "foundation/owned.h"
#include "foundation/service_config.h"
#include "foundation/trace.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

namespace useal {
namespace {

// ---- The shared section ----

constexpr size_t kTextUnits = 260;

// A text field with the NUL; the 8 zero bytes behind each belong to the layout.
struct SharedText {
    wchar_t text[kTextUnits];
    uint8_t zero[8];
};

struct SharedLaunch {
    uint32_t messageId; // "VistaElevatorMsg", 0 until registered
    uint32_t result;    // the shell's launch, nonzero on success
    uint64_t hook;      // the installed hook, 0 when none
    uint32_t wantHandle;
    uint32_t reserved;
    uint64_t process; // the new process, as the shell's process opened it
    SharedText folder;
    SharedText parameters;
    wchar_t file[kTextUnits];
};
static_assert(sizeof(SharedLaunch) == 1608);
static_assert(offsetof(SharedLaunch, result) == 0x004 && offsetof(SharedLaunch, hook) == 0x008);
static_assert(offsetof(SharedLaunch, wantHandle) == 0x010 && offsetof(SharedLaunch, process) == 0x018);
static_assert(offsetof(SharedLaunch, folder) == 0x020 && offsetof(SharedLaunch, parameters) == 0x230);
static_assert(offsetof(SharedLaunch, file) == 0x440);

// One for every process that has the module loaded, zero at the start.
__attribute__((section("ve_share"), shared)) SharedLaunch g_share = {};

constexpr wchar_t kLaunchMessage[] = L"VistaElevatorMsg";
constexpr wchar_t kShellWindowClass[] = L"Progman";
// Two launches through the shell at once, from any processes, would share the section: one waits for the other.
constexpr wchar_t kLaunchMutexSuffix[] = L"_RunNoElevated";
constexpr DWORD kLaunchWaitMs = 30000;

HHOOK SharedHook() {
    return reinterpret_cast<HHOOK>(static_cast<uintptr_t>(g_share.hook));
}

// The text fits a field of the section with its NUL. A null text is empty.
bool FitsField(const wchar_t* text) {
    return !text || std::wcslen(text) < kTextUnits;
}

void CopyToField(wchar_t (&field)[kTextUnits], const wchar_t* text) {
    std::wmemset(field, 0, kTextUnits);
    if (text)
        std::wcscpy(field, text);
}

// ---- Starting a program ----

BOOL ShellExecuteProcess(HWND window, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                         const wchar_t* folder, HANDLE* process) {
    static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = process ? SEE_MASK_NOCLOSEPROCESS : 0;
    info.hwnd = window;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = folder;
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&info);
    if (process)
        *process = info.hProcess;
    return started;
}

// A field of the section as it stands now, in memory of this process's own. Every process that has the module loaded
// may write the section at any time: what is checked and started is this copy, and a field without its NUL gives
// false, so that no read runs past the field into whatever lies behind it.
bool TakeField(const wchar_t (&field)[kTextUnits], std::array<wchar_t, kTextUnits>& copy) {
    std::copy_n(field, kTextUnits, copy.begin());
    return std::wmemchr(copy.data(), L'\0', kTextUnits) != nullptr;
}

// Runs in every process of the desktop while the hook is installed; acts in the one whose window receives the
// module's message, which the shell's is.
LRESULT CALLBACK ShellHookProc(int code, WPARAM wParam, LPARAM lParam) {
    const auto* record = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    const uint32_t messageId = g_share.messageId;
    if (code >= 0 && record && messageId != 0 && record->message == messageId) {
        const bool wantHandle = g_share.wantHandle != 0;
        std::array<wchar_t, kTextUnits> file, parameters, folder;
        BOOL started = FALSE;
        if (TakeField(g_share.file, file) && TakeField(g_share.parameters.text, parameters) &&
            TakeField(g_share.folder.text, folder)) {
            HANDLE process = nullptr;
            started = ShellExecuteProcess(record->hwnd, nullptr, file.data(), parameters.data(), folder.data(),
                                          wantHandle ? &process : nullptr);
            if (wantHandle)
                g_share.process = reinterpret_cast<uintptr_t>(process);
        }
        g_share.result = started;
    }
    return CallNextHookEx(SharedHook(), code, wParam, lParam);
}

BOOL QueryTokenElevationType(TOKEN_ELEVATION_TYPE* type) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return FALSE;
    const Owned<void, CloseHandle> owned(token);
    DWORD size = 0;
    return GetTokenInformation(token, TokenElevationType, type, sizeof *type, &size);
}

// The module that holds ShellHookProc, for the hook; null when it cannot be told.
HMODULE OwnModule() {
    using GetModuleHandleExFn = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
    static const auto getModuleHandleEx = reinterpret_cast<GetModuleHandleExFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"Kernel32"), "GetModuleHandleExW")));
    HMODULE module = nullptr;
    if (!getModuleHandleEx ||
        !getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ShellHookProc)), &module))
        return nullptr;
    return module;
}

// The launch through the shell's window: true once the shell started the program for this call. `window` becomes
// the foreground window when none was given.
bool LaunchThroughShell(HWND& window, const wchar_t* file, const wchar_t* parameters, const wchar_t* folder,
                        HANDLE* process) {
    if (g_share.messageId == 0)
        g_share.messageId = RegisterWindowMessageW(kLaunchMessage);
    const HWND shell = FindWindowW(kShellWindowClass, nullptr);
    if (!shell)
        return false;
    if (!window)
        window = GetForegroundWindow();
    const HMODULE module = OwnModule();
    if (!module)
        return false;

    const std::wstring mutexName = g_osVersion.GetEventNamePrefix() + branding::InstanceId() + kLaunchMutexSuffix;
    const Owned<void, CloseHandle> mutex(CreateMutexW(nullptr, FALSE, mutexName.c_str()));
    if (!mutex)
        return false;
    const DWORD waited = WaitForSingleObject(mutex.get(), kLaunchWaitMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
        return false;
    const Owned<void, ReleaseMutex> release(mutex.get());

    const HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROCRET, ShellHookProc, module, 0);
    if (!hook)
        return false;
    g_share.hook = reinterpret_cast<uintptr_t>(hook);
    CopyToField(g_share.file, file);
    CopyToField(g_share.parameters.text, parameters);
    CopyToField(g_share.folder.text, folder);
    g_share.process = 0;
    g_share.result = 0;
    g_share.wantHandle = process ? 1 : 0;
    SendMessageW(shell, g_share.messageId, 0, 0);
    // Read before the mutex goes: the next launch, from any process, writes over them.
    const bool started = g_share.result != 0;
    if (process)
        *process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(g_share.process));
    UnhookWindowsHookEx(hook);
    g_share.hook = 0;
    return started;
}

BOOL RunNonElevated(HWND window, const wchar_t* file, const wchar_t* parameters, const wchar_t* folder,
                    HANDLE* process) {
    // A text cut to its field would start another program than the one asked for, or the right one wrongly.
    if (!file || !FitsField(file) || !FitsField(parameters) || !FitsField(folder)) {
        TRACE("RunNonElevated: the program, its parameters or its folder do not fit; nothing is started");
        return FALSE;
    }
    TOKEN_ELEVATION_TYPE elevation{};
    if (g_osVersion.IsVistaOrLater() && QueryTokenElevationType(&elevation) &&
        LaunchThroughShell(window, file, parameters, folder, process))
        return TRUE;
    return ShellExecuteProcess(window, nullptr, file, parameters, folder, process);
}

// ---- The smart-card service ----

constexpr wchar_t kSmartCardService[] = L"scardsvr";
constexpr DWORD kRestartPauseMs = 500;
constexpr DWORD kShortestPollMs = 1000;
constexpr DWORD kLongestPollMs = 10000;

int LastError() {
    return static_cast<int>(GetLastError());
}

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD size = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size))
        return true;
    TRACE("QueryServiceStatusEx failed (%d)", LastError());
    return false;
}

// Waits while the service reports that it is starting and makes progress within its wait hint.
void WaitWhileStarting(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD lastCheckPoint = status.dwCheckPoint;
    ULONGLONG lastProgress = GetTickCount64();
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        DWORD pause = status.dwWaitHint / 10;
        pause = pause < kShortestPollMs ? kShortestPollMs : pause > kLongestPollMs ? kLongestPollMs : pause;
        Sleep(pause);
        if (!QueryStatus(service, status))
            return;
        if (status.dwCheckPoint > lastCheckPoint) {
            lastCheckPoint = status.dwCheckPoint;
            lastProgress = GetTickCount64();
        } else if (GetTickCount64() - lastProgress > status.dwWaitHint) {
            return;
        }
    }
}

void StartSmartCardService() {
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        TRACE("OpenSCManager failed (%d)", LastError());
        return;
    }
    const ServiceHandle service(
        OpenServiceW(manager.get(), kSmartCardService,
                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START));
    if (!service) {
        TRACE("OpenService failed (%d)", LastError());
        return;
    }
    if (StartServiceW(service.get(), 0, nullptr)) {
        TRACE("Service start pending...");
    } else if (const int error = LastError(); error != ERROR_SERVICE_DISABLED) {
        TRACE("StartService failed (%d)", error);
        return;
    } else {
        if (!EnableService(service.get()))
            return;
        StartServiceW(service.get(), 0, nullptr);
        Sleep(kRestartPauseMs);
    }

    SERVICE_STATUS_PROCESS status{};
    if (!QueryStatus(service.get(), status))
        return;
    WaitWhileStarting(service.get(), status);
    if (status.dwCurrentState == SERVICE_RUNNING) {
        TRACE("Service started successfully.");
        return;
    }
    TRACE("Service not started.");
    TRACE("  Current State: %d", static_cast<int>(status.dwCurrentState));
    TRACE("  Exit Code: %d", static_cast<int>(status.dwWin32ExitCode));
    TRACE("  Check Point: %d", static_cast<int>(status.dwCheckPoint));
    TRACE("  Wait Hint: %d", static_cast<int>(status.dwWaitHint));
}

} // namespace
} // namespace useal

// No exception may leave into the caller, which has no way to receive it.
extern "C" void ux_StartScardSvc() {
    TRACE_SCOPE("ux_StartScardSvc");
    try {
        useal::StartSmartCardService();
    } catch (...) {
        TRACE_ERROR("ux_StartScardSvc() got an exception.");
    }
}

// The second argument is not used.
extern "C" void ux_RunNoElevated(HWND window, void*, const wchar_t* commandLine) {
    TRACE("ux_RunNoElevated lpszCmdLine = %ls", commandLine ? commandLine : L"(null)");
    try {
        useal::RunNonElevated(window, commandLine, nullptr, nullptr, nullptr);
    } catch (...) {
        TRACE_ERROR("ux_RunNoElevated() got an exception.");
    }
}
