// What the card keeps of a container after its certificates and pairs are replaced: the token is pulled and plugged
// back, so that the container is read from the card again and not from the module's memory; and the replacement of a
// certificate on a token that has no room for two.
#include "csp_fixture.h"
#include "foundation/trace_file.h"
#include "keys_support.h"
#include "simulator/control/control.h"
#include "support/skf_enrolment.h"
#include "tests/ui/modal_dialog.h"

#include "csp/provider.h"

#include <openssl/evp.h>

#include <algorithm>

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

// Fills the token's public store with data objects, through a session of the DLL's own PKCS#11 interface, until no
// object of 512 bytes fits (for want of room or of a directory entry): too little for a second certificate, enough
// for the container's table to be written again. False when no session could be had.
bool FillPublicStore() {
    const auto getList = ShippedExport<CK_C_GetFunctionList>(LoadShippedDll(), "C_GetFunctionList");
    CK_FUNCTION_LIST* list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list)
        return false;
    // The list is packed: its fields are copied before they are called.
    const CK_C_Initialize initialize = list->C_Initialize;
    const CK_C_Finalize finalize = list->C_Finalize;
    const CK_C_GetSlotList getSlots = list->C_GetSlotList;
    const CK_C_OpenSession open = list->C_OpenSession;
    const CK_C_CreateObject create = list->C_CreateObject;
    if (initialize(nullptr) != CKR_OK)
        return false;
    bool filled = false;
    CK_SLOT_ID slots[8] = {};
    CK_ULONG count = std::size(slots);
    CK_SESSION_HANDLE session = 0;
    if (getSlots(CK_TRUE, slots, &count) == CKR_OK && count != 0 &&
        open(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        Bytes value(4000, 0x5A);
        for (size_t size = value.size(); size >= 512;) {
            CK_ATTRIBUTE entries[] = {{CKA_CLASS, &data, sizeof data},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &no, sizeof no},
                                      {CKA_VALUE, value.data(), static_cast<CK_ULONG>(size)}};
            CK_OBJECT_HANDLE made = 0;
            if (create(session, entries, std::size(entries), &made) != CKR_OK)
                size /= 2;
        }
        filled = true;
    }
    finalize(nullptr);
    return filled;
}

// A certificate for a new key of its own, from a test authority.
Bytes CertificateForNewKey(const char* subject) {
    const OwnedPkey key(EVP_RSA_gen(1024));
    return TestAuthority(TestAuthority::Kind::Rsa).Issue(*key, subject);
}

// Where the token has no room for a second certificate, the old one makes room for its successor.
TEST_F(ContainerTest, OnAFullTokenTheOldCertificateMakesRoomForTheNewOne) {
    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 0, exchange.out())) << std::hex << GetLastError();
    const Bytes old = CertificateForNewKey("Old");
    ASSERT_TRUE(CryptSetKeyParam(exchange, KP_CERTIFICATE, old.data(), 0)) << std::hex << GetLastError();
    ASSERT_TRUE(FillPublicStore());
    const Bytes renewed = CertificateForNewKey("New");
    ASSERT_EQ(renewed.size(), old.size());
    // The fill's session logged the token out as it closed.
    LogIn(m_provider);

    const TraceTail trace;
    ASSERT_TRUE(CryptSetKeyParam(exchange, KP_CERTIFICATE, renewed.data(), 0)) << std::hex << GetLastError();
    EXPECT_TRUE(trace.Contains("No room for two certificates, the old one goes first."));
    EXPECT_EQ(ReadCertificate(m_provider, AT_KEYEXCHANGE), renewed);
    EXPECT_EQ(TokenView().FindById(CKO_CERTIFICATE, "csp-test1").size(), 1u);
}

// A pair's public key as the provider exports it; empty when it has none.
Bytes PublicBlob(HCRYPTPROV provider, DWORD keySpec) {
    Key pair;
    if (!CryptGetUserKey(provider, keySpec, pair.out()))
        return {};
    DWORD length = 0;
    if (!CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, nullptr, &length))
        return {};
    Bytes blob(length);
    if (!CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, blob.data(), &length))
        return {};
    blob.resize(length);
    return blob;
}

// A replaced pair is the one that the card's container names, and the pair of the other kind stays named there.
TEST_F(ContainerTest, TheCardsContainerNamesTheReplacingPair) {
    for (const auto& [algid, keySpec] : {std::pair<ALG_ID, DWORD>{AT_KEYEXCHANGE, AT_KEYEXCHANGE},
                                         std::pair<ALG_ID, DWORD>{AT_SIGNATURE, AT_SIGNATURE},
                                         std::pair<ALG_ID, DWORD>{kCalgSm2Signature, AT_SIGNATURE}}) {
        Key pair;
        ASSERT_TRUE(CryptGenKey(m_provider, algid, 0, pair.out())) << std::hex << algid << " " << GetLastError();
    }
    const Bytes exchange = PublicBlob(m_provider, AT_KEYEXCHANGE);
    const Bytes signature = PublicBlob(m_provider, AT_SIGNATURE);
    ASSERT_FALSE(exchange.empty());
    ASSERT_FALSE(signature.empty());
    m_provider.Reset();

    sim::Pull(0);
    ASSERT_TRUE(WaitUntil([] { return !Acquire(kContainer, CRYPT_SILENT); }));
    sim::Plug(0);
    Provider again;
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(again = Acquire(kContainer, CRYPT_SILENT)); }));
    EXPECT_EQ(PublicBlob(again, AT_KEYEXCHANGE), exchange);
    EXPECT_EQ(PublicBlob(again, AT_SIGNATURE), signature);
    // The replaced signature pair is gone from the card.
    EXPECT_EQ(TokenView().FindById(CKO_PUBLIC_KEY, "csp-test2").size(), 1u);
}

} // namespace
} // namespace useal::test
