// SM2 through the shipped DLL, checked against OpenSSL: container key pairs made on the token, their signatures over
// SM3(Z || M) and their decipherment, the four operations with the caller's keys, the import of an enveloped
// exchange pair on both kinds of card, and the silent login with the cached PIN.
#include "foundation/trace_file.h"
#include "simulator/control/control.h"
#include "skf_fixture.h"
#include "support/card_commands.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"
#include "support/skf_enrolment.h"

#include <build_settings.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace useal::test {
namespace {

constexpr char kDefaultId[] = "1234567812345678";
// a, b, G of the curve, as Z takes them.
constexpr char kCurveForZ[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                              "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                              "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                              "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

Bytes Sm3(ByteView data) {
    Bytes out(32);
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sm3(), nullptr), 1);
    return out;
}

// e = SM3(Z || M), Z with the default identity: what a signer hands to the sign calls.
Bytes SignedDigest(ByteView publicKey, ByteView message) {
    const Bytes entl{0x00, 0x80};
    const Bytes z = Sm3(Join(entl, ToBytes(TextBytes(kDefaultId)), FromHex(kCurveForZ), publicKey));
    return Sm3(Join(z, message));
}

ECCPRIVATEKEYBLOB PrivateBlobOf(ByteView d) {
    ECCPRIVATEKEYBLOB blob{};
    blob.BitLen = 256;
    std::ranges::copy(d, blob.PrivateKey + 32);
    return blob;
}

Bytes RsOf(const ECCSIGNATUREBLOB& blob) {
    EXPECT_TRUE(IsAllZero(ByteView(blob.r).first(32)) && IsAllZero(ByteView(blob.s).first(32)));
    return Join(ByteView(blob.r).last(32), ByteView(blob.s).last(32));
}

ECCSIGNATUREBLOB SignatureBlobOf(ByteView rs) {
    ECCSIGNATUREBLOB blob{};
    std::copy_n(rs.begin(), 32, blob.r + 32);
    std::copy_n(rs.begin() + 32, 32, blob.s + 32);
    return blob;
}

// An ECCCIPHERBLOB with its C2, in bytes that the tests own: 164 + n of them.
struct CipherBlob {
    Bytes bytes;
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
};

CipherBlob CipherBlobOf(ByteView c1c2c3) {
    return {EccCipherBlobOf(c1c2c3)};
}

// OpenSSL's SM2 over the message itself, Z from the default identity.
std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> MessageContext(const OpenSslSm2Key& key, bool sign) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.key.get(), nullptr);
    EVP_MD_CTX_set_pkey_ctx(digest.get(), context);
    const bool ready = EVP_PKEY_CTX_set1_id(context, kDefaultId, std::strlen(kDefaultId)) == 1 &&
                       (sign ? EVP_DigestSignInit(digest.get(), nullptr, EVP_sm3(), nullptr, key.key.get())
                             : EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sm3(), nullptr, key.key.get())) == 1;
    EXPECT_TRUE(ready);
    return digest;
}

void FreeContextOf(EVP_MD_CTX* digest) {
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(digest));
}

bool OpenSslVerifiesMessage(const OpenSslSm2Key& key, ByteView message, ByteView rs) {
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(ECDSA_SIG_new(), ECDSA_SIG_free);
    ECDSA_SIG_set0(signature.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    auto digest = MessageContext(key, false);
    const bool valid = EVP_DigestVerify(digest.get(), der, derLength, message.data(), message.size()) == 1;
    FreeContextOf(digest.get());
    OPENSSL_free(der);
    return valid;
}

Bytes OpenSslSignsMessage(const OpenSslSm2Key& key, ByteView message) {
    auto digest = MessageContext(key, true);
    Bytes der(80);
    size_t length = der.size();
    EXPECT_EQ(EVP_DigestSign(digest.get(), der.data(), &length, message.data(), message.size()), 1);
    FreeContextOf(digest.get());
    const unsigned char* at = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(d2i_ECDSA_SIG(nullptr, &at, length),
                                                                    ECDSA_SIG_free);
    Bytes rs(64);
    EXPECT_TRUE(signature && BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), rs.data(), 32) == 32 &&
                BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), rs.data() + 32, 32) == 32);
    return rs;
}

