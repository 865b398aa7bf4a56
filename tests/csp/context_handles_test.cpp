// The handles that acquiring gives out: a failed acquire uses up its handle and leaves no context under it, whatever
// the caller's pointer was, and so does a deletion, whose handle the host never gives back. The exports are called by
// name: the platform's Crypt* functions keep the handles they did not give out from the provider.
#include "csp_fixture.h"
#include "simulator/control/control.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <build_settings.h>

namespace useal::test {
namespace {

TEST(ContextHandles, FailedAcquiresAndDeletionsLeaveNoContext) {
    StartReadyTokens();
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    const auto setParam = Export<decltype(&CPSetProvParam)>("CPSetProvParam");
    HCRYPTPROV any = 0;
    ASSERT_TRUE(acquire(&any, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << std::hex << GetLastError();
    ASSERT_TRUE(setParam(any, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0));
    HCRYPTPROV made = 0;
    ASSERT_TRUE(acquire(&made, "doomed", CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr)) << std::hex << GetLastError();

    // Each of these takes the next handle.
    EXPECT_CSP_ERROR(acquire(nullptr, nullptr, CRYPT_VERIFYCONTEXT, nullptr), ERROR_INVALID_PARAMETER);
    HCRYPTPROV refused = 0;
    EXPECT_CSP_ERROR(acquire(&refused, "doomed", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, nullptr), NTE_BAD_FLAGS);
    EXPECT_EQ(refused, 0xFFFFFFFFu);
    HCRYPTPROV missing = 0;
    EXPECT_CSP_ERROR(acquire(&missing, "missing", CRYPT_SILENT, nullptr), NTE_BAD_KEYSET);
    EXPECT_EQ(missing, 0xFFFFFFFFu);
    HCRYPTPROV deleted = 0;
    ASSERT_TRUE(acquire(&deleted, "doomed", CRYPT_DELETEKEYSET | CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    EXPECT_EQ(deleted, made + 4);

    for (HCRYPTPROV gone = made + 1; gone <= deleted; ++gone) {
        SCOPED_TRACE(gone);
        EXPECT_CSP_ERROR(release(gone, 0), NTE_BAD_UID);
    }
    EXPECT_TRUE(release(made, 0));
    EXPECT_TRUE(release(any, 0));
}

// A context that the process's lack of readers left without a slot has no token to give a PIN to, nor to log out.
TEST(ContextHandles, PinParametersOfAContextWithoutSlotTouchNoSlot) {
    simulator::StopCardService();
    simulator::StartCardService({.tokens = 0});
    const Provider alone = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(alone) << std::hex << GetLastError();
    for (const DWORD param : {static_cast<DWORD>(PP_KEYEXCHANGE_PIN), static_cast<DWORD>(PP_SIGNATURE_PIN)}) {
        EXPECT_CSP_ERROR(CryptSetProvParam(alone, param, reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0),
                         NTE_BAD_UID);
        EXPECT_CSP_ERROR(CryptSetProvParam(alone, param, nullptr, 0), NTE_BAD_UID);
    }
}

} // namespace
} // namespace useal::test
