/*
 * Restarts the simulated card service with fresh tokens, opens provider contexts on them and logs
 * the user in. ContainerTest::SetUp chains these steps: tokens first, then a login through a
 * context without container, then the container that the test works in. Pkcs11Login reaches the
 * same tokens by the other way, the PKCS#11 function list of the DLL.
 */
#include "csp_fixture.h"

#include "simulator/control/control.h"
#include "support/shipped_dll.h"

#include <build_settings.h>

namespace useal::test {

void StartReadyTokens(unsigned tokens) {
    // A service left running by an earlier test has to go first, so that the token count is the
    // one asked for here.
    simulator::StopCardService();
    simulator::StartCardService({.tokens = tokens});
    RunReadyTokenProgram(tokens);
}

Provider Acquire(const char* container, DWORD flags) {
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextA(&handle, container, kProviderName, PROV_RSA_FULL, flags))
        return Provider();
    return Provider(handle);
}

bool DeleteContainer(const char* container, DWORD flags) {
    HCRYPTPROV handle = 0;
    return CryptAcquireContextA(&handle, container, kProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET | flags) != FALSE;
}

Provider SoftwareProvider() {
    HCRYPTPROV handle = 0;
    EXPECT_TRUE(CryptAcquireContextA(&handle, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << GetLastError();
    return Provider(handle);
}

void LogIn(HCRYPTPROV provider) {
    ASSERT_TRUE(
        CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0))
        << std::hex << GetLastError();
}

Pkcs11Login::Pkcs11Login() {
    // The ASSERT macros return from the function they stand in, which a constructor does not
    // allow; hence the separate void method.
    LogInEveryToken();
}

void Pkcs11Login::LogInEveryToken() {
    using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    const auto getList = ShippedExport<GetFunctionList>(LoadShippedDll(), "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_TRUE(getList && getList(&list) == CKR_OK);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    // Set only once C_Initialize has succeeded, so the destructor finalizes even when a later
    // assertion ends the method early.
    m_p11 = list;
    CK_SLOT_ID slots[8];
    // Goes in as the capacity of `slots` and comes back as the number of slots found; more than 8
    // would fail the call.
    CK_ULONG count = 8;
    ASSERT_EQ(list->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(list->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        // The length leaves out the terminating zero that sizeof counts.
        const CK_RV login = list->C_Login(
            session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(settings::kDefaultUserPin)),
            sizeof settings::kDefaultUserPin - 1);
        ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
    }
}

Pkcs11Login::~Pkcs11Login() {
    if (m_p11)
        m_p11->C_Finalize(nullptr);
}

void ContainerTest::SetUp() {
    StartReadyTokens();
    // The login state is the token's, shared by every context of the process: a context without container logs
    // the user in, and the new container's creation then passes the login gate without a prompt.
    const Provider any = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(any) << std::hex << GetLastError();
    LogIn(any);
    m_provider = Acquire(kContainer, CRYPT_NEWKEYSET | CRYPT_SILENT);
    ASSERT_TRUE(m_provider) << std::hex << GetLastError();
}

} // namespace useal::test