// The container's key tests: an SM2 signature pair at hand, as most of them need.
class EccKeyTest : public ContainerTest {
public:
    // The pair of the algorithm; its public key as the generation reports it.
    ECCPUBLICKEYBLOB Generate(ULONG algId) {
        ECCPUBLICKEYBLOB blob{};
        EXPECT_EQ(Skf().SKF_GenECCKeyPair(m_container, algId, &blob), SAR_OK);
        EXPECT_EQ(blob.BitLen, 256u);
        EXPECT_TRUE(IsAllZero(ByteView(blob.XCoordinate).first(32)) && IsAllZero(ByteView(blob.YCoordinate).first(32)));
        return blob;
    }

    ULONG Sign(ByteView e, ECCSIGNATUREBLOB& signature) {
        Bytes data = ToBytes(e);
        return Skf().SKF_ECCSignData(m_container, data.data(), static_cast<ULONG>(data.size()), &signature);
    }

    // What the container's key of that key spec deciphers of OpenSSL's ciphertext to that key.
    Bytes DecryptWith(ULONG spec, const ECCPUBLICKEYBLOB& publicKey, ByteView plaintext) {
        CipherBlob blob = CipherBlobOf(OpenSslSm2Encrypt(Sm2PublicKeyOf(PointOf(publicKey)), plaintext));
        Bytes out(plaintext.size());
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(Skf().SKF_ECCDecrypt(m_container, spec, blob.get(), out.data(), &length), SAR_OK);
        out.resize(std::min<size_t>(length, out.size()));
        return out;
    }
};

TEST_F(EccKeyTest, SignatureOverZAndMessageVerifiesInOpenSslAndThroughTheDll) {
    const ECCPUBLICKEYBLOB publicKey = Generate(SGD_SM2_1);
    const Bytes message = ToBytes(TextBytes("a message that the token signs"));
    const Bytes e = SignedDigest(PointOf(publicKey), message);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(Sign(e, signature), SAR_OK);
    EXPECT_TRUE(OpenSslVerifiesMessage(Sm2PublicKeyOf(PointOf(publicKey)), message, RsOf(signature)));

    ECCPUBLICKEYBLOB caller = publicKey;
    Bytes data = e;
    EXPECT_EQ(Skf().SKF_ECCVerify(m_device, &caller, data.data(), 32, &signature), SAR_OK);
    data[5] ^= 1;
    EXPECT_EQ(Skf().SKF_ECCVerify(m_device, &caller, data.data(), 32, &signature), SAR_FAIL);
}

