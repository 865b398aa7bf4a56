// A key pair's certificate through the provider: written with KP_CERTIFICATE, read back, replaced, refused when it is
// self-signed or damaged, and found in the store of the token's key-exchange certificates. The certificates come from
// a small OpenSSL authority for the public keys that the token's own PKCS#11 view shows.
#include "csp_fixture.h"
#include "foundation/trace_file.h"
#include "keys_support.h"
#include "support/skf_enrolment.h"

#include "csp/provider.h"
#include "foundation/owned.h"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

// The public key of the container's pair, as OpenSSL takes it.
OwnedPkey PairPublicKey(const char* id) {
    // The view lives only in this function. Its sessions are closed on return, so a caller that
    // goes on with the provider has to log in again afterwards.
    const TokenView token;
    EXPECT_TRUE(token);
    const std::vector<CK_OBJECT_HANDLE> keys = token.FindById(CKO_PUBLIC_KEY, id);
    EXPECT_EQ(keys.size(), 1u) << id;
    // EXPECT_EQ records a failure but does not return, so a missing or doubled key has to be
    // stopped here, before keys[0] is read.
    if (keys.size() != 1)
        return nullptr;
    const Bytes modulus = token.Value(keys[0], CKA_MODULUS).value_or(Bytes{});
    const Bytes exponent = token.Value(keys[0], CKA_PUBLIC_EXPONENT).value_or(Bytes{});
    RSAPUBLICKEYBLOB blob{};
    blob.BitLen = static_cast<ULONG>(modulus.size() * 8);
    // An attribute that the token does not give has become an empty value. The upper limits guard
    // the copies below: a longer value would make std::end minus its size point before the array.
    if (modulus.empty() || modulus.size() > sizeof blob.Modulus || exponent.size() > sizeof blob.PublicExponent) {
        ADD_FAILURE() << "no RSA public key for " << id;
        return nullptr;
    }
    // Both numbers are big-endian and stand right-aligned in fields that the blob's initialisation
    // zeroed. An exponent 01 00 01 in a field of four bytes would become 00 01 00 01, the same
    // number; copied to the front it would be another one.
    std::ranges::copy(modulus, std::end(blob.Modulus) - modulus.size());
    std::ranges::copy(exponent, std::end(blob.PublicExponent) - exponent.size());
    return RsaKeyOf(blob);
}

// A certificate that its own key signed.
Bytes SelfSigned() {
    const OwnedPkey key(EVP_RSA_gen(2048));
    const Owned<X509, X509_free> certificate(X509_new());
    X509* x509 = certificate.get();
    // The version field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Itself"), -1, -1, 0);
    // The issuer is a copy of the subject, so the common name must be in place before this call.
    // Equal names and a signature by the certificate's own key make it self-signed.
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, key.get());
    // The signature covers the fields as they are now, so signing comes after the last of them is
    // set.
    EXPECT_GT(X509_sign(x509, key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence OPENSSL_free below. On
    // failure it returns a negative length, which the clamp to zero turns into an empty result.
    const int length = i2d_X509(x509, &der);
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

// The certificate that the provider reads for the pair; empty when it refuses.
Bytes ReadCertificate(HCRYPTKEY pair) {
    DWORD length = 0;
    if (!CryptGetKeyParam(pair, KP_CERTIFICATE, nullptr, &length, 0))
        return {};
    Bytes value(length);
    if (!CryptGetKeyParam(pair, KP_CERTIFICATE, value.data(), &length, 0))
        return {};
    // The second call reports how many bytes it really wrote, which may be fewer than the first
    // call announced.
    value.resize(length);
    return value;
}

BOOL WriteCertificate(HCRYPTKEY pair, const Bytes& certificate) {
    // CryptSetKeyParam has no argument for the data's length. The provider can learn the size only
    // from the DER header, which is what the tests with trailing bytes and with damaged lengths
    // exercise.
    return CryptSetKeyParam(pair, KP_CERTIFICATE, certificate.data(), 0);
}

// A container with both RSA pairs, and an authority that issues certificates for their keys.
class CertificateTest : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 0, m_exchange.out())) << std::hex << GetLastError();
        ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 0, m_signature.out())) << std::hex << GetLastError();
    }

    // The id is the container's name followed by the key spec: csp-test1 is the AT_KEYEXCHANGE
    // pair (1), csp-test2 the AT_SIGNATURE pair (2). The public key is fetched first and the login
    // follows, so that the provider is ready for a write when this returns. The result is empty
    // when the key was not found.
    Bytes IssueFor(const char* id, const std::string& subject) {
        const OwnedPkey key = PairPublicKey(id);
        // The view's last session logged the token out as it closed.
        LogIn(m_provider);
        return key ? m_authority.Issue(*key, subject) : Bytes{};
    }

    std::vector<CK_OBJECT_HANDLE> CertificatesOnToken(const char* id) const {
        return TokenView().FindById(CKO_CERTIFICATE, id);
    }

    TestAuthority m_authority{TestAuthority::Kind::Rsa};
    Key m_exchange;
    Key m_signature;
};

