// A host program that loads the DLL, logs in and signs through each of its interfaces, and unloads it again, over and
// over: once the first rounds have settled what the platform keeps for itself, the process holds no more threads and
// no more handles after many rounds than after a few.
#include "borders_support.h"

#include "csp/provider.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <useal_skf.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
constexpr char kContainer[] = "reload";

// The DLL for one round, loaded by name and unloaded at the end of it.
class LoadedDll {
public:
    LoadedDll() : m_dll(LoadLibraryW(kDllName)) { EXPECT_NE(m_dll, nullptr) << GetLastError(); }
    ~LoadedDll() {
        if (m_dll) {
            EXPECT_TRUE(FreeLibrary(m_dll));
        }
    }
    LoadedDll(const LoadedDll&) = delete;
    LoadedDll& operator=(const LoadedDll&) = delete;

    template <class Function>
    Function Get(const char* name) const {
        const auto function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(m_dll, name)));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    const CK_FUNCTION_LIST& P11() const {
        CK_FUNCTION_LIST_PTR list = nullptr;
        EXPECT_EQ(Get<CK_C_GetFunctionList>("C_GetFunctionList")(&list), CKR_OK);
        return *list;
    }

private:
    HMODULE m_dll;
};

#define FROM(dll, name) (dll).Get<decltype(&::name)>(#name)

CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// PKCS#11: a session, the user's login, a signature with the token's RSA key, made in the first round.
void SignThroughPkcs11(const LoadedDll& dll, bool first) {
    const CK_FUNCTION_LIST& p11 = dll.P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(p11.C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    const CK_RV login = p11.C_Login(session, CKU_USER, Utf8(settings::kDefaultUserPin),
                                    static_cast<CK_ULONG>(std::strlen(settings::kDefaultUserPin)));
    EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (first) {
        ASSERT_EQ(GenerateSigningPair(p11, session, &key), CKR_OK);
    } else {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE signer[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_SIGN, &yes, sizeof yes}};
        ASSERT_EQ(p11.C_FindObjectsInit(session, signer, std::size(signer)), CKR_OK);
        CK_ULONG found = 0;
        EXPECT_EQ(p11.C_FindObjects(session, &key, 1, &found), CKR_OK);
        EXPECT_EQ(p11.C_FindObjectsFinal(session), CKR_OK);
        ASSERT_EQ(found, 1u);
    }
    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11.C_SignInit(session, &sign, key), CKR_OK);
    CK_BYTE data[] = "signed in a round", signature[128];
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(p11.C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(p11.C_CloseSession(session), CKR_OK);
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_OK);
}

// GM/T 0016: the device, its application, the user's PIN, and an SM2 signature of the container, made first.
void SignThroughSkf(const LoadedDll& dll, bool first) {
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(FROM(dll, SKF_EnumDev)(TRUE, names, &size), SAR_OK);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(FROM(dll, SKF_ConnectDev)(names, &device), SAR_OK);
    HAPPLICATION application = nullptr;
    ASSERT_EQ(FROM(dll, SKF_OpenApplication)(device, const_cast<char*>("KEYSTRAND-KSPK"), &application), SAR_OK);
    ULONG tries = 0;
    EXPECT_EQ(FROM(dll, SKF_VerifyPIN)(application, USER_TYPE, const_cast<char*>(settings::kDefaultUserPin), &tries),
              SAR_OK);
    HCONTAINER container = nullptr;
    if (first) {
        ASSERT_EQ(FROM(dll, SKF_CreateContainer)(application, const_cast<char*>("reload-skf"), &container), SAR_OK);
        ECCPUBLICKEYBLOB publicKey{};
        ASSERT_EQ(FROM(dll, SKF_GenECCKeyPair)(container, SGD_SM2_1, &publicKey), SAR_OK);
    } else {
        ASSERT_EQ(FROM(dll, SKF_OpenContainer)(application, const_cast<char*>("reload-skf"), &container), SAR_OK);
    }
    BYTE digest[32] = {7};
    ECCSIGNATUREBLOB signature{};
    EXPECT_EQ(FROM(dll, SKF_ECCSignData)(container, digest, sizeof digest, &signature), SAR_OK);
    EXPECT_EQ(FROM(dll, SKF_CloseContainer)(container), SAR_OK);
    EXPECT_EQ(FROM(dll, SKF_CloseApplication)(application), SAR_OK);
    EXPECT_EQ(FROM(dll, SKF_DisConnectDev)(device), SAR_OK);
}

