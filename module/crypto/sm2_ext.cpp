/*
 * Carries out SM2 encryption, decryption, signing and verification for callers that hold raw key
 * bytes. Those bytes are spelled as hexadecimal text, parsed into big numbers and checked against
 * a freshly built curve group before they become an OpenSSL key. Encryption and decryption are
 * then handed to the SM2EA functions, while signing and verification do the arithmetic here and
 * share SM2_ComputeR. Digests are taken as they come, without any hashing. Failures end in 0 or a
 * null owner, and the owning types release what was built so far.
 */
#include "crypto/sm2_ext.h"

#include "share/SM2/sm2ea.h"

#include <openssl/obj_mac.h>

#include <cstring>

namespace useal {
namespace {

static_assert(kSm2PrimeField == NID_X9_62_prime_field);

// Longest plaintext whose ciphertext length still fits the answer.
constexpr uint32_t kMaxPlaintext = 0x7FFFFFFF - kSm2CiphertextOverhead;

using HexText = SecureVector<char>;

// The whole text must be hexadecimal digits: BN_hex2bn would take a sign and stop quietly at any other character.
OwnedBignum _BignumFromHex(const char* text) {
    BIGNUM* number = nullptr;
    // BN_hex2bn answers how many characters it used: for 12G4 that is 2 of 4, so the text is
    // refused. It counts a leading minus sign too, hence the separate test. A partly read number
    // still has to be freed.
    if (!text || *text == '\0' || *text == '-' || BN_hex2bn(&number, text) != static_cast<int>(std::strlen(text))) {
        BN_clear_free(number);
        return nullptr;
    }
    return OwnedBignum(number);
}

// Upper-case digits and a terminating zero; wiped when freed, since it may spell a private key.
HexText _HexText(ByteView bytes) {
    constexpr char digits[] = "0123456789ABCDEF";
    HexText text;
    // Exact room for two digits a byte and the zero, so no growth moves the digits to another
    // block.
    text.reserve(2 * bytes.size() + 1);
    for (const uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    text.push_back('\0');
    return text;
}

OwnedEcKey _KeyOnCurve(const char* x, const char* y, const char* d) {
    const OwnedEcGroup group = SM2_CreateGroup(g_sm2CurveData);
    return group ? SM2_CreateKey(*group, x, y, d) : nullptr;
}

OwnedEcKey _PublicKey(const uint8_t* publicKey) {
    const ByteView key(publicKey, kSm2PublicKeySize);
    // X is the first half and Y the second. The temporary texts live until the call returns, so
    // their pointers stay valid.
    return _KeyOnCurve(_HexText(key.first(kSm2PublicKeySize / 2)).data(),
                       _HexText(key.last(kSm2PublicKeySize / 2)).data(), nullptr);
}

OwnedEcKey _PrivateKey(const uint8_t* privateKey) {
    return _KeyOnCurve(nullptr, nullptr, _HexText({privateKey, kSm2PrivateKeySize}).data());
}

// r = (e + x1) mod n.
OwnedBignum SM2_ComputeR(const BIGNUM& e, const BIGNUM& x1, const BIGNUM& order, BN_CTX* ctx) {
    OwnedBignum r(BN_new());
    return r && BN_mod_add(r.get(), &e, &x1, &order, ctx) ? std::move(r) : nullptr;
}

// s = ((1 + d)^-1 (k - r d)) mod n. Null also when 1 + d has no inverse, that is for d = n - 1.
OwnedBignum SM2_ComputeS(const BIGNUM& d, const BIGNUM& k, const BIGNUM& r, const BIGNUM& order, BN_CTX* ctx) {
    OwnedBignum onePlusD(BN_new()), inverse(BN_new()), rd(BN_new()), s(BN_new());
    if (!onePlusD || !inverse || !rd || !s || !BN_copy(onePlusD.get(), &d) || !BN_add_word(onePlusD.get(), 1))
        return nullptr;
    // 1 + d is as secret as d, so OpenSSL is told to invert it in constant time.
    BN_set_flags(onePlusD.get(), BN_FLG_CONSTTIME);
    // With n = 11, d = 3, k = 7 and r = 5: the inverse of 4 is 3, r d is 4, k - r d is 3, so s =
    // 9.
    if (!BN_mod_inverse(inverse.get(), onePlusD.get(), &order, ctx) || !BN_mod_mul(rd.get(), &r, &d, &order, ctx) ||
        !BN_mod_sub(s.get(), &k, rd.get(), &order, ctx) || !BN_mod_mul(s.get(), inverse.get(), s.get(), &order, ctx))
        return nullptr;
    return s;
}

// The x of [s]G + [t]Q; null for the point at infinity or a failure.
OwnedBignum SM2_ComputePoint(const EC_GROUP& group, const BIGNUM& s, const BIGNUM& t, const EC_POINT& q, BN_CTX* ctx) {
    OwnedEcPoint sum(EC_POINT_new(&group));
    OwnedBignum x(BN_new());
    if (!sum || !x || !EC_POINT_mul(&group, sum.get(), &s, &q, &t, ctx) || EC_POINT_is_at_infinity(&group, sum.get()) ||
        !EC_POINT_get_affine_coordinates(&group, sum.get(), x.get(), nullptr, ctx))
        return nullptr;
    return x;
}

} // namespace

OwnedEcGroup SM2_CreateGroup(const SM2_CURVE_DATA& curve) {
    if (curve.fieldType != kSm2PrimeField)
        return nullptr;
    const OwnedBignum p = _BignumFromHex(curve.p), a = _BignumFromHex(curve.a), b = _BignumFromHex(curve.b),
                      gx = _BignumFromHex(curve.gx), gy = _BignumFromHex(curve.gy), n = _BignumFromHex(curve.n);
    OwnedBignum one(BN_new());
    OwnedBnCtx ctx(BN_CTX_new());
    if (!p || !a || !b || !gx || !gy || !n || !one || !ctx || !BN_one(one.get()))
        return nullptr;
    OwnedEcGroup group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!group)
        return nullptr;
    OwnedEcPoint generator(EC_POINT_new(group.get()));
    // The last argument is the cofactor. It is one, so n must be the number of points on any curve
    // passed in.
    if (!generator || !EC_POINT_set_affine_coordinates(group.get(), generator.get(), gx.get(), gy.get(), ctx.get()) ||
        !EC_GROUP_set_generator(group.get(), generator.get(), n.get(), one.get()))
        return nullptr;
    if (curve.seed && curve.seedLength != 0 && !EC_GROUP_set_seed(group.get(), curve.seed, curve.seedLength))
        return nullptr;
    return group;
}

OwnedEcKey SM2_CreateKey(const EC_GROUP& group, const char* x, const char* y, const char* d) {
    OwnedEcKey key(EC_KEY_new());
    // The key keeps its own copy of the group, so the caller may free the one passed in.
    if (!key || !EC_KEY_set_group(key.get(), &group))
        return nullptr;
    // Half a point is ignored: without both coordinates the key has no public point, and none is
    // derived from d.
    if (x && y) {
        const OwnedBignum px = _BignumFromHex(x), py = _BignumFromHex(y);
        OwnedEcPoint point(EC_POINT_new(&group));
        OwnedBnCtx ctx(BN_CTX_new());
        // Setting the coordinates refuses a point off the curve, and the point at infinity has none; both are
        // asked again, since a key that is not the curve's would betray the plaintext or pass any signature.
        if (!px || !py || !point || !ctx ||
            !EC_POINT_set_affine_coordinates(&group, point.get(), px.get(), py.get(), ctx.get()) ||
            !IsValidPublicPoint(group, *point, ctx.get()) || !EC_KEY_set_public_key(key.get(), point.get()))
            return nullptr;
    }
    if (d) {
        const OwnedBignum scalar = _BignumFromHex(d);
        const BIGNUM* order = EC_GROUP_get0_order(&group);
        if (!scalar || !order || !IsScalarInRange(*scalar, *order) || !EC_KEY_set_private_key(key.get(), scalar.get()))
            return nullptr;
    }
    return key;
}

uint32_t SM2_ExtEncrypt(const uint8_t* publicKey, const uint8_t* input, uint32_t inputLength, uint8_t* output) {
    if (!publicKey || !input || !output || inputLength == 0 || inputLength > kMaxPlaintext)
        return 0;
    const OwnedEcKey key = _PublicKey(publicKey);
    const size_t size = SM2EA_encrypt_size(inputLength, key.get());
    if (size == 0)
        return 0;
    return static_cast<uint32_t>(SM2EA_encrypt({input, inputLength}, {output, size}, key.get()));
}

uint32_t SM2_ExtDecrypt(const uint8_t* privateKey, const uint8_t* ciphertext, uint32_t ciphertextLength,
                        uint8_t* output) {
    // Refusing a ciphertext of bare overhead keeps the subtraction below from wrapping and leaves
    // at least one byte of plaintext.
    if (!privateKey || !ciphertext || !output || ciphertextLength <= kSm2CiphertextOverhead)
        return 0;
    const OwnedEcKey key = _PrivateKey(privateKey);
    return static_cast<uint32_t>(
        SM2EA_decrypt({ciphertext, ciphertextLength}, {output, ciphertextLength - kSm2CiphertextOverhead}, key.get()));
}

uint32_t SM2_ExtSign(const uint8_t* privateKey, const uint8_t* digest, uint32_t digestLength, uint8_t* signature) {
    if (!privateKey || !digest || !signature || digestLength == 0)
        return 0;
    const OwnedBignum e = BignumFromBytes({digest, digestLength});
    const OwnedEcKey key = _PrivateKey(privateKey);
    OwnedBnCtx ctx(BN_CTX_new());
    if (!e || !key || !ctx)
        return 0;
    const EC_GROUP& group = *EC_KEY_get0_group(key.get());
    const BIGNUM& d = *EC_KEY_get0_private_key(key.get());
    const BIGNUM* order = EC_GROUP_get0_order(&group);
    OwnedEcPoint kG(EC_POINT_new(&group));
    OwnedBignum x1(BN_new()), rPlusK(BN_new());
    if (!order || !kG || !x1 || !rPlusK)
        return 0;

    for (;;) {
        const OwnedBignum k = RandomScalar(*order);
        if (!k || !EC_POINT_mul(&group, kG.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_get_affine_coordinates(&group, kG.get(), x1.get(), nullptr, ctx.get()))
            return 0;
        const OwnedBignum r = SM2_ComputeR(*e, *x1, *order, ctx.get());
        if (!r || !BN_add(rPlusK.get(), r.get(), k.get()))
            return 0;
        // If r + k = n then k - r d equals -r (1 + d), so s = -r and r + s is 0 mod n, which
        // SM2_ExtVerify refuses. With n = 11, d = 3, r = 5 and k = 6, s is 6.
        if (BN_is_zero(r.get()) || BN_cmp(rPlusK.get(), order) == 0)
            continue;
        const OwnedBignum s = SM2_ComputeS(d, *k, *r, *order, ctx.get());
        // Another k would not help when 1 + d has no inverse, so this ends the loop.
        if (!s)
            return 0;
        if (BN_is_zero(s.get()))
            continue;
        // Both halves are built aside first, so the caller's signature buffer is untouched unless
        // everything succeeded.
        std::array<uint8_t, kSm2SignatureSize> rs;
        if (!BignumToField(*r, ByteSpan(rs).first(32)) || !BignumToField(*s, ByteSpan(rs).last(32)))
            return 0;
        std::ranges::copy(rs, signature);
        return kSm2SignatureSize;
    }
}

uint32_t SM2_ExtVerify(const uint8_t* publicKey, const uint8_t* digest, uint32_t digestLength,
                       const uint8_t* signature) {
    if (!publicKey || !digest || !signature || digestLength == 0)
        return 0;
    const OwnedBignum r = BignumFromBytes({signature, 32}), s = BignumFromBytes({signature + 32, 32}),
                      e = BignumFromBytes({digest, digestLength});
    const OwnedEcKey key = _PublicKey(publicKey);
    OwnedBnCtx ctx(BN_CTX_new());
    OwnedBignum t(BN_new());
    if (!r || !s || !e || !key || !ctx || !t)
        return 0;
    const EC_GROUP& group = *EC_KEY_get0_group(key.get());
    const BIGNUM* order = EC_GROUP_get0_order(&group);
    // With t = 0 the public key would drop out of [s]G + [t]Q, so such a pair is refused before
    // the point is computed.
    if (!order || !IsScalarInRange(*r, *order) || !IsScalarInRange(*s, *order) ||
        !BN_mod_add(t.get(), r.get(), s.get(), order, ctx.get()) || BN_is_zero(t.get()))
        return 0;
    // As Q = [d]G, the sum is [s + t d]G = [k]G. The numbers in SM2_ComputeS give t = 14 mod 11 =
    // 3 and 9 + 3 * 3 = 18 mod 11 = 7, the k that was used.
    const OwnedBignum x1 = SM2_ComputePoint(group, *s, *t, *EC_KEY_get0_public_key(key.get()), ctx.get());
    const OwnedBignum expected = x1 ? SM2_ComputeR(*e, *x1, *order, ctx.get()) : nullptr;
    // A signature that does not match and a failed calculation both answer 0.
    return expected && BN_cmp(expected.get(), r.get()) == 0 ? 1 : 0;
}

} // namespace useal