TEST_F(EccKeyTest, SignDataTakesOnlyA32ByteDigestAndAContainerWithASignatureKey) {
    ECCSIGNATUREBLOB signature{};
    EXPECT_EQ(Sign(Pattern(32), signature), SAR_OBJERR) << "no key pair yet";
    Generate(SGD_SM2_3);
    EXPECT_EQ(Sign(Pattern(32), signature), SAR_OBJERR) << "an exchange pair does not sign";
    Generate(SGD_SM2_1);
    for (const size_t size : {20u, 31u, 33u})
        EXPECT_EQ(Sign(Pattern(size), signature), SAR_INDATALENERR) << size;
    Bytes e = Pattern(32);
    EXPECT_EQ(Skf().SKF_ECCSignData(m_container, e.data(), 32, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ECCSignData(nullptr, e.data(), 32, &signature), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ECCSignData(reinterpret_cast<HCONTAINER>(0x00370005), e.data(), 32, &signature),
              SAR_DEVICE_REMOVED);

    EXPECT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    EXPECT_EQ(Sign(e, signature), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(EccKeyTest, GenerationRefusesAnAlgorithmWithoutTouchingThePairAndReplacesItOtherwise) {
    const ECCPUBLICKEYBLOB first = Generate(SGD_SM2_1);
    ECCPUBLICKEYBLOB untouched{};
    std::memset(&untouched, 0xEE, sizeof untouched);
    EXPECT_EQ(Skf().SKF_GenECCKeyPair(m_container, 0x00020200, &untouched), SAR_INVALIDPARAMERR);
    EXPECT_EQ(untouched.BitLen, 0xEEEEEEEEu) << "a refused call writes no blob";
    const Bytes e = Pattern(32, 7);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(Sign(e, signature), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(Sm2PublicKeyOf(PointOf(first)), e, RsOf(signature))) << "the pair stays";

    const ECCPUBLICKEYBLOB second = Generate(SGD_SM2_1);
    EXPECT_NE(ToHex(PointOf(first)), ToHex(PointOf(second)));
    ASSERT_EQ(Sign(e, signature), SAR_OK) << "the handle stays valid through the replacement";
    EXPECT_TRUE(OpenSslSm2Verify(Sm2PublicKeyOf(PointOf(second)), e, RsOf(signature)));
    EXPECT_EQ(Skf().SKF_GenECCKeyPair(m_container, SGD_SM2_3, nullptr), SAR_OK) << "no blob asked for";
}

TEST_F(EccKeyTest, GenerationRefusesAContainerOfRsaKeys) {
    RSAPUBLICKEYBLOB rsa{};
    ASSERT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1024, &rsa), SAR_OK);
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(Skf().SKF_GenECCKeyPair(m_container, SGD_SM2_1, &blob), SAR_OBJERR);
    EXPECT_EQ(Skf().SKF_GenECCKeyPair(m_container, SGD_SM2_3, &blob), SAR_OBJERR);
}

TEST_F(EccKeyTest, OpenSslSignatureVerifiesThroughBothVerifyExports) {
    const OpenSslSm2Key key = GenerateSm2Key();
    const Bytes message = Pattern(100, 3);
    Bytes e = SignedDigest(key.publicKey, message);
    ECCSIGNATUREBLOB signature = SignatureBlobOf(OpenSslSignsMessage(key, message));
    ECCPUBLICKEYBLOB blob = EccPublicBlob(key.publicKey);
    for (const auto verify : {Skf().SKF_ECCVerify, Skf().SKF_ExtECCVerify}) {
        EXPECT_EQ(verify(m_device, &blob, e.data(), 32, &signature), SAR_OK);
        EXPECT_EQ(verify(m_device, &blob, e.data(), 20, &signature), SAR_FAIL) << "20 bytes are verified as they are";
        EXPECT_EQ(verify(m_device, &blob, e.data(), 32, nullptr), SAR_INVALIDPARAMERR);
    }
}

// A blob that names no key of the curve, and a device handle that the DLL did not give out. BitLen is not read: a
// caller that leaves it zero still has its key used.
TEST_F(EccKeyTest, PublicKeyOperationsRefuseBlobsAndDevicesThatNameNothing) {
    const OpenSslSm2Key key = GenerateSm2Key();
    ECCPUBLICKEYBLOB offCurve = EccPublicBlob(key.publicKey);
    offCurve.YCoordinate[63] ^= 1;
    ECCPUBLICKEYBLOB zero{};
    Bytes e = Pattern(32);
    ECCSIGNATUREBLOB signature = SignatureBlobOf(OpenSslSm2Sign(key, e));
    Bytes plaintext = Pattern(16);
    CipherBlob cipher{Bytes(164 + 16)};
    for (ECCPUBLICKEYBLOB* blob : {&offCurve, &zero}) {
        EXPECT_EQ(Skf().SKF_ExtECCVerify(m_device, blob, e.data(), 32, &signature), SAR_INVALIDPARAMERR);
        EXPECT_EQ(Skf().SKF_ExtECCEncrypt(m_device, blob, plaintext.data(), 16, cipher.get()), SAR_INVALIDPARAMERR);
    }
    EXPECT_TRUE(IsAllZero(cipher.bytes)) << "nothing was written";

    for (const ULONG bits : {0u, 512u}) {
        ECCPUBLICKEYBLOB anyBits = EccPublicBlob(key.publicKey);
        anyBits.BitLen = bits;
        EXPECT_EQ(Skf().SKF_ExtECCVerify(m_device, &anyBits, e.data(), 32, &signature), SAR_OK) << bits;
        ASSERT_EQ(Skf().SKF_ExtECCEncrypt(m_device, &anyBits, plaintext.data(), 16, cipher.get()), SAR_OK) << bits;
        EXPECT_EQ(OpenSslSm2Decrypt(key, C1C2C3Of(cipher.bytes)), plaintext) << bits;
    }

    ECCPUBLICKEYBLOB good = EccPublicBlob(key.publicKey);
    int notADevice = 0;
    EXPECT_EQ(Skf().SKF_ExtECCVerify(&notADevice, &good, e.data(), 32, &signature), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_ExtECCEncrypt(&notADevice, &good, plaintext.data(), 16, cipher.get()), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_ExtECCEncrypt(nullptr, &good, plaintext.data(), 16, cipher.get()), SAR_INVALIDPARAMERR);
}

TEST_F(EccKeyTest, ExternalEncryptionAndDecryptionAgreeWithOpenSsl) {
    const OpenSslSm2Key key = GenerateSm2Key();
    ECCPUBLICKEYBLOB publicKey = EccPublicBlob(key.publicKey);
    ECCPRIVATEKEYBLOB privateKey = PrivateBlobOf(key.privateKey);
    for (const size_t size : {1u, 16u, 300u}) {
        Bytes plaintext = Pattern(size, static_cast<uint32_t>(size));
        CipherBlob ours{Bytes(164 + size)};
        ASSERT_EQ(Skf().SKF_ExtECCEncrypt(m_device, &publicKey, plaintext.data(), static_cast<ULONG>(size), ours.get()),
                  SAR_OK);
        EXPECT_EQ(ours.get()->CipherLen, size);
        EXPECT_EQ(OpenSslSm2Decrypt(key, C1C2C3Of(ours.bytes)), plaintext) << size;

        CipherBlob theirs = CipherBlobOf(OpenSslSm2Encrypt(key, plaintext));
        ULONG length = 0;
        ASSERT_EQ(Skf().SKF_ExtECCDecrypt(m_device, &privateKey, theirs.get(), nullptr, &length), SAR_OK);
        EXPECT_EQ(length, size) << "the size query";
        Bytes out(size + 4, 0xEE);
        length = static_cast<ULONG>(size - 1);
        EXPECT_EQ(Skf().SKF_ExtECCDecrypt(m_device, &privateKey, theirs.get(), out.data(), &length),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, size);
        EXPECT_EQ(out, Bytes(size + 4, 0xEE)) << "a short buffer gets nothing";
        length = static_cast<ULONG>(out.size());
        ASSERT_EQ(Skf().SKF_ExtECCDecrypt(m_device, &privateKey, theirs.get(), out.data(), &length), SAR_OK);
        out.resize(length);
        EXPECT_EQ(out, plaintext);
    }
    Bytes empty(1);
    CipherBlob nothing{Bytes(165)};
    EXPECT_EQ(Skf().SKF_ExtECCEncrypt(m_device, &publicKey, empty.data(), 0, nothing.get()), SAR_FAIL);
    EXPECT_TRUE(IsAllZero(nothing.bytes)) << "nothing was written";
    ULONG length = 16;
    EXPECT_EQ(Skf().SKF_ExtECCDecrypt(m_device, &privateKey, nothing.get(), empty.data(), &length), SAR_INDATALENERR)
        << "CipherLen 0";
}

TEST_F(EccKeyTest, ExternalSignatureVerifiesInOpenSsl) {
    const OpenSslSm2Key key = GenerateSm2Key();
    ECCPRIVATEKEYBLOB privateKey = PrivateBlobOf(key.privateKey);
    Bytes e = Pattern(33, 9);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(Skf().SKF_ExtECCSign(m_device, &privateKey, e.data(), 32, &signature), SAR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(key, ByteView(e).first(32), RsOf(signature)));
    EXPECT_EQ(Skf().SKF_ExtECCSign(m_device, &privateKey, e.data(), 33, &signature), SAR_INDATALENERR);
    EXPECT_EQ(Skf().SKF_ExtECCSign(m_device, &privateKey, e.data(), 20, &signature), SAR_INDATALENERR);
}

TEST_F(EccKeyTest, DecryptionTakesTheExchangeKeyForSpec1AndTheSignatureKeyOtherwise) {
    const ECCPUBLICKEYBLOB signatureKey = Generate(SGD_SM2_1);
    const ECCPUBLICKEYBLOB exchangeKey = Generate(SGD_SM2_3);
    const Bytes plaintext = Pattern(24, 5);
    EXPECT_EQ(DecryptWith(1, exchangeKey, plaintext), plaintext);
    EXPECT_EQ(DecryptWith(2, signatureKey, plaintext), plaintext);
    EXPECT_EQ(DecryptWith(0, signatureKey, plaintext), plaintext);

    CipherBlob blob = CipherBlobOf(OpenSslSm2Encrypt(Sm2PublicKeyOf(PointOf(exchangeKey)), plaintext));
    ULONG length = 0;
    EXPECT_EQ(Skf().SKFEX_ECCDecrypt(m_container, 1, blob.get(), nullptr, &length), SAR_OK);
    EXPECT_EQ(length, plaintext.size()) << "the size query";
    Bytes out(plaintext.size(), 0xEE);
    length = static_cast<ULONG>(plaintext.size() - 1);
    EXPECT_EQ(Skf().SKF_ECCDecrypt(m_container, 1, blob.get(), out.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, plaintext.size());
    EXPECT_EQ(out, Bytes(plaintext.size(), 0xEE));

    // A C2 longer than the card's command holds is refused before the call reads it.
    blob.get()->CipherLen = 218;
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(Skf().SKF_ECCDecrypt(m_container, 1, blob.get(), out.data(), &length), SAR_INDATALENERR);
    blob.get()->CipherLen = 0;
    EXPECT_EQ(Skf().SKF_ECCDecrypt(m_container, 1, blob.get(), out.data(), &length), SAR_INDATALENERR);
}

// ---- Enveloped exchange pairs ----

// An envelope for the container's signature key, in bytes that the tests own.
struct Envelope {
    Bytes bytes;
    ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data()); }
};

