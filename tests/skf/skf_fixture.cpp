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
    CK_FUNCTION_LIST* p11 = nullptr;
    if (const auto getList = Lookup<CK_C_GetFunctionList>(dll, "C_GetFunctionList"); getList && getList(&p11) == CKR_OK)
        functions.p11 = p11;
    AUX_FUNCTION_LIST* aux = nullptr;
    if (const auto getAux = Lookup<CK_E_GetAuxFunctionList>(dll, "E_GetAuxFunctionList");
        getAux && getAux(&aux) == CKR_OK)
        functions.aux = aux;
    if (!functions.p11 || !functions.aux)
        ADD_FAILURE() << "the DLL gives no PKCS#11 function list or no extension list";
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

CK_SLOT_ID TokenSlot() {
    const CK_FUNCTION_LIST& p11 = *Skf().p11;
    const CK_RV initialised = p11.C_Initialize(nullptr);
    EXPECT_TRUE(initialised == CKR_OK || initialised == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(p11.C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    return slot;
}

} // namespace useal::test
