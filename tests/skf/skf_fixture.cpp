#include "skf_fixture.h"

#include "simulator/control/control.h"

#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
constexpr wchar_t kReadyTokenProgram[] = L"pkcs11_ready_token.exe";

template <class Function>
Function Lookup(HMODULE dll, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

SkfFunctions Load() {
    SkfFunctions functions;
    const HMODULE dll = LoadLibraryW(kDllName);
    if (!dll) {
        ADD_FAILURE() << "the DLL does not load: " << GetLastError();
        return functions;
    }
#define USEAL_SKF_LOOKUP(name) functions.name = {#name, Lookup<decltype(&::name)>(dll, #name)};
    USEAL_SKF_EXPORTS(USEAL_SKF_LOOKUP)
#undef USEAL_SKF_LOOKUP
    functions.C_Initialize = Lookup<CK_C_Initialize>(dll, "C_Initialize");
    functions.C_Finalize = Lookup<CK_C_Finalize>(dll, "C_Finalize");
    functions.C_OpenSession = Lookup<CK_C_OpenSession>(dll, "C_OpenSession");
    functions.C_CloseAllSessions = Lookup<CK_C_CloseAllSessions>(dll, "C_CloseAllSessions");
    return functions;
}

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

} // namespace

const SkfFunctions& Skf() {
    static const SkfFunctions functions = Load();
    return functions;
}

void StartReadyToken() {
    simulator::StartCardService({.tokens = 1});
    std::wstring command = L"\"" + OwnFolder() + kReadyTokenProgram + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_EQ(code, 0u) << "the token was not initialised";
}

std::vector<std::string> SplitNameList(const std::string& list) {
    std::vector<std::string> names;
    EXPECT_TRUE(list.size() >= 1 && list.back() == '\0') << "the list does not end in a zero";
    if (list.size() >= 2) {
        EXPECT_EQ(list[list.size() - 2], '\0') << "the last name is not closed";
    }
    size_t at = 0;
    while (at < list.size() && list[at] != '\0') {
        const size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::vector<std::string> DeviceNames() {
    ULONG size = 0;
    EXPECT_EQ(Skf().SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::string list(size, '\x7F');
    EXPECT_EQ(Skf().SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    list.resize(size);
    return SplitNameList(list);
}

DEVHANDLE ConnectFirstDevice() {
    const std::vector<std::string> names = DeviceNames();
    if (names.empty()) {
        ADD_FAILURE() << "no device is present";
        return nullptr;
    }
    DEVHANDLE device = nullptr;
    EXPECT_EQ(Skf().SKF_ConnectDev(Text(names.front()), &device), SAR_OK);
    return device;
}

} // namespace useal::test
