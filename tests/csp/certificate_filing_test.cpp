// Where a written certificate stands in its container as the card keeps it: the token is pulled and plugged back, so
// that the container is read from the card again and not from the module's memory.
#include "csp_fixture.h"
#include "keys_support.h"
#include "simulator/control/control.h"
#include "support/skf_enrolment.h"
#include "tests/ui/modal_dialog.h"

#include "csp/provider.h"

#include <openssl/evp.h>

namespace useal::test {
namespace {

namespace sim = simulator;

Bytes ReadCertificate(HCRYPTPROV provider, DWORD keySpec) {
    Key pair;
    if (!CryptGetUserKey(provider, keySpec, pair.out()))
        return {};
    DWORD length = 0;
    if (!CryptGetKeyParam(pair, KP_CERTIFICATE, nullptr, &length, 0))
        return {};
    Bytes value(length);
    if (!CryptGetKeyParam(pair, KP_CERTIFICATE, value.data(), &length, 0))
        return {};
    value.resize(length);
    return value;
}

// A certificate from a test authority for the container's exchange key, as the token's PKCS#11 view shows it.
Bytes CertificateForExchangeKey() {
    const TokenView token;
    const std::vector<CK_OBJECT_HANDLE> keys = token.FindById(CKO_PUBLIC_KEY, "csp-test1");
    EXPECT_EQ(keys.size(), 1u);
    if (keys.size() != 1)
        return {};
    const Bytes modulus = token.Value(keys[0], CKA_MODULUS).value_or(Bytes{});
    const Bytes exponent = token.Value(keys[0], CKA_PUBLIC_EXPONENT).value_or(Bytes{});
    RSAPUBLICKEYBLOB blob{};
    if (modulus.empty() || modulus.size() > sizeof blob.Modulus || exponent.size() > sizeof blob.PublicExponent)
        return {};
    blob.BitLen = static_cast<ULONG>(modulus.size() * 8);
    std::ranges::copy(modulus, std::end(blob.Modulus) - modulus.size());
    std::ranges::copy(exponent, std::end(blob.PublicExponent) - exponent.size());
    const OwnedPkey key = RsaKeyOf(blob);
    return key ? TestAuthority(TestAuthority::Kind::Rsa).Issue(*key, "Exchange") : Bytes{};
}

// A certificate for a key that the container does not hold is filed by the token's store in the exchange place;
// written for the signature pair, it must stand in the signature place on the card, and leave the exchange
// certificate where it was.
TEST_F(ContainerTest, ACertificateStandsInItsPairsPlaceOnTheCard) {
    Bytes exchangeCertificate;
    {
        Key exchange;
        ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 0, exchange.out())) << std::hex << GetLastError();
        exchangeCertificate = CertificateForExchangeKey();
        ASSERT_FALSE(exchangeCertificate.empty());
        // The view's last session logged the token out as it closed.
        LogIn(m_provider);
        ASSERT_TRUE(CryptSetKeyParam(exchange, KP_CERTIFICATE, exchangeCertificate.data(), 0))
            << std::hex << GetLastError();
    }

    // The container has no signature pair: the platform gives no handle for it, so the pair handle goes to the
    // provider's export itself.
    const OwnedPkey other(EVP_RSA_gen(1024));
    const Bytes otherCertificate = TestAuthority(TestAuthority::Kind::Rsa).Issue(*other, "Other");
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    const auto setKeyParam = Export<decltype(&CPSetKeyParam)>("CPSetKeyParam");
    HCRYPTPROV direct = 0;
    ASSERT_TRUE(acquire(&direct, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    EXPECT_TRUE(setKeyParam(direct, kSignaturePairHandle, KP_CERTIFICATE, otherCertificate.data(), 0))
        << std::hex << GetLastError();
    EXPECT_TRUE(release(direct, 0));
    EXPECT_EQ(ReadCertificate(m_provider, AT_KEYEXCHANGE), exchangeCertificate);
    m_provider.Reset();

    sim::Pull(0);
    ASSERT_TRUE(WaitUntil([] { return !Acquire(kContainer, CRYPT_SILENT); }));
    sim::Plug(0);
    Provider again;
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(again = Acquire(kContainer, CRYPT_SILENT)); }));
    EXPECT_EQ(ReadCertificate(again, AT_KEYEXCHANGE), exchangeCertificate);
    // The signature place names the other certificate.
    HCRYPTPROV readBack = 0;
    ASSERT_TRUE(acquire(&readBack, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    const auto getKeyParam = Export<decltype(&CPGetKeyParam)>("CPGetKeyParam");
    DWORD length = 0;
    EXPECT_TRUE(getKeyParam(readBack, kSignaturePairHandle, KP_CERTIFICATE, nullptr, &length, 0))
        << std::hex << GetLastError();
    EXPECT_EQ(length, otherCertificate.size());
    EXPECT_TRUE(release(readBack, 0));
}

} // namespace
} // namespace useal::test
