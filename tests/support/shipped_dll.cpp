#include "support/shipped_dll.h"

#include "support/process_start.h"

#include <gtest/gtest.h>

#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
constexpr wchar_t kReadyTokenProgram[] = L"pkcs11_ready_token.exe";

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

} // namespace

HMODULE LoadShippedDll() {
    const HMODULE dll = LoadLibraryW(kDllName);
    if (!dll)
        ADD_FAILURE() << "the DLL does not load: " << GetLastError();
    return dll;
}

void RunReadyTokenProgram(unsigned tokens) {
    std::wstring command = L"\"" + OwnFolder() + kReadyTokenProgram + L"\" " + std::to_wstring(tokens);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartProcessRetrying([&] {
        return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process);
    })) << GetLastError();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_EQ(code, 0u) << "the token was not initialised";
}

} // namespace useal::test