Envelope EnvelopeOf(const ECCPUBLICKEYBLOB& signatureKey, const OpenSslSm2Key& exchange, PrivateKeyForm form) {
    return {EnvelopeSm2Key(signatureKey, exchange, form)};
}

// What the card received as the enciphered private key of its last import command.
Bytes ImportedForm() {
    constexpr uint8_t kImportSm2Pair = 0xD4;
    Bytes form;
    for (const simulator::Exchange& exchange : simulator::CommandLog(0))
        if (exchange.command.size() > 5 + 64 && exchange.command[1] == kImportSm2Pair)
            form = ToBytes(ByteView(exchange.command).subspan(5, 64));
    return form;
}

// Each form of envelope imports, and the imported pair deciphers what OpenSSL enciphered to it. A card of version 1.0
// takes the private key only as a 32-byte ciphertext in the front half; a later one gets the form as it came.
void ImportEveryForm(EccKeyTest& test, HCONTAINER container, bool cosV10) {
    const ECCPUBLICKEYBLOB signatureKey = test.Generate(SGD_SM2_1);
    for (const PrivateKeyForm form :
         {PrivateKeyForm::kWholeField, PrivateKeyForm::kFrontHalf, PrivateKeyForm::kBackHalf}) {
        SCOPED_TRACE(static_cast<int>(form));
        const OpenSslSm2Key exchange = GenerateSm2Key();
        Envelope envelope = EnvelopeOf(signatureKey, exchange, form);
        simulator::ClearCommandLog(0);
        ASSERT_EQ(Skf().SKF_ImportECCKeyPair(container, envelope.get()), SAR_OK);
        const Bytes sent = ImportedForm();
        ASSERT_EQ(sent.size(), 64u);
        if (cosV10 || form != PrivateKeyForm::kWholeField)
            EXPECT_TRUE(IsAllZero(ByteView(sent).last(32))) << ToHex(sent);
        else
            EXPECT_EQ(ToHex(sent), ToHex(ByteView(envelope.get()->cbEncryptedPriKey)));
        const Bytes plaintext = Pattern(40, 11);
        EXPECT_EQ(test.DecryptWith(1, EccPublicBlob(exchange.publicKey), plaintext), plaintext);
        ECCPUBLICKEYBLOB exported{};
        ULONG length = sizeof exported;
        ASSERT_EQ(Skf().SKF_ExportPublicKey(container, FALSE, reinterpret_cast<BYTE*>(&exported), &length), SAR_OK);
        EXPECT_EQ(ToHex(PointOf(exported)), ToHex(exchange.publicKey));
    }
}

