/*
 * Wraps OpenSSL's big-number and curve calls for the encryption code. EcScalarSize gives the one
 * width that coordinates are written with, and EncodeUncompressed uses BignumToField to keep that
 * width when a number has leading zeros. Failures come back as 0, false, null or empty, except in
 * the cofactor check, where true means refuse.
 */
#include "share/SM2/sm2_arith.h"

namespace useal {

size_t EcScalarSize(const EC_GROUP* group) {
    const int bits = group ? EC_GROUP_order_bits(group) : 0;
    // Rounds up to whole bytes: 256 bits give (256 + 7) / 8 = 32, 521 bits give 66.
    return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

OwnedBignum BignumFromBytes(ByteView bigEndian) {
    return OwnedBignum(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

bool BignumToField(const BIGNUM& number, ByteSpan field) {
    return BN_bn2binpad(&number, field.data(), static_cast<int>(field.size())) == static_cast<int>(field.size());
}

bool IsValidPublicPoint(const EC_GROUP& group, const EC_POINT& point, BN_CTX* ctx) {
    return EC_POINT_is_at_infinity(&group, &point) == 0 && EC_POINT_is_on_curve(&group, &point, ctx) == 1;
}

bool IsCofactorMultipleAtInfinity(const EC_GROUP& group, const EC_POINT& point, BN_CTX* ctx) {
    const BIGNUM* cofactor = EC_GROUP_get0_cofactor(&group);
    OwnedEcPoint multiple(EC_POINT_new(&group));
    if (!cofactor || !multiple || !EC_POINT_mul(&group, multiple.get(), nullptr, &point, cofactor, ctx))
        return true;
    return EC_POINT_is_at_infinity(&group, multiple.get()) != 0;
}

bool IsScalarInRange(const BIGNUM& scalar, const BIGNUM& order) {
    return !BN_is_negative(&scalar) && !BN_is_zero(&scalar) && BN_cmp(&scalar, &order) < 0;
}

OwnedBignum RandomScalar(const BIGNUM& order) {
    OwnedBignum k(BN_new());
    if (!k)
        return nullptr;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    do {
        // The draw covers 0 to n - 1, so zero is the one value that has to be drawn again.
        if (!BN_priv_rand_range(k.get(), &order))
            return nullptr;
    } while (BN_is_zero(k.get()));
    return k;
}

SecureBytes EncodeUncompressed(const EC_GROUP& group, const EC_POINT& point, size_t coordinateSize, BN_CTX* ctx) {
    OwnedBignum x(BN_new()), y(BN_new());
    if (!x || !y || EC_POINT_is_at_infinity(&group, &point) ||
        !EC_POINT_get_affine_coordinates(&group, &point, x.get(), y.get(), ctx))
        return {};
    SecureBytes encoded(1 + 2 * coordinateSize);
    encoded[0] = POINT_CONVERSION_UNCOMPRESSED;
    // With 32-byte coordinates, x fills bytes 1 to 32 and y bytes 33 to 64 of the 65.
    if (!BignumToField(*x, ByteSpan(encoded).subspan(1, coordinateSize)) ||
        !BignumToField(*y, ByteSpan(encoded).subspan(1 + coordinateSize)))
        return {};
    return encoded;
}

} // namespace useal
