/*
 * Tests SM2 encryption, decryption, signing and verification against a published example and
 * against OpenSSL in both directions. The helpers Encrypt, Decrypt and Sign wrap the pointer-based
 * calls, turn a refusal into an empty result, and check through a fill byte that nothing was
 * written where it should not be. The remaining tests go through the edges: damaged ciphertexts,
 * scalars outside 1 to n - 1, points off the curve, null pointers and short outputs. Signing and
 * verification work on the digest e itself, not on the message.
 */
#include "crypto/sm2_ext.h"
#include "share/SM2/sm2ea.h"

#include "support/hex.h"
#include "support/openssl_sm2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

namespace useal::test {
namespace {

// The examples of GM/T 0003.5 on the recommended curve.
const Bytes kExampleK = FromHex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
const Bytes kExamplePrivateKey = FromHex("394F380959E96C0C2D86A7078FA8D6316655D7D4CD3EA1BD5526BDF14B9C8446");
// X and Y follow each other as 64 bytes without the 04 marker that starts a ciphertext.
const Bytes kExamplePublicKey = FromHex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
                                        "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
// "encryption standard"
const Bytes kExampleCiphertext = FromHex("04"
                                         "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                                         "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
                                         "21886CA989CA9C7D58087307CA93092D651EFA"
                                         "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
// e = SM3(Z || "message digest"), Z made with the default identity "1234567812345678".
const Bytes kExampleDigest = FromHex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
// r and s, 32 bytes each, so offsets 0 to 31 belong to r and 32 to 63 to s.
const Bytes kExampleSignature = FromHex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
                                        "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
// The order n of the curve's base point. Private keys, r and s are numbers modulo n, so n itself
// counts as 0 and must be refused.
const Bytes kOrder = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
const Bytes kOrderMinusOne = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");

// Fill value for output buffers; a byte that no longer holds it has been written.
constexpr uint8_t kUntouched = 0xA5;

// Draws from OpenSSL, so the test data does not depend on the project's own generator.
Bytes RandomBytes(size_t size) {
    Bytes bytes(size);
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(size)), 1);
    return bytes;
}

// Returns the ciphertext, or nothing when the call refuses and gives size 0. In that case the
// check for untouched bytes covers the whole buffer; otherwise it covers the 8 spare bytes at the
// end.
Bytes Encrypt(ByteView publicKey, ByteView plaintext) {
    Bytes ciphertext(plaintext.size() + kSm2CiphertextOverhead + 8, kUntouched);
    const uint32_t size =
        SM2_ExtEncrypt(publicKey.data(), plaintext.data(), static_cast<uint32_t>(plaintext.size()), ciphertext.data());
    EXPECT_TRUE(std::all_of(ciphertext.begin() + size, ciphertext.end(), [](uint8_t b) { return b == kUntouched; }));
    ciphertext.resize(size);
    return ciphertext;
}

// Nothing when refused; a refusal must leave the caller's buffer as it was.
std::optional<Bytes> Decrypt(ByteView privateKey, ByteView ciphertext) {
    // As large as the ciphertext, which is more than the plaintext can need.
    Bytes plaintext(ciphertext.size(), kUntouched);
    const uint32_t size = SM2_ExtDecrypt(privateKey.data(), ciphertext.data(), static_cast<uint32_t>(ciphertext.size()),
                                         plaintext.data());
    if (size == 0) {
        EXPECT_EQ(plaintext, Bytes(ciphertext.size(), kUntouched)) << "a refused decryption wrote to the output";
        return std::nullopt;
    }
    plaintext.resize(size);
    return plaintext;
}

// Returns r and s as 64 bytes, or an empty result when the signer refuses, after checking that the
// refusal wrote nothing.
Bytes Sign(ByteView privateKey, ByteView e) {
    Bytes signature(kSm2SignatureSize, kUntouched);
    if (SM2_ExtSign(privateKey.data(), e.data(), static_cast<uint32_t>(e.size()), signature.data()) !=
        kSm2SignatureSize) {
        EXPECT_EQ(signature, Bytes(kSm2SignatureSize, kUntouched)) << "a refused signature wrote to the output";
        return {};
    }
    return signature;
}

bool Verify(ByteView publicKey, ByteView e, ByteView signature) {
    return SM2_ExtVerify(publicKey.data(), e.data(), static_cast<uint32_t>(e.size()), signature.data()) == 1;
}

// Takes its bytes by value, so the shared example constants stay unchanged. An offset past the end
// throws instead of writing outside the buffer.
Bytes Flipped(Bytes bytes, size_t offset) {
    bytes.at(offset) ^= 0x01;
    return bytes;
}

TEST(Sm2Curve, IsTheRecommendedCurve) {
    const OwnedEcGroup ours = SM2_CreateGroup(g_sm2CurveData);
    const OwnedEcGroup openssl(EC_GROUP_new_by_curve_name(NID_sm2));
    ASSERT_TRUE(ours && openssl);
    // EC_GROUP_cmp gives 0 for equal groups, so the project's own curve table is held against
    // OpenSSL's built-in curve.
    EXPECT_EQ(EC_GROUP_cmp(ours.get(), openssl.get(), nullptr), 0);

    SM2_CURVE_DATA binaryField = g_sm2CurveData;
    // The parameters describe a curve over a prime field; naming a binary field must make the
    // group creation fail.
    binaryField.fieldType = NID_X9_62_characteristic_two_field;
    SM2_CURVE_DATA notHex = g_sm2CurveData;
    // The last digit is G. OpenSSL's hex parser stops at the first character that is not a hex
    // digit, so an unchecked parse would yield a shorter, wrong b.
    notHex.b = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E9G";
    EXPECT_FALSE(SM2_CreateGroup(binaryField));
    EXPECT_FALSE(SM2_CreateGroup(notHex));
}

TEST(Sm2Decrypt, RecoversTheStandardsExampleAlsoInPlace) {
    EXPECT_EQ(Decrypt(kExamplePrivateKey, kExampleCiphertext), ToBytes(TextBytes("encryption standard")));

    // Here the output is the input buffer itself. The result is 19 bytes long, the 116 of the
    // ciphertext less 97.
    Bytes buffer = kExampleCiphertext;
    ASSERT_EQ(
        SM2_ExtDecrypt(kExamplePrivateKey.data(), buffer.data(), static_cast<uint32_t>(buffer.size()), buffer.data()),
        19u);
    EXPECT_EQ(BytesText(ByteView(buffer).first(19)), "encryption standard");
}

TEST(Sm2Decrypt, RefusesDamagedCiphertextsAndWrongKeys) {
    // The 116 bytes are C1 at 0 to 64 (the marker, X and Y), C2 at 65 to 83 and the hash C3 at 84
    // to 115. The offsets below aim at these parts.
    const Bytes& c = kExampleCiphertext;
    // The example's private key plus one: a valid scalar, so the refusal has to come from the hash
    // check.
    const Bytes otherKey = FromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B9");
    const struct {
        const char* what;
        Bytes privateKey;
        Bytes ciphertext;
    } refused[] = {
        {"C1 not on the curve", kExamplePrivateKey, Flipped(c, 64)},
        {"C1 in no known form", kExamplePrivateKey,
         [&] {
             Bytes b = c;
             b[0] = 0x05;
             return b;
         }()},
        {"C2 changed", kExamplePrivateKey, Flipped(c, 65)},
        {"C3 changed", kExamplePrivateKey, Flipped(c, c.size() - 1)},
        {"C2 cut short", kExamplePrivateKey,
         [&] {
             Bytes b = c;
             // Drops the first byte of C2. The lengths still add up, with 18 bytes of plaintext,
             // so it is again the hash that must fail.
             b.erase(b.begin() + 65);
             return b;
         }()},
        {"no C2 at all", kExamplePrivateKey, Bytes(c.begin(), c.begin() + 97)},
        {"shorter than C1 and C3", kExamplePrivateKey, Bytes(c.begin(), c.begin() + 96)},
        {"another key", otherKey, c},
        {"a private key of 0", Bytes(32, 0), c},
        {"a private key of n", kOrder, c},
        {"a private key above n", Bytes(32, 0xFF), c},
    };
    // Among these, 97 bytes leave an empty C2 and 96 leave less than none. In unsigned arithmetic
    // 96 - 97 wraps to a huge length, so the size has to be compared before it is subtracted.
    for (const auto& [what, privateKey, ciphertext] : refused)
        EXPECT_EQ(Decrypt(privateKey, ciphertext), std::nullopt) << what;
}

TEST(Sm2Encrypt, OpenSslDecryptsOurCiphertextsAndWeDecryptItsOwn) {
    const OpenSslSm2Key key = GenerateSm2Key();
    // The key stream is made 32 bytes at a time by SM3: 32 fills one round exactly, 1 and 16 use
    // part of one, and 300 needs ten, the last one cut short.
    for (const size_t length : {1, 16, 32, 300}) {
        const Bytes plaintext = RandomBytes(length);
        const Bytes ours = Encrypt(key.publicKey, plaintext);
        ASSERT_EQ(ours.size(), length + 97);
        EXPECT_EQ(ours[0], 0x04);
        // OpenSSL reading our output, and our code reading OpenSSL's, rules out an error that
        // encryption and decryption share and that a round trip alone would hide.
        EXPECT_EQ(OpenSslSm2Decrypt(key, ours), plaintext) << length;
        EXPECT_EQ(Decrypt(key.privateKey, ours), plaintext) << length;
        EXPECT_EQ(Decrypt(key.privateKey, OpenSslSm2Encrypt(key, plaintext)), plaintext) << length;
    }
}

TEST(Sm2Encrypt, ASingleByteIsAlwaysMasked) {
    // One byte in 256 of the key streams is zero and must make another k: each ciphertext still decrypts, and its C2
    // differs from the plaintext.
    const OpenSslSm2Key key = GenerateSm2Key();
    const Bytes plaintext{0x5A};
    // With a chance of 1 in 256 per run, 1200 runs meet a zero key stream about 4.7 times on
    // average; about one time in a hundred they meet none.
    for (int i = 0; i < 1200; ++i) {
        const Bytes ciphertext = Encrypt(key.publicKey, plaintext);
        ASSERT_EQ(ciphertext.size(), 98u);
        // Offset 65 is the single byte of C2. It would equal the plaintext if the key stream byte
        // were zero, because C2 is the XOR of the two.
        ASSERT_NE(ciphertext[65], plaintext[0]);
        ASSERT_EQ(OpenSslSm2Decrypt(key, ciphertext), plaintext);
    }
}

TEST(Sm2Encrypt, SizesFollowTheKeysCurve) {
    const OwnedEcGroup group = SM2_CreateGroup(g_sm2CurveData);
    // The arguments after the group are X, Y and the private scalar in hex. This key has the
    // scalar 1 and no public point, which is enough to work out sizes.
    const OwnedEcKey key = SM2_CreateKey(*group, nullptr, nullptr, "01");
    ASSERT_TRUE(key);
    EXPECT_EQ(SM2EA_encrypt_size(16, key.get()), 113u);
    EXPECT_EQ(SM2EA_encrypt_size(32, key.get()), 129u);
    EXPECT_EQ(SM2EA_encrypt_size(16, nullptr), 0u);

    // A key without a public point encrypts nothing, and one without a private scalar decrypts nothing.
    Bytes out(200, kUntouched);
    EXPECT_EQ(SM2EA_encrypt(Bytes(16, 1), out, key.get()), 0u);
    // The base point is a valid public key, that of the scalar 1. The decryption below is thus
    // refused for the missing scalar, and the encryption after it for the short output.
    const OwnedEcKey publicOnly = SM2_CreateKey(*group, g_sm2CurveData.gx, g_sm2CurveData.gy, nullptr);
    ASSERT_TRUE(publicOnly);
    EXPECT_EQ(SM2EA_decrypt(kExampleCiphertext, out, publicOnly.get()), 0u);
    // Nor into an output too short for the ciphertext.
    EXPECT_EQ(SM2EA_encrypt(Bytes(16, 1), ByteSpan(out).first(112), publicOnly.get()), 0u);
    EXPECT_EQ(out, Bytes(200, kUntouched));
}

TEST(Sm2Verify, AcceptsTheStandardsExampleAndNothingChanged) {
    EXPECT_TRUE(Verify(kExamplePublicKey, kExampleDigest, kExampleSignature));
    // Byte 31 is the last of e and of r, and byte 63 the last of s, so each part is changed by one
    // bit in turn.
    EXPECT_FALSE(Verify(kExamplePublicKey, Flipped(kExampleDigest, 31), kExampleSignature));
    EXPECT_FALSE(Verify(kExamplePublicKey, kExampleDigest, Flipped(kExampleSignature, 31)));
    EXPECT_FALSE(Verify(kExamplePublicKey, kExampleDigest, Flipped(kExampleSignature, 63)));
    EXPECT_FALSE(Verify(GenerateSm2Key().publicKey, kExampleDigest, kExampleSignature));
}

// A valid signature whose s is 1, made with OpenSSL's arithmetic from the example's key and k: 1 + n still fits in
// 32 bytes and is the same number modulo n, so only the range check can refuse it.
struct CraftedSignature {
    // Worked out last, to fit the chosen r; it is not the hash of a known message. That is
    // possible because SM2_ExtVerify takes the digest directly.
    Bytes e;
    // s is not kept, since it is 1 by construction and the caller writes it out.
    Bytes r;
};

// Runs the signing equations backwards from s = 1. With small numbers, n = 11, d = 3 and k = 7: r
// = (7 - 1 - 3) / 3 = 1, and signing gives s = (7 - 1 * 3) / (1 + 3) = 1 again.
CraftedSignature SignatureWithSOfOne() {
    using Bn = Owned<BIGNUM, BN_free>;
    const Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
    const Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    const Owned<EC_POINT, EC_POINT_free> kG(EC_POINT_new(group.get()));
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    const Bn d(BN_bin2bn(kExamplePrivateKey.data(), 32, nullptr)), k(BN_bin2bn(kExampleK.data(), 32, nullptr));
    const Bn x1(BN_new()), onePlusD(BN_dup(d.get())), dInverse(BN_new()), r(BN_new()), e(BN_new());
    // s = (1 + d)^-1 (k - r d) = 1 when r = (k - 1 - d) / d; then e = r - x1.
    EXPECT_TRUE(EC_POINT_mul(group.get(), kG.get(), k.get(), nullptr, nullptr, ctx.get()) &&
                EC_POINT_get_affine_coordinates(group.get(), kG.get(), x1.get(), nullptr, ctx.get()) &&
                BN_add_word(onePlusD.get(), 1) && BN_mod_inverse(dInverse.get(), d.get(), n, ctx.get()) &&
                BN_mod_sub(r.get(), k.get(), onePlusD.get(), n, ctx.get()) &&
                BN_mod_mul(r.get(), r.get(), dInverse.get(), n, ctx.get()) &&
                BN_mod_sub(e.get(), r.get(), x1.get(), n, ctx.get()));
    CraftedSignature crafted{Bytes(32), Bytes(32)};
    // The padded form writes a full 32 bytes, so a small number keeps its leading zeros and its
    // place in the signature.
    EXPECT_EQ(BN_bn2binpad(e.get(), crafted.e.data(), 32), 32);
    EXPECT_EQ(BN_bn2binpad(r.get(), crafted.r.data(), 32), 32);
    return crafted;
}

TEST(Sm2Verify, RefusesROrSOutsideOneToNMinusOne) {
    const ByteView r = ByteView(kExampleSignature).first(32), s = ByteView(kExampleSignature).last(32);
    // 32 bytes of FF are the largest value that fits the field and lie above n.
    const Bytes zero(32, 0), above(32, 0xFF);
    for (const Bytes& signature : {Join(zero, s), Join(kOrder, s), Join(above, s), Join(r, zero), Join(r, kOrder),
                                   Join(r, above), Join(zero, zero)})
        EXPECT_FALSE(Verify(kExamplePublicKey, kExampleDigest, signature)) << ToHex(signature);

    const CraftedSignature crafted = SignatureWithSOfOne();
    Bytes one(32, 0), onePlusN = kOrder;
    one[31] = 1;
    // The last byte of n is 23, so adding 1 gives 24 without a carry.
    onePlusN[31] += 1;
    // The control: the crafted signature must pass with s = 1, or the refusal of 1 + n below would
    // prove nothing.
    EXPECT_TRUE(Verify(kExamplePublicKey, crafted.e, Join(crafted.r, one)));
    EXPECT_FALSE(Verify(kExamplePublicKey, crafted.e, Join(crafted.r, onePlusN)));
}

TEST(Sm2Sign, OpenSslVerifiesOurSignaturesAndWeVerifyItsOwn) {
    const OpenSslSm2Key key = GenerateSm2Key();
    for (int i = 0; i < 8; ++i) {
        const Bytes e = RandomBytes(32);
        const Bytes ours = Sign(key.privateKey, e);
        ASSERT_EQ(ours.size(), kSm2SignatureSize);
        EXPECT_TRUE(OpenSslSm2Verify(key, e, ours));
        EXPECT_TRUE(Verify(key.publicKey, e, ours));
        // Shows that OpenSSL's check also says no, so its yes above carries weight.
        EXPECT_FALSE(OpenSslSm2Verify(key, Flipped(e, 0), ours));

        const Bytes theirs = OpenSslSm2Sign(key, e);
        EXPECT_TRUE(Verify(key.publicKey, e, theirs));
        // Offset 40 lies within s.
        EXPECT_FALSE(Verify(key.publicKey, e, Flipped(theirs, 40)));
    }
}

TEST(Sm2Sign, ShortRAndSKeepTheirLeadingZeros) {
    const OpenSslSm2Key key = GenerateSm2Key();
    const Bytes e = RandomBytes(32);
    bool shortR = false, shortS = false;
    // r and s each start with a zero byte about once in 256 signatures, so 5000 tries almost
    // surely show both, and the loop ends once they have. It relies on a fresh k per call: the key
    // and e stay the same, so a fixed k would repeat one signature.
    for (int i = 0; i < 5000 && !(shortR && shortS); ++i) {
        const Bytes signature = Sign(key.privateKey, e);
        ASSERT_EQ(signature.size(), kSm2SignatureSize);
        // Signatures without a leading zero byte say nothing here. Those that have one must still
        // be 64 bytes with r and s in their places, which OpenSSL confirms.
        if (signature[0] != 0 && signature[32] != 0)
            continue;
        shortR |= signature[0] == 0;
        shortS |= signature[32] == 0;
        EXPECT_TRUE(OpenSslSm2Verify(key, e, signature)) << ToHex(signature);
    }
    EXPECT_TRUE(shortR && shortS);
}

// n is 0 modulo n, and a larger value would sign as another, smaller key if it were simply
// reduced. Sign also checks that these refusals leave the output alone.
TEST(Sm2Sign, RefusesPrivateKeysOutsideTheOrder) {
    // n - 1 is refused as well: 1 + d has no inverse modulo n.
    for (const Bytes& d : {Bytes(32, 0), kOrder, Bytes(32, 0xFF), kOrderMinusOne})
        EXPECT_TRUE(Sign(d, kExampleDigest).empty()) << ToHex(d);
}

TEST(Sm2Keys, PublicKeysOffTheCurveAreRefused) {
    // Three kinds of bad point: X of the base point with a wrong Y, both coordinates 0, and both
    // coordinates above the field prime.
    Bytes offCurve = FromHex(g_sm2CurveData.gx);
    Append(offCurve, Flipped(FromHex(g_sm2CurveData.gy), 31));
    // (0, 0) is how the point at infinity is often written; it is not on this curve.
    for (const Bytes& publicKey : {offCurve, Bytes(64, 0), Bytes(64, 0xFF)}) {
        EXPECT_TRUE(Encrypt(publicKey, Bytes(16, 1)).empty()) << ToHex(publicKey);
        // The digest and signature are the valid example, so the key is what has to be refused.
        EXPECT_FALSE(Verify(publicKey, kExampleDigest, kExampleSignature)) << ToHex(publicKey);
    }
}

TEST(Sm2Ext, NullPointersAndEmptyInputsAreRefused) {
    // Long enough for the lengths passed below, and not zero, so each call has one bad argument
    // and otherwise usable ones.
    const Bytes in(200, 1);
    Bytes out(300, kUntouched);
    const uint8_t* key = kExamplePublicKey.data();
    const uint8_t* d = kExamplePrivateKey.data();
    const uint8_t* c = kExampleCiphertext.data();
    const uint32_t n = static_cast<uint32_t>(kExampleCiphertext.size());
    EXPECT_EQ(SM2_ExtEncrypt(nullptr, in.data(), 16, out.data()), 0u);
    EXPECT_EQ(SM2_ExtEncrypt(key, nullptr, 16, out.data()), 0u);
    EXPECT_EQ(SM2_ExtEncrypt(key, in.data(), 16, nullptr), 0u);
    EXPECT_EQ(SM2_ExtEncrypt(key, in.data(), 0, out.data()), 0u);
    EXPECT_EQ(SM2_ExtDecrypt(nullptr, c, n, out.data()), 0u);
    EXPECT_EQ(SM2_ExtDecrypt(d, nullptr, n, out.data()), 0u);
    EXPECT_EQ(SM2_ExtDecrypt(d, c, n, nullptr), 0u);
    EXPECT_EQ(SM2_ExtSign(nullptr, in.data(), 32, out.data()), 0u);
    EXPECT_EQ(SM2_ExtSign(d, nullptr, 32, out.data()), 0u);
    EXPECT_EQ(SM2_ExtSign(d, in.data(), 0, out.data()), 0u);
    EXPECT_EQ(SM2_ExtSign(d, in.data(), 32, nullptr), 0u);
    EXPECT_EQ(SM2_ExtVerify(nullptr, kExampleDigest.data(), 32, kExampleSignature.data()), 0u);
    EXPECT_EQ(SM2_ExtVerify(key, nullptr, 32, kExampleSignature.data()), 0u);
    EXPECT_EQ(SM2_ExtVerify(key, kExampleDigest.data(), 0, kExampleSignature.data()), 0u);
    EXPECT_EQ(SM2_ExtVerify(key, kExampleDigest.data(), 32, nullptr), 0u);
    // The calls above share this buffer, so one check at the end covers the refusals that were
    // given an output.
    EXPECT_EQ(out, Bytes(300, kUntouched));
}

} // namespace
} // namespace useal::test
