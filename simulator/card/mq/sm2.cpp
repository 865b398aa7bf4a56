#include "simulator/card/mq/sm2.h"

#include "simulator/card/mq/openssl_owned.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

namespace useal::simulator::mq {
namespace {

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

// Reads one DER item of the given tag at the start of `der`, moving past it; nothing for anything else.
std::optional<ByteView> TakeDer(ByteView& der, uint8_t tag) {
    if (der.size() < 2 || der[0] != tag || der[1] >= 0x80 || der.size() - 2 < der[1])
        return std::nullopt;
    const ByteView content = der.subspan(2, der[1]);
    der = der.subspan(2 + content.size());
    return content;
}

// A DER INTEGER of at most 32 bytes as a 32-byte field.
bool PutField(Bytes& out, std::optional<ByteView> integer) {
    if (!integer)
        return false;
    ByteView value = *integer;
    while (!value.empty() && value[0] == 0)
        value = value.subspan(1);
    if (value.size() > 32)
        return false;
    out.insert(out.end(), 32 - value.size(), 0);
    Append(out, value);
    return true;
}

} // namespace

const EC_GROUP* Sm2Group() {
    static const OwnedGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    return group.get();
}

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
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1)
        return std::nullopt;
    return RunPkeyOperation(context.get(), EVP_PKEY_decrypt, ToDer(ciphertext));
}

SecretBytes Sm2PairOf(ByteView d) {
    const OwnedBn scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    const OwnedBn limit(BN_dup(EC_GROUP_get0_order(Sm2Group())));
    const OwnedPoint point(EC_POINT_new(Sm2Group()));
    uint8_t encoded[65];
    // d in [1, n - 2]: a signature divides by 1 + d.
    if (d.size() != 32 || !scalar || !limit || !point || BN_is_zero(scalar.get()) || BN_sub_word(limit.get(), 1) != 1 ||
        BN_cmp(scalar.get(), limit.get()) >= 0 ||
        EC_POINT_mul(Sm2Group(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(Sm2Group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, nullptr) !=
            sizeof encoded)
        return {};
    SecretBytes body(encoded + 1, encoded + sizeof encoded);
    Append(body, d);
    return body;
}

std::optional<Bytes> Sm2Sign(ByteView body, ByteView e) {
    if (body.size() != kSm2BodySize || e.size() != 32)
        return std::nullopt;
    const OwnedPkey key = KeyOf(body);
    const OwnedPkeyCtx context(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    if (!context || EVP_PKEY_sign_init(context.get()) != 1)
        return std::nullopt;
    const std::optional<SecretBytes> der = RunPkeyOperation(context.get(), EVP_PKEY_sign, e);
    if (!der)
        return std::nullopt;
    // SEQUENCE { INTEGER r, INTEGER s } to r || s.
    ByteView rest(*der);
    std::optional<ByteView> fields = TakeDer(rest, 0x30);
    Bytes rs;
    if (!fields || !PutField(rs, TakeDer(*fields, 0x02)) || !PutField(rs, TakeDer(*fields, 0x02)))
        return std::nullopt;
    return rs;
}

} // namespace useal::simulator::mq