TEST_F(CertificateTest, ACertificateIsStoredAsItsOwnDerElementAndReadBackByteForByte) {
    const Bytes certificate = IssueFor("csp-test1", "Holder");
    ASSERT_FALSE(certificate.empty());
    // Bytes after the element are not the certificate's.
    const Bytes trailing = Join(certificate, Bytes{0x05, 0x00, 0xAA, 0xBB});
    // The trace is opened before the write, whose messages are checked below.
    const TraceTail trace;
    ASSERT_TRUE(WriteCertificate(m_exchange, trailing)) << std::hex << GetLastError();
    // Both keys of the pair took the certificate's label on the token.
    EXPECT_FALSE(trace.Contains("Can not label the key pair."));

    DWORD length = 0;
    ASSERT_TRUE(CryptGetKeyParam(m_exchange, KP_CERTIFICATE, nullptr, &length, 0));
    // The size is that of the certificate alone, four bytes less than what was handed in.
    EXPECT_EQ(length, certificate.size());
    // One byte too few is the closest miss: the call must fail and still report the full size in
    // length.
    Bytes shortBuffer(certificate.size() - 1);
    length = static_cast<DWORD>(shortBuffer.size());
    EXPECT_CSP_ERROR(CryptGetKeyParam(m_exchange, KP_CERTIFICATE, shortBuffer.data(), &length, 0), ERROR_MORE_DATA);
    EXPECT_EQ(length, certificate.size());
    EXPECT_EQ(ReadCertificate(m_exchange), certificate);
    // The other pair has none.
    length = 0;
    EXPECT_CSP_ERROR(CryptGetKeyParam(m_signature, KP_CERTIFICATE, nullptr, &length, 0), NTE_BAD_TYPE);

    // The token's object: the container's name and the key spec as its id, and the names in its label, which the
    // pair's public key now carries too.
    const TokenView token;
    const std::vector<CK_OBJECT_HANDLE> objects = token.FindById(CKO_CERTIFICATE, "csp-test1");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(token.Value(objects[0], CKA_VALUE), certificate);
    const std::string label = "Holder's Test RSA Authority ID";
    EXPECT_EQ(token.Value(objects[0], CKA_LABEL), Bytes(label.begin(), label.end()));
    // The serial number is expected as a whole DER INTEGER and not as the bare number: tag 02,
    // length 01, value 02.
    EXPECT_EQ(token.Value(objects[0], CKA_SERIAL_NUMBER), (Bytes{0x02, 0x01, 0x02}));
    for (const CK_OBJECT_HANDLE key : token.FindById(CKO_PUBLIC_KEY, "csp-test1"))
        EXPECT_EQ(token.Value(key, CKA_LABEL), Bytes(label.begin(), label.end()));
}

TEST_F(CertificateTest, EachPairKeepsItsOwnCertificateAndANewOneReplacesIt) {
    const Bytes exchange = IssueFor("csp-test1", "Exchange");
    const Bytes signature = IssueFor("csp-test2", "Signature");
    ASSERT_TRUE(WriteCertificate(m_exchange, exchange)) << std::hex << GetLastError();
    ASSERT_TRUE(WriteCertificate(m_signature, signature)) << std::hex << GetLastError();
    EXPECT_EQ(ReadCertificate(m_exchange), exchange);
    EXPECT_EQ(ReadCertificate(m_signature), signature);

    // The renewed certificate is for the same key, so only the certificate changes and the pair's
    // handle stays in use.
    const Bytes renewed = IssueFor("csp-test2", "Renewed");
    ASSERT_TRUE(WriteCertificate(m_signature, renewed)) << std::hex << GetLastError();
    EXPECT_EQ(ReadCertificate(m_signature), renewed);
    EXPECT_EQ(ReadCertificate(m_exchange), exchange);
    // The token is viewed only after the provider's last read, because closing a view logs the
    // token out.
    const TokenView token;
    const std::vector<CK_OBJECT_HANDLE> objects = token.FindById(CKO_CERTIFICATE, "csp-test2");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(token.Value(objects[0], CKA_VALUE), renewed);
    EXPECT_EQ(token.FindById(CKO_CERTIFICATE, "csp-test1").size(), 1u);
}

