#include "skf/skf_key_blobs.h"

#include "support/hex.h"
#include "support/openssl_sm2.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

namespace useal::test {
namespace {

TEST(Sm2Blobs, CiphertextBlobRoundTripsWithOpenSsl) {
    const OpenSslSm2Key key = GenerateSm2Key();
    const Bytes plaintext = Pattern(16, 2);
    const Bytes c1c2c3 = OpenSslSm2Encrypt(key, plaintext);
    ASSERT_EQ(c1c2c3.size(), 113u);

    const std::optional<Bytes> blob = EccCipherBlobOf(c1c2c3);
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 180u);
    const ByteView bytes(*blob);
    EXPECT_TRUE(IsAllZero(bytes.first(32)) && IsAllZero(bytes.subspan(64, 32)));
    EXPECT_EQ(ToHex(bytes.subspan(32, 32)), ToHex(ByteView(c1c2c3).subspan(1, 32)));
    EXPECT_EQ(ToHex(bytes.subspan(96, 32)), ToHex(ByteView(c1c2c3).subspan(33, 32)));
    EXPECT_EQ(ToHex(bytes.subspan(128, 32)), ToHex(ByteView(c1c2c3).last(32))) << "HASH is C3";
    EXPECT_EQ(ToHex(bytes.subspan(160, 4)), "10000000") << "CipherLen, little-endian";
    EXPECT_EQ(ToHex(bytes.subspan(164)), ToHex(ByteView(c1c2c3).subspan(65, 16)));

    const auto& cipherBlob = *reinterpret_cast<const ECCCIPHERBLOB*>(blob->data());
    const std::optional<Bytes> back = C1C2C3Of(cipherBlob, 16);
    ASSERT_TRUE(back);
    EXPECT_EQ(ToHex(*back), ToHex(c1c2c3));
    EXPECT_EQ(ToHex(OpenSslSm2Decrypt(key, *back).value_or(Bytes{})), ToHex(plaintext));

