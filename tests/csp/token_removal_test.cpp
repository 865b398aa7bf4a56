// A context whose token leaves: the token's objects go with it, and the context must not go on using its container
// object, which no longer exists, until the token is back and the container has been found again.
#include "csp_fixture.h"
#include "simulator/control/control.h"
#include "tests/ui/modal_dialog.h"

namespace useal::test {
namespace {

namespace sim = simulator;

TEST_F(ContainerTest, AContextKeepsNoContainerWhileItsTokenIsOut) {
    sim::Pull(0);
    // The module has seen the removal once no context can be bound to the container.
    ASSERT_TRUE(WaitUntil([] { return !Acquire(kContainer, CRYPT_SILENT); }));
    HCRYPTKEY key = 0;
    EXPECT_CSP_ERROR(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, &key), NTE_FAIL);

    sim::Plug(0);
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(Acquire(kContainer, CRYPT_SILENT)); }));
    // Found again: the new container holds no key pair yet.
    EXPECT_CSP_ERROR(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, &key), NTE_BAD_KEYSET);
}

} // namespace
} // namespace useal::test
