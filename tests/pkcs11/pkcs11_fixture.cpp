#include "pkcs11_fixture.h"

#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
constexpr wchar_t kReadyTokenProgram[] = L"pkcs11_ready_token.exe";

Cryptoki Load() {
    Cryptoki functions;
    const HMODULE dll = LoadLibraryW(kDllName);
    if (!dll) {
        ADD_FAILURE() << "the DLL does not load: " << GetLastError();
        return functions;
    }
#define USEAL_P11_LOOKUP(name)                                                                                         \
    functions.name = reinterpret_cast<CK_##name>(reinterpret_cast<void*>(GetProcAddress(dll, #name)));                 \
    if (!functions.name)                                                                                               \
        ADD_FAILURE() << "the DLL does not export " #name;
    USEAL_P11_EXPORTS(USEAL_P11_LOOKUP)
#undef USEAL_P11_LOOKUP
    return functions;
}

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

} // namespace

const Cryptoki& P11() {
    static const Cryptoki functions = Load();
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

CK_SLOT_ID TokenSlot() {
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(P11().C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    return slot;
}

void ReadyTokenTest::SetUp() {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    m_slot = TokenSlot();
}

void ReadyTokenTest::TearDown() {
    P11().C_Finalize(nullptr);
}

SessionOn::SessionOn(CK_SLOT_ID slot, CK_FLAGS flags)
    : m_opened(P11().C_OpenSession(slot, flags, nullptr, nullptr, &m_handle)) {}

SessionOn::~SessionOn() {
    if (m_opened == CKR_OK)
        P11().C_CloseSession(m_handle);
}

} // namespace useal::test
