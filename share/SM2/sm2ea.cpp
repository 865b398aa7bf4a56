/*
 * Encrypts and decrypts by masking the message with a key stream derived from a shared curve
 * point. The sender gets that point as [k]P from a fresh scalar k and the public point P, the
 * receiver as [d]C1 from the private scalar d; both are the same point because C1 is [k]G and P is
 * [d]G. _KeyStream and _CheckValue then work on the same encoded bytes on both sides. Both
 * directions finish in a private buffer and write to the output as their last step.
 */
#include "share/SM2/sm2ea.h"

#include "crypto/sm3.h"
#include "foundation/byte_reader.h"
#include "share/SM2/sm2_arith.h"

#include <openssl/crypto.h>

namespace useal {
namespace {

// SM3_Final fills a Check with a whole digest, so the two lengths have to agree.
static_assert(kSm2CheckSize == kSm3DigestSize);

// Operands of the KDF and of C3 are bounded by what SM3_KDF accepts.
constexpr size_t kMaxPlaintext = 0x7FFFFFFF;

using Check = SecureArray<kSm2CheckSize>;

// C3 = SM3(x2 || M || y2), with `shared` the encoded point 0x04 || x2 || y2.
Check _CheckValue(ByteView shared, ByteView plaintext) {
    // The encoding must not be empty, or the subtraction wraps; both callers test for that first.
    // 65 bytes give (65 - 1) / 2 = 32.
    const size_t coordinateSize = (shared.size() - 1) / 2;
    Check check;
    SM3_CTX context{};
    SM3_Init(&context, 256);
    SM3_Update(&context, shared.data() + 1, coordinateSize);
    SM3_Update(&context, plaintext.data(), plaintext.size());
    SM3_Update(&context, shared.data() + 1 + coordinateSize, coordinateSize);
    SM3_Final(check.data(), &context);
    // The context has absorbed the shared point and the plaintext, so it is wiped like them.
    Wipe(&context, sizeof context);
    return check;
}

// t = KDF(x2 || y2, length); empty when the KDF fails or t is all zeros, which would leave the plaintext unmasked.
SecureBytes _KeyStream(ByteView shared, size_t length) {
    SecureBytes stream(length);
    const ByteView z = shared.subspan(1);
    // The casts to int32_t keep their value because both callers hold the length to kMaxPlaintext.
    if (SM3_KDF(z.data(), static_cast<int32_t>(z.size()), static_cast<int32_t>(length), stream.data()) != 1 ||
        IsAllZero(stream))
        return {};
    return stream;
}

// The output's length sets the count, so both inputs must be at least that long.
void _Xor(ByteView a, ByteView b, ByteSpan out) {
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] ^ b[i];
}

} // namespace

size_t SM2EA_encrypt_size(size_t plaintextLength, const EC_KEY* key) {
    const size_t coordinateSize = EcScalarSize(key ? EC_KEY_get0_group(key) : nullptr);
    return coordinateSize == 0 ? 0 : plaintextLength + 2 * coordinateSize + 1 + kSm2CheckSize;
}

