#include "simulator/card/mq/sm2_agreement.h"

#include "simulator/card/mq/openssl_owned.h"
#include "simulator/card/mq/sm2.h"

namespace useal::simulator::mq {
namespace {

constexpr size_t kCoordinate = 32;
// w = ceil(ceil(log2 n) / 2) - 1 for the 256-bit order.
constexpr int kW = 127;

OwnedBn ToBn(ByteView bigEndian) {
    return OwnedBn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

bool PutCoordinate(Bytes& out, const BIGNUM* number) {
    uint8_t field[kCoordinate];
    if (BN_bn2binpad(number, field, kCoordinate) != kCoordinate)
        return false;
    Append(out, field);
    return true;
}

// A point from X || Y; null unless it lies on the curve.
OwnedPoint PointOf(ByteView publicKey, BN_CTX* bn) {
    OwnedPoint point(EC_POINT_new(Sm2Group()));
    if (publicKey.size() != 2 * kCoordinate || !point)
        return nullptr;
    const OwnedBn x = ToBn(publicKey.first(kCoordinate)), y = ToBn(publicKey.last(kCoordinate));
    if (!x || !y || EC_POINT_set_affine_coordinates(Sm2Group(), point.get(), x.get(), y.get(), bn) != 1 ||
        EC_POINT_is_on_curve(Sm2Group(), point.get(), bn) != 1)
        return nullptr;
    return point;
}

// x̄ = 2^w + (x mod 2^w) of a point X || Y.
OwnedBn Truncated(ByteView point) {
    OwnedBn x = ToBn(point.first(kCoordinate));
    if (!x)
        return nullptr;
    BN_mask_bits(x.get(), kW); // answers 0 when x lies below 2^w already, which leaves it as it is
    if (BN_set_bit(x.get(), kW) != 1)
        return nullptr;
    return x;
}

Bytes Sm3(ByteView data) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sm3(), nullptr);
    return Bytes(digest, digest + size);
}

// The key-derivation function of GB/T 32918: SM3 over Z and a 32-bit counter from 1.
SecretBytes Kdf(ByteView z, size_t length) {
    SecretBytes key;
    for (uint32_t counter = 1; key.size() < length; ++counter) {
        SecretBytes block(z.begin(), z.end());
        for (int shift = 24; shift >= 0; shift -= 8)
            block.push_back(static_cast<uint8_t>(counter >> shift));
        Append(key, Sm3(block));
    }
    key.resize(length);
    return key;
}

} // namespace

Bytes Sm2Z(ByteView identity, ByteView publicKey) {
    const size_t bits = identity.size() * 8;
    Bytes input{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    Append(input, identity);
    const OwnedBn p(BN_new()), a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new());
    if (!p || !a || !b || !xG || !yG || EC_GROUP_get_curve(Sm2Group(), p.get(), a.get(), b.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(Sm2Group(), EC_GROUP_get0_generator(Sm2Group()), xG.get(), yG.get(), nullptr) !=
            1)
        return {};
    for (const BIGNUM* number : {a.get(), b.get(), xG.get(), yG.get()})
        if (!PutCoordinate(input, number))
            return {};
    Append(input, publicKey);
    return Sm3(input);
}

std::optional<SecretBytes> Sm2AgreeKey(const Sm2Agreement& agreement, size_t length) {
    const OwnedBnCtx bn(BN_CTX_new());
    if (!bn || agreement.ownPair.size() != 3 * kCoordinate || agreement.ownTemporaryPair.size() != 3 * kCoordinate)
        return std::nullopt;
    const OwnedPoint peer = PointOf(agreement.peerPublic, bn.get());
    const OwnedPoint peerTemporary = PointOf(agreement.peerTemporaryPublic, bn.get());
    const OwnedBn d = ToBn(agreement.ownPair.last(kCoordinate));
    const OwnedBn r = ToBn(agreement.ownTemporaryPair.last(kCoordinate));
    const OwnedBn ownBar = Truncated(agreement.ownTemporaryPair.first(2 * kCoordinate));
    const OwnedBn peerBar = Truncated(agreement.peerTemporaryPublic);
    const OwnedBn t(BN_new()), x(BN_new()), y(BN_new());
    const OwnedPoint sum(EC_POINT_new(Sm2Group())), shared(EC_POINT_new(Sm2Group()));
    const BIGNUM* order = EC_GROUP_get0_order(Sm2Group());
    // t = (d + x̄1 · r) mod n; U = [h · t](P + [x̄2] R) with the cofactor h = 1.
    if (!peer || !peerTemporary || !d || !r || !ownBar || !peerBar || !t || !x || !y || !sum || !shared ||
        BN_mod_mul(t.get(), ownBar.get(), r.get(), order, bn.get()) != 1 ||
        BN_mod_add(t.get(), t.get(), d.get(), order, bn.get()) != 1 ||
        EC_POINT_mul(Sm2Group(), sum.get(), nullptr, peerTemporary.get(), peerBar.get(), bn.get()) != 1 ||
        EC_POINT_add(Sm2Group(), sum.get(), sum.get(), peer.get(), bn.get()) != 1 ||
        EC_POINT_mul(Sm2Group(), shared.get(), nullptr, sum.get(), t.get(), bn.get()) != 1 ||
        EC_POINT_is_at_infinity(Sm2Group(), shared.get()) ||
        EC_POINT_get_affine_coordinates(Sm2Group(), shared.get(), x.get(), y.get(), bn.get()) != 1)
        return std::nullopt;
    Bytes z;
    if (!PutCoordinate(z, x.get()) || !PutCoordinate(z, y.get()))
        return std::nullopt;
    Append(z, agreement.zInitiator);
    Append(z, agreement.zResponder);
    SecretBytes key = Kdf(z, length);
    OPENSSL_cleanse(z.data(), z.size());
    return key;
}

} // namespace useal::simulator::mq