// The provider, called as the platform's host calls it: the PIN, the container, a signature with its pair.
void SignThroughProvider(const LoadedDll& dll, bool first) {
    HCRYPTPROV any = 0;
    ASSERT_TRUE(FROM(dll, CPAcquireContext)(&any, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << std::hex << GetLastError();
    EXPECT_TRUE(FROM(dll, CPSetProvParam)(any, PP_KEYEXCHANGE_PIN,
                                          reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0));
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(
        FROM(dll, CPAcquireContext)(&provider, kContainer, (first ? CRYPT_NEWKEYSET : 0) | CRYPT_SILENT, nullptr))
        << std::hex << GetLastError();
    if (first) {
        HCRYPTKEY pair = 0;
        ASSERT_TRUE(FROM(dll, CPGenKey)(provider, AT_SIGNATURE, 1024 << 16, &pair)) << std::hex << GetLastError();
        EXPECT_TRUE(FROM(dll, CPDestroyKey)(provider, pair));
    }
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(FROM(dll, CPCreateHash)(provider, CALG_SHA1, 0, 0, &hash));
    const BYTE data[] = "signed in a round";
    EXPECT_TRUE(FROM(dll, CPHashData)(provider, hash, data, sizeof data, 0));
    BYTE signature[128];
    DWORD length = sizeof signature;
    EXPECT_TRUE(FROM(dll, CPSignHash)(provider, hash, AT_SIGNATURE, nullptr, 0, signature, &length))
        << std::hex << GetLastError();
    EXPECT_TRUE(FROM(dll, CPDestroyHash)(provider, hash));
    EXPECT_TRUE(FROM(dll, CPReleaseContext)(provider, 0));
    EXPECT_TRUE(FROM(dll, CPReleaseContext)(any, 0));
}

// The threads once the ones that are on their way out have gone: the fewest seen over a second.
size_t SettledThreadCount() {
    size_t fewest = ThreadCount();
    for (int i = 0; i < 10; ++i) {
        Sleep(100);
        fewest = std::min(fewest, ThreadCount());
    }
    return fewest;
}

void Round(bool first) {
    const LoadedDll dll;
    SignThroughPkcs11(dll, first);
    SignThroughSkf(dll, first);
    SignThroughProvider(dll, first);
}

TEST(Reload, LoadingUsingAndUnloadingLeavesNoThreadOrHandle) {
    StartReadyToken();
    ASSERT_EQ(GetModuleHandleW(kDllName), nullptr);
    constexpr unsigned kWarmUp = 3;
    for (unsigned round = 0; round < kWarmUp && !HasFailure(); ++round)
        Round(round == 0);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(GetModuleHandleW(kDllName), nullptr) << "the DLL stayed loaded";
    const size_t threads = SettledThreadCount();
    const DWORD handles = HandleCount();

    const unsigned rounds = BorderRounds(6);
    for (unsigned round = 0; round < rounds && !HasFailure(); ++round)
        Round(false);
    EXPECT_EQ(GetModuleHandleW(kDllName), nullptr) << "the DLL stayed loaded";
    const size_t threadsAfter = SettledThreadCount();
    const DWORD handlesAfter = HandleCount();
    std::printf("%u rounds: threads %zu -> %zu, handles %lu -> %lu; threads by where they started:%s\n", rounds,
                threads, threadsAfter, handles, handlesAfter, ThreadOrigins().c_str());
    RecordProperty("handles", std::to_string(handles) + " -> " + std::to_string(handlesAfter));
    EXPECT_LE(threadsAfter, threads) << "threads by where they started:" << ThreadOrigins();
    EXPECT_LE(handlesAfter, handles);
}

// Who unloads the DLL in a round in which a host thread other than the loading one signs through each interface.
enum class Unloader { LoadingThread, SigningThread };

// An event of the platform's own: the host's threads here keep clear of the test program's thread runtime, whose
// locks make handles of their own at their first contention.
class Signal {
public:
    Signal() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { EXPECT_NE(m_event, nullptr) << GetLastError(); }
    ~Signal() { CloseHandle(m_event); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void Set() { SetEvent(m_event); }
    void Wait() const { WaitForSingleObject(m_event, INFINITE); }

private:
    HANDLE m_event;
};

// The thread that does not unload is still alive when the DLL goes, and so is never detached from it: what the
// DLL's runtime keeps for that thread has to be given back all the same.
void SignOnAnotherThread(Unloader unloader) {
    struct Round {
        Unloader unloader;
        std::optional<LoadedDll> dll;
        Signal used;
        Signal unloaded;
    } round{.unloader = unloader, .dll = std::nullopt, .used = {}, .unloaded = {}};
    round.dll.emplace();
    const auto sign = [](void* context) -> DWORD {
        Round& round = *static_cast<Round*>(context);
        SignThroughPkcs11(*round.dll, false);
        SignThroughSkf(*round.dll, false);
        SignThroughProvider(*round.dll, false);
        if (round.unloader == Unloader::SigningThread)
            round.dll.reset();
        round.used.Set();
        round.unloaded.Wait();
        return 0;
    };
    const HANDLE signer = CreateThread(nullptr, 0, sign, &round, 0, nullptr);
    ASSERT_NE(signer, nullptr) << GetLastError();
    round.used.Wait();
    if (unloader == Unloader::LoadingThread)
        round.dll.reset();
    round.unloaded.Set();
    WaitForSingleObject(signer, INFINITE);
    CloseHandle(signer);
}

// The DLL unloaded while the process holds the device: the thread that holds it ends during the unload.
void UnloadHoldingTheDevice() {
    const LoadedDll dll;
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(FROM(dll, SKF_EnumDev)(TRUE, names, &size), SAR_OK);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(FROM(dll, SKF_ConnectDev)(names, &device), SAR_OK);
    ASSERT_EQ(FROM(dll, SKF_LockDev)(device, 0), SAR_OK);
    BYTE random[16] = {};
    EXPECT_EQ(FROM(dll, SKF_GenRandom)(device, random, sizeof random), SAR_OK);
}

void OtherThreadsRound() {
    SignOnAnotherThread(Unloader::LoadingThread);
    SignOnAnotherThread(Unloader::SigningThread);
    UnloadHoldingTheDevice();
}

TEST(Reload, ThreadsOtherThanTheLoadingOneAndAHeldDeviceLeaveNoHandle) {
    // The test bed's stand-in for the platform's smart-card library has a thread runtime of its own, which would
    // lose its record of the thread that held the device if it were unloaded with the DLL: it is kept loaded, so
    // that what is counted is the DLL's.
    ASSERT_NE(LoadLibraryW(L"winscard.dll"), nullptr) << GetLastError();
    StartReadyToken();
    Round(true);
    OtherThreadsRound();
    ASSERT_FALSE(HasFailure());
    const DWORD handles = HandleCount();
    const unsigned rounds = BorderRounds(3);
    for (unsigned round = 0; round < rounds && !HasFailure(); ++round)
        OtherThreadsRound();
    EXPECT_EQ(GetModuleHandleW(kDllName), nullptr) << "the DLL stayed loaded";
    const DWORD handlesAfter = HandleCount();
    std::printf("%u rounds on other threads: handles %lu -> %lu\n", rounds, handles, handlesAfter);
    EXPECT_LE(handlesAfter, handles);
}

} // namespace
} // namespace useal::test