    EXPECT_FALSE(C1C2C3Of(cipherBlob, 15)) << "a CipherLen beyond what the caller may send is not believed";
    EXPECT_FALSE(EccCipherBlobOf(ByteView(c1c2c3).first(97))) << "no C2";
    Bytes compressed = c1c2c3;
    compressed[0] = 0x02;
    EXPECT_FALSE(EccCipherBlobOf(compressed));
}

TEST(Sm2Blobs, PublicKeyCoordinatesKeepTheirLeadingZerosInTheLastHalfOfTheirFields) {
    Bytes xy = Pattern(64, 3);
    xy[0] = 0x00;
    const std::optional<ECCPUBLICKEYBLOB> blob = EccPublicBlobOf(xy);
    ASSERT_TRUE(blob);
    const ByteView bytes = RecordBytes(*blob);
    EXPECT_EQ(ToHex(bytes.first(4)), "00010000") << "BitLen 256";
    EXPECT_TRUE(IsAllZero(bytes.subspan(4, 32)) && IsAllZero(bytes.subspan(68, 32)));
    EXPECT_EQ(ToHex(bytes.subspan(36, 32)), ToHex(ByteView(xy).first(32)));
    EXPECT_EQ(ToHex(bytes.subspan(100, 32)), ToHex(ByteView(xy).last(32)));

    ECCPUBLICKEYBLOB caller = *blob;
    caller.BitLen = 0;
    std::ranges::fill(ByteSpan(caller.XCoordinate).first(32), 0xAA); // not read
    EXPECT_EQ(ToHex(EccPointOf(caller)), ToHex(xy));
    EXPECT_FALSE(EccPublicBlobOf(ByteView(xy).first(63)));
}

TEST(Sm2Blobs, PrivateKeyIsTheLastHalfOfItsField) {
    ECCPRIVATEKEYBLOB blob{};
    std::ranges::fill(ByteSpan(blob.PrivateKey).first(32), 0xAA);
    const Bytes d = Pattern(32, 4);
    std::ranges::copy(d, ByteSpan(blob.PrivateKey).last(32).begin());
    EXPECT_EQ(ToHex(EccPrivateKeyOf(blob)), ToHex(d));
}

TEST(Sm2Blobs, SignatureBlobHoldsShortValuesRightAlignedAndVerifiesInOpenSsl) {
    const OpenSslSm2Key key = GenerateSm2Key();
    const Bytes e = Pattern(32, 5);
    const Bytes rs = OpenSslSm2Sign(key, e);
    const std::optional<ECCSIGNATUREBLOB> blob = EccSignatureBlobOf(rs);
    ASSERT_TRUE(blob);
    EXPECT_TRUE(OpenSslSm2Verify(key, e, SignatureOf(*blob)));

    Bytes shortR = rs;
    shortR[0] = shortR[1] = 0x00; // r as a number two bytes shorter
    const ByteView bytes = RecordBytes(*EccSignatureBlobOf(shortR));
    EXPECT_TRUE(IsAllZero(bytes.first(34)));
    EXPECT_EQ(ToHex(bytes.subspan(34, 30)), ToHex(ByteView(rs).subspan(2, 30)));
    EXPECT_TRUE(IsAllZero(bytes.subspan(64, 32)));
    EXPECT_EQ(ToHex(bytes.subspan(96, 32)), ToHex(ByteView(rs).last(32))) << "s does not move with r";

    const Bytes answer(bytes.begin(), bytes.end());
    EXPECT_EQ(ToHex(RecordBytes(EccSignatureBlobOfTokenAnswer(answer).value())), ToHex(answer));
    EXPECT_FALSE(EccSignatureBlobOfTokenAnswer(ByteView(answer).first(64)));
    EXPECT_FALSE(EccSignatureBlobOf(ByteView(rs).first(63)));
}

TEST(Sm2Blobs, EnvelopedKeyCiphertextMayStandInEitherHalf) {
    const Bytes half = Pattern(32, 6), full = Pattern(64, 7);
    const Bytes frontForm = Join(half, Bytes(32));
    struct Case {
        Bytes field;
        Bytes form;
    };
    const Case cases[] = {
        {Join(Bytes(32), half), frontForm}, // moved to the front
        {frontForm, frontForm},
        {full, full},
    };
    for (const Case& c : cases) {
        ENVELOPEDKEYBLOB envelope{};
        std::ranges::copy(c.field, envelope.cbEncryptedPriKey);
        EXPECT_EQ(ToHex(TokenFormOfEnvelopedKey(envelope)), ToHex(c.form)) << ToHex(c.field);
        EXPECT_EQ(ToHex(envelope.cbEncryptedPriKey), ToHex(c.field)) << "the caller's envelope is not changed";
    }
}

TEST(RsaBlobs, TokenPublicKeyIsRightAlignedAndReadsBackAsTheSameKey) {
    struct Case {
        size_t modulusBytes;
        const char* exponent;
        const char* field;
    };
    constexpr Case kCases[] = {
        {128, "010001", "00010001"}, // a three-byte exponent stands at the end, as the readers take it
        {128, "00010001", "00010001"},
        {256, "03", "00000003"},
        {100, "010001", "00010001"},
    };
    for (const Case& c : kCases) {
        Bytes modulus = Pattern(c.modulusBytes, 8);
        modulus[0] |= 0x80;
        const std::optional<RSAPUBLICKEYBLOB> blob = RsaPublicBlobOf(modulus, FromHex(c.exponent));
        ASSERT_TRUE(blob) << c.modulusBytes;
        EXPECT_EQ(blob->AlgID, SGD_RSA);
        EXPECT_EQ(blob->BitLen, 8 * c.modulusBytes);
        const ByteView field(blob->Modulus);
        EXPECT_TRUE(IsAllZero(field.first(256 - c.modulusBytes)));
        EXPECT_EQ(ToHex(field.last(c.modulusBytes)), ToHex(modulus));
        EXPECT_EQ(ToHex(blob->PublicExponent), c.field);

        const OwnedRsa key = RsaPublicKeyOf(*blob);
        ASSERT_TRUE(key);
        unsigned long exponent = 0;
        for (const uint8_t byte : FromHex(c.exponent))
            exponent = exponent << 8 | byte;
        EXPECT_EQ(BN_get_word(RSA_get0_e(key.get())), exponent);
        EXPECT_EQ(RSA_size(key.get()), static_cast<int>(c.modulusBytes));
    }
    EXPECT_FALSE(RsaPublicBlobOf(Pattern(257), FromHex("010001")));
    EXPECT_FALSE(RsaPublicBlobOf(Pattern(128), FromHex("0100000001")));
}

} // namespace
} // namespace useal::test
