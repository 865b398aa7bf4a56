// A host that loads the DLL, uses it and unloads it, again and again, keeps its thread-local slots: the process has a
// fixed number of them, and a module that takes one at every load and never gives it back would, after some hundreds
// of loads, leave the host and the next load of the module itself without any. The platform's CryptoAPI unloads a
// provider when its last context is released, so a service that acquires contexts in a loop reloads the DLL too.
#include "foundation/cryptoki.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>
#include <useal_skf.h>
#include <windows.h>

#include <wincrypt.h>

#include <vector>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
constexpr char kProviderName[] = "Keystrand uSeal6200MQ CSP For PX";
constexpr int kCycles = 4;

// Every slot that the process can still take, held until it goes.
class AllFreeSlots {
public:
    AllFreeSlots() {
        for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc())
            m_taken.push_back(slot);
    }
    ~AllFreeSlots() {
        for (const DWORD slot : m_taken)
            TlsFree(slot);
    }
    AllFreeSlots(const AllFreeSlots&) = delete;
    AllFreeSlots& operator=(const AllFreeSlots&) = delete;

    size_t Count() const { return m_taken.size(); }
    // Gives back the last `count` slots, for another to take.
    void Leave(size_t count) {
        for (; count > 0 && !m_taken.empty(); --count) {
            TlsFree(m_taken.back());
            m_taken.pop_back();
        }
    }

private:
    std::vector<DWORD> m_taken;
};

// The slots the process can still take.
size_t FreeTlsSlots() {
    return AllFreeSlots().Count();
}

template <class Function>
Function Export(HMODULE dll, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// Loads the DLL, reaches the core through the PKCS#11 and the SKF exports, unloads it; then has the platform load
// and unload it as a provider for a verify context.
void LoadUseAndUnload() {
    const HMODULE dll = LoadLibraryW(kDllName);
    ASSERT_NE(dll, nullptr) << GetLastError();
    const auto getFunctionList = Export<CK_C_GetFunctionList>(dll, "C_GetFunctionList");
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(getFunctionList(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_ULONG slots = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
    EXPECT_EQ(slots, 1u);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);

    const auto enumDev = Export<decltype(&SKF_EnumDev)>(dll, "SKF_EnumDev");
    ASSERT_NE(enumDev, nullptr);
    ULONG size = 0;
    EXPECT_EQ(enumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_GT(size, 2u);
    ASSERT_TRUE(FreeLibrary(dll));
    ASSERT_EQ(GetModuleHandleW(kDllName), nullptr) << "the host's own load was the only one";

    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    EXPECT_NE(GetModuleHandleW(kDllName), nullptr);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(GetModuleHandleW(kDllName), nullptr) << "the platform keeps the provider loaded";
}

// The test bed's stand-ins for the platform's smart-card and terminal-session libraries, built with the same runtime
// as the DLL, would be loaded and unloaded with it and lose their runtime's slot each time. They are kept loaded, so
// that what is counted is the DLL's.
void KeepTheStandInsLoaded() {
    for (const wchar_t* name : {L"winscard.dll", L"wtsapi32.dll"})
        ASSERT_NE(LoadLibraryW(name), nullptr) << GetLastError();
}

TEST(ReloadTls, LoadingUsingAndUnloadingTheDllLosesNoThreadLocalSlot) {
    KeepTheStandInsLoaded();
    simulator::StartCardService({.tokens = 1});
    // The first cycle may leave what stays for the process's life: the system libraries that the DLL brought in.
    LoadUseAndUnload();
    if (HasFatalFailure())
        return;
    const size_t before = FreeTlsSlots();
    for (int cycle = 0; cycle < kCycles && !HasFatalFailure(); ++cycle)
        LoadUseAndUnload();
    EXPECT_EQ(FreeTlsSlots(), before) << "after " << kCycles << " cycles";
}

// A host left with only a few slots: the DLL refuses to load while it cannot have all that it needs, and loads once it
// can. Either way the host goes on, and has every slot back after the DLL has gone.
TEST(ReloadTls, AHostShortOfSlotsGoesOnAndGetsThemAllBack) {
    KeepTheStandInsLoaded();
    simulator::StartCardService({.tokens = 1});
    LoadUseAndUnload();
    if (HasFatalFailure())
        return;
    const size_t before = FreeTlsSlots();
    for (size_t spare = 1; spare <= 6; ++spare) {
        {
            AllFreeSlots held;
            held.Leave(spare);
            const HMODULE dll = LoadLibraryW(kDllName);
            if (dll)
                FreeLibrary(dll);
        }
        EXPECT_EQ(FreeTlsSlots(), before) << "with " << spare << " slots to spare";
    }
    LoadUseAndUnload();
}

} // namespace
} // namespace useal::test
