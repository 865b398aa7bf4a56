#include "csp_fixture.h"

#include "simulator/control/control.h"
#include "support/shipped_dll.h"

#include <build_settings.h>

namespace useal::test {

void StartReadyTokens(unsigned tokens) {
    simulator::StopCardService();
    simulator::StartCardService({.tokens = tokens});
    RunReadyTokenProgram();
}

Provider Acquire(const char* container, DWORD flags) {
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextA(&handle, container, kProviderName, PROV_RSA_FULL, flags))
        return Provider();
    return Provider(handle);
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
