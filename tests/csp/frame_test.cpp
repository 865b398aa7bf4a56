// The frame that every provider export shares: its answers for unknown handles, the error slot that SetLastError
// reports after a success, and the two exports without a handler. The exports are called by name here, since the
// platform's Crypt* functions refuse a handle that they did not give out before the provider sees it.
#include "csp_fixture.h"
#include "foundation/trace_file.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <array>

namespace useal::test {
namespace {

constexpr HCRYPTPROV kUnknownProvider = 0x7777;

TEST(ProviderFrame, UnknownHandlesAnswerBadUid) {
    StartReadyTokens();
    HCRYPTKEY key = 0;
    DWORD length = 4;
    BYTE data[4] = {};
    EXPECT_CSP_ERROR(Export<decltype(&CPReleaseContext)>("CPReleaseContext")(kUnknownProvider, 0), NTE_BAD_UID);
    EXPECT_CSP_ERROR(Export<decltype(&CPReleaseContext)>("CPReleaseContext")(0, 0), NTE_BAD_UID);
    EXPECT_CSP_ERROR(Export<decltype(&CPGetUserKey)>("CPGetUserKey")(kUnknownProvider, AT_KEYEXCHANGE, &key),
                     NTE_BAD_UID);
    EXPECT_CSP_ERROR(Export<decltype(&CPGetProvParam)>("CPGetProvParam")(kUnknownProvider, PP_NAME, data, &length, 0),
                     NTE_BAD_UID);
    EXPECT_CSP_ERROR(Export<decltype(&CPGenRandom)>("CPGenRandom")(kUnknownProvider, 4, data), NTE_BAD_UID);
    EXPECT_CSP_ERROR(Export<decltype(&CPDestroyHash)>("CPDestroyHash")(kUnknownProvider, 1), NTE_BAD_UID);
}

TEST(ProviderFrame, HashSessionKeyIsNotImplemented) {
    EXPECT_CSP_ERROR(Export<decltype(&CPHashSessionKey)>("CPHashSessionKey")(1, 2, 3, 0), E_NOTIMPL);
}

TEST(ProviderFrame, RandomBytesAndTheErrorSlotAfterSuccess) {
    StartReadyTokens();
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto genRandom = Export<decltype(&CPGenRandom)>("CPGenRandom");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    HCRYPTPROV handle = 0;
    ASSERT_TRUE(acquire(&handle, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << std::hex << GetLastError();

    EXPECT_CSP_ERROR(genRandom(handle, 8, nullptr), ERROR_INVALID_PARAMETER);
    // Nothing clears the slot: a success reports the thread's last failure.
    std::array<BYTE, 32> first{}, second{};
    ASSERT_TRUE(genRandom(handle, 32, first.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(genRandom(handle, 32, second.data()));
    EXPECT_NE(first, second);
    std::array<BYTE, 4> untouched{1, 2, 3, 4};
    EXPECT_TRUE(genRandom(handle, 0, untouched.data()));
    EXPECT_EQ(untouched, (std::array<BYTE, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(release(handle, 0));
}

TEST(ProviderFrame, AFailureLineCarriesTheCodeAndItsText) {
    TraceTail trace;
    EXPECT_CSP_ERROR(Export<decltype(&CPHashSessionKey)>("CPHashSessionKey")(1, 2, 3, 0), E_NOTIMPL);
    EXPECT_TRUE(trace.Contains("CPHashSessionKey() failed: [0x80004001] "));
}

TEST(ProviderFrame, ThePlatformLoadsTheRegisteredProvider) {
    StartReadyTokens();
    const Provider provider = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(provider) << std::hex << GetLastError();
    BYTE random[16] = {};
    EXPECT_TRUE(CryptGenRandom(provider, sizeof random, random)) << std::hex << GetLastError();
}

} // namespace
} // namespace useal::test