TEST_F(EccKeyTest, ImportedExchangePairDeciphersOnTheDefaultCard) {
    ImportEveryForm(*this, m_container, true);
}

class EccKeyOnLaterCardTest : public EccKeyTest {
protected:
    EccKeyOnLaterCardTest() { m_card = "6200MQ-COS1.1"; }
};

TEST_F(EccKeyOnLaterCardTest, ImportedExchangePairDeciphersOnACardOfVersion11) {
    ImportEveryForm(*this, m_container, false);
}

TEST_F(EccKeyTest, RefusedImportKeepsTheEarlierExchangePair) {
    const ECCPUBLICKEYBLOB signatureKey = Generate(SGD_SM2_1);
    const ECCPUBLICKEYBLOB exchangeKey = Generate(SGD_SM2_3);
    const OpenSslSm2Key exchange = GenerateSm2Key();
    const Bytes plaintext = Pattern(20, 4);

    struct Refusal {
        const char* what;
        void (*spoil)(ENVELOPEDKEYBLOB&);
        ULONG expected;
    };
    const Refusal refusals[] = {
        {"an algorithm the card does not serve", [](ENVELOPEDKEYBLOB& e) { e.ulSymmAlgID = 0x402; }, SAR_FAIL},
        {"a public key off the curve", [](ENVELOPEDKEYBLOB& e) { e.PubKey.XCoordinate[63] ^= 1; }, SAR_INVALIDPARAMERR},
        {"a symmetric key of 32 bytes", [](ENVELOPEDKEYBLOB& e) { e.ECCCipherBlob.CipherLen = 32; }, SAR_INDATALENERR},
        // The card finds that the private key does not belong to this public key, after the new pair is made.
        {"another pair's public key",
         [](ENVELOPEDKEYBLOB& e) {
             const OpenSslSm2Key other = GenerateSm2Key();
             e.PubKey = EccPublicBlob(other.publicKey);
         },
         SAR_FAIL},
    };
    for (const Refusal& refusal : refusals) {
        Envelope envelope = EnvelopeOf(signatureKey, exchange, PrivateKeyForm::kWholeField);
        refusal.spoil(*envelope.get());
        EXPECT_EQ(Skf().SKF_ImportECCKeyPair(m_container, envelope.get()), refusal.expected) << refusal.what;
        EXPECT_EQ(DecryptWith(1, exchangeKey, plaintext), plaintext) << refusal.what;
    }
    EXPECT_EQ(Skf().SKF_ImportECCKeyPair(m_container, nullptr), SAR_INVALIDPARAMERR);

    // ulBits and the public key's BitLen are not read: callers leave them zero.
    Envelope good = EnvelopeOf(signatureKey, exchange, PrivateKeyForm::kWholeField);
    good.get()->ulBits = 0;
    good.get()->PubKey.BitLen = 0;
    ASSERT_EQ(Skf().SKF_ImportECCKeyPair(m_container, good.get()), SAR_OK) << "the container is still whole";
    EXPECT_EQ(DecryptWith(1, EccPublicBlob(exchange.publicKey), plaintext), plaintext);
}