size_t SM2EA_encrypt(ByteView plaintext, ByteSpan output, const EC_KEY* key) {
    const size_t size = SM2EA_encrypt_size(plaintext.size(), key);
    // A size of 0 covers a missing key or group, so this test has to come before the group is
    // dereferenced below.
    if (size == 0 || plaintext.empty() || plaintext.size() > kMaxPlaintext || output.size() < size)
        return 0;
    const EC_GROUP& group = *EC_KEY_get0_group(key);
    const EC_POINT* publicPoint = EC_KEY_get0_public_key(key);
    const BIGNUM* order = EC_GROUP_get0_order(&group);
    const size_t coordinateSize = EcScalarSize(&group);
    OwnedBnCtx ctx(BN_CTX_new());
    OwnedEcPoint c1Point(EC_POINT_new(&group)), sharedPoint(EC_POINT_new(&group));
    if (!publicPoint || !order || !ctx || !c1Point || !sharedPoint ||
        !IsValidPublicPoint(group, *publicPoint, ctx.get()) ||
        IsCofactorMultipleAtInfinity(group, *publicPoint, ctx.get()))
        return 0;

    // Built aside and copied at the end, so that a failure leaves the output as it was and the plaintext may share
    // its buffer.
    SecureBytes ciphertext(size);
    const ByteSpan c1 = ByteSpan(ciphertext).first(1 + 2 * coordinateSize);
    const ByteSpan c2 = ByteSpan(ciphertext).subspan(c1.size(), plaintext.size());
    const ByteSpan c3 = ByteSpan(ciphertext).last(kSm2CheckSize);
    for (;;) {
        const OwnedBignum k = RandomScalar(*order);
        // Both products use the same k: C1 is [k]G, from the generator, and the shared point is
        // [k]P. Each round overwrites both points, so nothing of a rejected k stays in them.
        if (!k || !EC_POINT_mul(&group, c1Point.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_mul(&group, sharedPoint.get(), nullptr, publicPoint, k.get(), ctx.get()))
            return 0;
        const SecureBytes c1Bytes = EncodeUncompressed(group, *c1Point, coordinateSize, ctx.get());
        const SecureBytes shared = EncodeUncompressed(group, *sharedPoint, coordinateSize, ctx.get());
        if (c1Bytes.empty() || shared.empty())
            return 0;
        const SecureBytes stream = _KeyStream(shared, plaintext.size());
        // Not just a theoretical case: for a one-byte plaintext about one stream in 256 is zero.
        if (stream.empty())
            continue; // an all-zero t: draw another k
        std::ranges::copy(c1Bytes, c1.begin());
        _Xor(plaintext, stream, c2);
        std::ranges::copy(_CheckValue(shared, plaintext), c3.begin());
        break;
    }
    std::ranges::copy(ciphertext, output.begin());
    return size;
}

size_t SM2EA_decrypt(ByteView ciphertext, ByteSpan output, const EC_KEY* key) {
    const size_t overhead = SM2EA_encrypt_size(0, key);
    // Testing for more than the overhead keeps the subtraction from wrapping and refuses an empty
    // message. On a 256-bit group the overhead is 97, so 97 bytes are refused and 113 carry 16
    // bytes of plaintext.
    if (overhead == 0 || ciphertext.size() <= overhead || ciphertext.size() - overhead > kMaxPlaintext)
        return 0;
    const size_t length = ciphertext.size() - overhead;
    if (output.size() < length)
        return 0;
    const EC_GROUP& group = *EC_KEY_get0_group(key);
    const BIGNUM* order = EC_GROUP_get0_order(&group);
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    const size_t coordinateSize = EcScalarSize(&group);
    if (!order || !d || !IsScalarInRange(*d, *order))
        return 0;

    ByteReader reader(ciphertext);
    const ByteView c1 = reader.Take(1 + 2 * coordinateSize);
    const ByteView c2 = reader.Take(length);
    const ByteView c3 = reader.Take(kSm2CheckSize);
    OwnedBnCtx ctx(BN_CTX_new());
    OwnedEcPoint c1Point(EC_POINT_new(&group)), sharedPoint(EC_POINT_new(&group));
    // C1 comes from the ciphertext, so it is checked before the private scalar multiplies it. The
    // tests run from left to right, and the null tests must stay ahead of the calls that
    // dereference the points.
    if (!reader.Ok() || !ctx || !c1Point || !sharedPoint ||
        !EC_POINT_oct2point(&group, c1Point.get(), c1.data(), c1.size(), ctx.get()) ||
        !IsValidPublicPoint(group, *c1Point, ctx.get()) || IsCofactorMultipleAtInfinity(group, *c1Point, ctx.get()) ||
        !EC_POINT_mul(&group, sharedPoint.get(), nullptr, c1Point.get(), d, ctx.get()))
        return 0;
    const SecureBytes shared = EncodeUncompressed(group, *sharedPoint, coordinateSize, ctx.get());
    if (shared.empty())
        return 0;
    const SecureBytes stream = _KeyStream(shared, length);
    // Encryption draws again rather than use such a stream, so no ciphertext made here ends in
    // this refusal.
    if (stream.empty())
        return 0;

    SecureBytes plaintext(length);
    _Xor(c2, stream, plaintext);
    // C3 can only be checked against the recovered plaintext, so unmasking comes first.
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how many bytes matched.
    if (CRYPTO_memcmp(_CheckValue(shared, plaintext).data(), c3.data(), kSm2CheckSize) != 0)
        return 0;
    // C2 and C3 are views into the ciphertext, which may share the output's buffer, so the copy
    // waits until both have been used.
    std::ranges::copy(plaintext, output.begin());
    return length;
}

} // namespace useal
