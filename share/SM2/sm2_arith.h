// What the SM2 operations share on OpenSSL's arithmetic: owners for its objects, numbers and points to and from
// fixed-width big-endian bytes, and the checks that every key and point from outside must pass.
#pragma once

#include "foundation/bytes.h"
#include "foundation/owned.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace useal {

using OwnedBignum = Owned<BIGNUM, BN_clear_free>;
using OwnedBnCtx = Owned<BN_CTX, BN_CTX_free>;
using OwnedEcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using OwnedEcPoint = Owned<EC_POINT, EC_POINT_clear_free>;
using OwnedEcKey = Owned<EC_KEY, EC_KEY_free>;

// The byte length of a coordinate or scalar on the group, taken from its order; 0 when the order cannot be read.
size_t EcScalarSize(const EC_GROUP* group);

// Null when OpenSSL has no memory.
OwnedBignum BignumFromBytes(ByteView bigEndian);

// Writes the number big-endian across the whole field, zeros in front. False if it does not fit.
[[nodiscard]] bool BignumToField(const BIGNUM& number, ByteSpan field);

// A public point from outside: on the curve and not the point at infinity.
bool IsValidPublicPoint(const EC_GROUP& group, const EC_POINT& point, BN_CTX* ctx);

// [h]P at infinity, h the group's cofactor: a point of a small subgroup, which the standard refuses because what it
// masks could be guessed. Also true when the arithmetic fails, so that a caller refuses then too.
bool IsCofactorMultipleAtInfinity(const EC_GROUP& group, const EC_POINT& point, BN_CTX* ctx);

// In [1, n - 1], as a private key, k, r and s must be.
bool IsScalarInRange(const BIGNUM& scalar, const BIGNUM& order);

// A uniform secret in [1, n - 1] from OpenSSL's generator; null when it fails.
OwnedBignum RandomScalar(const BIGNUM& order);

// The point as 0x04, x, y, each coordinate `coordinateSize` bytes long; empty for the point at infinity or a failure.
// Wiped when freed, since a shared point is as secret as the key that made it.
SecureBytes EncodeUncompressed(const EC_GROUP& group, const EC_POINT& point, size_t coordinateSize, BN_CTX* ctx);

} // namespace useal