// The new exchange pair cannot be made in a container of RSA keys: the import answers as for any failure to make it,
// and the RSA pair stays.
TEST_F(EccKeyTest, ImportIntoAContainerOfRsaKeysFailsAndKeepsThem) {
    RSAPUBLICKEYBLOB rsa{};
    ASSERT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1024, &rsa), SAR_OK);
    Envelope envelope =
        EnvelopeOf(EccPublicBlob(GenerateSm2Key().publicKey), GenerateSm2Key(), PrivateKeyForm::kWholeField);
    EXPECT_EQ(Skf().SKF_ImportECCKeyPair(m_container, envelope.get()), SAR_UNKNOWNERR);
    RSAPUBLICKEYBLOB kept{};
    ULONG length = sizeof kept;
    ASSERT_EQ(Skf().SKF_ExportPublicKey(m_container, TRUE, reinterpret_cast<BYTE*>(&kept), &length), SAR_OK);
    EXPECT_EQ(ToHex(RecordBytes(kept)), ToHex(RecordBytes(rsa)));
}

// On a card of version 1.0 the module deciphers the envelope's key on the card before anything else: when that
// fails, nothing is made and nothing of the envelope goes on to the card.
TEST_F(EccKeyTest, EnvelopeThatTheSignatureKeyCannotOpenSendsNothingOn) {
    Generate(SGD_SM2_1);
    const ECCPUBLICKEYBLOB stranger = EccPublicBlob(GenerateSm2Key().publicKey);
    Envelope envelope = EnvelopeOf(stranger, GenerateSm2Key(), PrivateKeyForm::kWholeField);
    simulator::ClearCommandLog(0);
    EXPECT_EQ(Skf().SKF_ImportECCKeyPair(m_container, envelope.get()), SAR_FAIL);
    constexpr uint8_t kGenerateKeyPair = 0x46, kImportSessionKey = 0xD0, kImportSm2Pair = 0xD4;
    for (const simulator::Exchange& exchange : simulator::CommandLog(0)) {
        const uint8_t ins = exchange.command.size() > 1 ? exchange.command[1] : 0;
        EXPECT_TRUE(ins != kGenerateKeyPair && ins != kImportSessionKey && ins != kImportSm2Pair)
            << ToHex(exchange.command);
    }
}

