#include "simulator/card/mq/sm2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

namespace useal::simulator::mq {
namespace {

template <auto Free>
struct Releaser {
    template <class T>
    void operator()(T* resource) const {
        Free(resource);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedBn = Owned<BIGNUM, BN_clear_free>;
using OwnedGroup = Owned<EC_GROUP, EC_GROUP_free>;
using OwnedPoint = Owned<EC_POINT, EC_POINT_free>;
using OwnedParamBuild = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OwnedParams = Owned<OSSL_PARAM, OSSL_PARAM_free>;

Bytes Point(ByteView body) {
    Bytes point{0x04};
    Append(point, body.first(64));
    return point;
}

OwnedPkey KeyOf(ByteView body) {
    const Bytes point = Point(body);
    const OwnedBn d(BN_bin2bn(body.data() + 64, 32, nullptr));
    const OwnedParamBuild build(OSSL_PARAM_BLD_new());
    if (!d || !build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        return nullptr;
    const OwnedParams params(OSSL_PARAM_BLD_to_param(build.get()));
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return OwnedPkey(key);
}

void PutDer(Bytes& out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    if (content.size() >= 0x100) {
        out.push_back(0x82);
        AppendBigEndian16(out, static_cast<uint32_t>(content.size()));
    } else if (content.size() >= 0x80) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    Append(out, content);
}

void PutDerInteger(Bytes& out, ByteView bigEndian) {
    while (bigEndian.size() > 1 && bigEndian[0] == 0)
        bigEndian = bigEndian.subspan(1);
    Bytes content = ToBytes(bigEndian);
    if (content[0] & 0x80)
        content.insert(content.begin(), 0);
    PutDer(out, 0x02, content);
}

// OpenSSL reads an SM2 ciphertext as DER: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
Bytes ToDer(ByteView ciphertext) {
    Bytes fields;
    PutDerInteger(fields, ciphertext.first(32));
    PutDerInteger(fields, ciphertext.subspan(32, 32));
    PutDer(fields, 0x04, ciphertext.last(32));
    PutDer(fields, 0x04, ciphertext.subspan(64, ciphertext.size() - kSm2CiphertextOverhead));
    Bytes der;
    PutDer(der, 0x30, fields);
    return der;
}

} // namespace

SecretBytes GenerateSm2Pair() {
    const OwnedPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    uint8_t point[65];
    size_t size = 0;
    BIGNUM* d = nullptr;
    if (!key || !EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) ||
        size != sizeof point || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d))
        return {};
    const OwnedBn owned(d);
    SecretBytes body(point + 1, point + size);
    body.resize(kSm2BodySize);
    if (BN_bn2binpad(d, body.data() + 64, 32) != 32)
        return {};
    return body;
}

bool IsSm2Pair(ByteView body) {
    if (body.size() != kSm2BodySize)
        return false;
    const OwnedGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group)
        return false;
    const OwnedPoint point(EC_POINT_new(group.get())), derived(EC_POINT_new(group.get()));
    const Bytes encoded = Point(body);
    const OwnedBn d(BN_bin2bn(body.data() + 64, 32, nullptr));
    // Decoding checks that the point lies on the curve.
    return point && derived && d && !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) < 0 &&
           EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) == 1 &&
           EC_POINT_mul(group.get(), derived.get(), d.get(), nullptr, nullptr, nullptr) == 1 &&
           EC_POINT_cmp(group.get(), point.get(), derived.get(), nullptr) == 0;
}

Bytes Sm2PublicKey(ByteView body) {
    return ToBytes(body.first(64));
}

std::optional<SecretBytes> Sm2Decrypt(ByteView body, ByteView ciphertext) {
    if (ciphertext.size() <= kSm2CiphertextOverhead || body.size() != kSm2BodySize)
        return std::nullopt;
    const OwnedPkey key = KeyOf(body);
    if (!key)
        return std::nullopt;
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    const Bytes der = ToDer(ciphertext);
    size_t size = 0;
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_decrypt(context.get(), nullptr, &size, der.data(), der.size()) != 1)
        return std::nullopt;
    SecretBytes plain(size);
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, der.data(), der.size()) != 1)
        return std::nullopt;
    plain.resize(size);
    return plain;
}

} // namespace useal::simulator::mq