TEST_F(CertificateTest, ARefusedCertificateKeepsTheOldOne) {
    const Bytes old = IssueFor("csp-test1", "Holder");
    ASSERT_TRUE(WriteCertificate(m_exchange, old)) << std::hex << GetLastError();

    Bytes truncated = old;
    // The buffer keeps its full size, so the outer length still fits and the damage lies inside
    // the element. The certificate must be longer than 200 bytes for this.
    std::fill(truncated.begin() + 200, truncated.end(), 0);
    // The tag 31 is a SET where a certificate starts with the SEQUENCE tag 30. The length 85 01 00
    // 00 00 00 means 4294967296, which would read as 0 if cut to 32 bits; 84 7F FF FF FF means
    // 2147483647.
    const struct {
        const char* what;
        Bytes certificate;
    } refused[] = {
        {"self-signed", SelfSigned()},
        {"not a sequence", Join(Bytes{0x31}, ByteView(old).subspan(1))},
        {"a length of five octets", Bytes{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"a length beyond anything a token holds", Bytes{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"cut off after 200 bytes", truncated},
    };
    for (const auto& [what, certificate] : refused) {
        // Each case needs a trace of its own: the message of the self-signed case, which comes
        // first, must not be found again in the later ones.
        const TraceTail trace;
        EXPECT_CSP_ERROR(WriteCertificate(m_exchange, certificate), NTE_FAIL);
        // The comparison works both ways: the message must appear for the self-signed certificate
        // and must be absent for the others, which are refused on other grounds.
        EXPECT_EQ(trace.Contains("Self Sign cert"), std::string(what) == "self-signed") << what;
        EXPECT_EQ(ReadCertificate(m_exchange), old) << what;
    }
    // A single object shows that no refused write left a second certificate behind.
    EXPECT_EQ(CertificatesOnToken("csp-test1").size(), 1u);
}

TEST_F(CertificateTest, TheStoreHoldsTheExchangeCertificatesTaggedWithTheirContainer) {
    // The signature certificate is written alone at first, to show that it does not count for the
    // store: the request fails until an exchange certificate exists.
    const Bytes signature = IssueFor("csp-test2", "Signature");
    ASSERT_TRUE(WriteCertificate(m_signature, signature)) << std::hex << GetLastError();
    DWORD length = sizeof(HCERTSTORE);
    HCERTSTORE store = nullptr;
    EXPECT_CSP_ERROR(CryptGetProvParam(m_provider, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &length, 0),
                     ERROR_INVALID_PARAMETER);

    const Bytes exchange = IssueFor("csp-test1", "Exchange");
    ASSERT_TRUE(WriteCertificate(m_exchange, exchange)) << std::hex << GetLastError();
    length = 0;
    ASSERT_TRUE(CryptGetProvParam(m_provider, PP_USER_CERTSTORE, nullptr, &length, 0)) << std::hex << GetLastError();
    // The answer is a store handle, a pointer of eight bytes in a 64-bit build. The four bytes
    // offered next are too few for it.
    EXPECT_EQ(length, 8u);
    length = 4;
    EXPECT_CSP_ERROR(CryptGetProvParam(m_provider, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &length, 0),
                     ERROR_MORE_DATA);
    EXPECT_EQ(length, 8u);
    length = sizeof store;
    ASSERT_TRUE(CryptGetProvParam(m_provider, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &length, 0))
        << std::hex << GetLastError();
    ASSERT_NE(store, nullptr);

    std::vector<Bytes> found;
    PCCERT_CONTEXT certificate = nullptr;
    // Each call frees the context passed to it, and the last one returns null, so a completed loop
    // leaves nothing to free. The encoded bytes are copied because they go with their context.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        found.emplace_back(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
        DWORD size = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        Bytes property(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, property.data(), &size));
        // The structure's strings lie in the same buffer, so info is good only while property
        // lives.
        const auto& info = *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.data());
        EXPECT_STREQ(info.pwszContainerName, L"csp-test");
        EXPECT_STREQ(info.pwszProvName, kProviderNameW);
        EXPECT_EQ(info.dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
        EXPECT_EQ(info.dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
        EXPECT_EQ(info.cProvParam, 0u);
    }
    // Comparing the whole list also shows that the signature certificate is not in the store and
    // that nothing is there twice.
    EXPECT_EQ(found, std::vector<Bytes>{exchange});
    EXPECT_TRUE(CertCloseStore(store, 0));
}

TEST_F(CertificateTest, ThePairParametersAnswerFourBytes) {
    // The pairs were generated with no length in the flags, so 1024 is the provider's default.
    // Both length parameters count bits, not bytes.
    const struct {
        HCRYPTKEY pair;
        DWORD param;
        DWORD value;
    } answers[] = {
        {m_exchange, KP_ALGID, CALG_RSA_KEYX},
        {m_signature, KP_ALGID, CALG_RSA_SIGN},
        {m_exchange, KP_PERMISSIONS, CRYPT_ENCRYPT | CRYPT_DECRYPT},
        {m_exchange, KP_KEYLEN, 1024},
        {m_signature, KP_BLOCKLEN, 1024},
    };
    for (const auto& [pair, param, value] : answers) {
        DWORD answer = 0;
        DWORD length = 0;
        EXPECT_TRUE(CryptGetKeyParam(pair, param, nullptr, &length, 0)) << param;
        EXPECT_EQ(length, 4u) << param;
        length = 3;
        EXPECT_CSP_ERROR(CryptGetKeyParam(pair, param, reinterpret_cast<BYTE*>(&answer), &length, 0), ERROR_MORE_DATA);
        EXPECT_EQ(length, 4u) << param;
        length = sizeof answer;
        EXPECT_TRUE(CryptGetKeyParam(pair, param, reinterpret_cast<BYTE*>(&answer), &length, 0)) << param;
        EXPECT_EQ(answer, value) << param;
    }
    DWORD length = 4;
    BYTE buffer[4] = {};
    // The buffer is large enough here, so the refusal is about the parameter itself.
    EXPECT_CSP_ERROR(CryptGetKeyParam(m_exchange, KP_SALT, buffer, &length, 0), NTE_BAD_TYPE);
}

// This test builds on the plain container, since the certificate fixture would already have put
// RSA pairs in it.
TEST_F(ContainerTest, AnSm2PairsCertificateIsStoredButNotHandedOut) {
    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Exchange, 0, exchange.out())) << std::hex << GetLastError();
    std::optional<Bytes> point;
    {
        // The block closes the view before the login below; a view closed later would log the
        // token out again before the write.
        const TokenView token;
        const std::vector<CK_OBJECT_HANDLE> keys = token.FindById(CKO_PUBLIC_KEY, "csp-test1");
        ASSERT_EQ(keys.size(), 1u);
        point = token.Value(keys[0], CKA_EC_POINT);
        ASSERT_TRUE(point);
    }
    LogIn(m_provider);
    const Bytes certificate = TestAuthority(TestAuthority::Kind::Sm2).Issue(*Sm2PublicKeyOf(*point).key, "Holder");
    ASSERT_TRUE(CryptSetKeyParam(exchange, KP_CERTIFICATE, certificate.data(), 0)) << std::hex << GetLastError();
    {
        // The key type and the key spec tell the token's store which place of the container it takes.
        const TokenView token;
        const std::vector<CK_OBJECT_HANDLE> objects = token.FindById(CKO_CERTIFICATE, "csp-test1");
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(token.Value(objects[0], CKA_VALUE), certificate);
        // The expected bytes are 03 01 00: CKK_EC is 3 and AT_KEYEXCHANGE is 1.
        EXPECT_EQ(token.Value(objects[0], CKA_CERT_USAGES), (Bytes{CKK_EC, AT_KEYEXCHANGE, 0}));
    }

    DWORD length = 0;
    ASSERT_TRUE(CryptGetKeyParam(exchange, KP_CERTIFICATE, nullptr, &length, 0)) << std::hex << GetLastError();
    EXPECT_EQ(length, certificate.size());
    // The filler differs from zero, so the comparison at the end proves that the refused read
    // cleared the buffer. The size query before it succeeds all the same, and only the read with a
    // buffer is refused.
    Bytes read(certificate.size(), 0xEE);
    EXPECT_CSP_ERROR(CryptGetKeyParam(exchange, KP_CERTIFICATE, read.data(), &length, 0), NTE_BAD_TYPE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(read, Bytes(certificate.size(), 0));
}

} // namespace
} // namespace useal::test