// ---- The silent login ----

// The card forgets the user's login when the module reads the application list under its MF: opening an
// application that the slot does not know yet makes it do that.
void LeaveTheApplication(DEVHANDLE device) {
    HAPPLICATION none = nullptr;
    EXPECT_NE(Skf().SKF_OpenApplication(device, Text("no-such-application"), &none), SAR_OK);
}

TEST_F(EccKeyTest, SignatureLogsInAgainWithTheCachedPinOnceTheCardForgotTheLogin) {
    Generate(SGD_SM2_1);
    const Bytes e = Pattern(32, 2);
    ECCSIGNATUREBLOB signature{};

    // Nothing cached yet: no PIN reaches the card and the card refuses the signature.
    LeaveTheApplication(m_device);
    simulator::ClearCommandLog(0);
    EXPECT_EQ(Sign(e, signature), SAR_FAIL);
    EXPECT_EQ(PinCommands(), 0u);

    // An unblocking caches the new user PIN in the shared slot table.
    constexpr char kCachedPin[] = "cached-4711";
    ULONG tries = 0;
    ASSERT_EQ(Skf().SKF_UnblockPIN(m_application, Text(settings::kDefaultSoPin), Text(kCachedPin), &tries), SAR_OK);
    ASSERT_EQ(Skf().SKF_VerifyPIN(m_application, USER_TYPE, Text(kCachedPin), &tries), SAR_OK);
    LeaveTheApplication(m_device);
    simulator::ClearCommandLog(0);
    const TraceTail trace;
    ASSERT_EQ(Sign(e, signature), SAR_OK);
    EXPECT_EQ(PinCommands(), 1u);
    EXPECT_TRUE(trace.Contains("logs in again")) << "the trace shows the login";
    EXPECT_FALSE(trace.Contains(kCachedPin));
    EXPECT_FALSE(trace.Contains(ToHex(TextBytes(kCachedPin))));
}

} // namespace
} // namespace useal::test
