#include "card/key_host.h"

#include "foundation/owned.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace useal::test {
namespace {

using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedBn = Owned<BIGNUM, BN_free>;

void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed to ") + what);
}

std::string Hex(KeyId id) {
    return ToHex(Bytes{id});
}

OwnedPkey PublicKey(const char* type, OSSL_PARAM_BLD* build) {
    const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build));
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    Require(params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
                EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
            "take the public key");
    return OwnedPkey(key);
}

OwnedPkey Sm2Key(ByteView publicKey) {
    Bytes point{0x04};
    point.insert(point.end(), publicKey.begin(), publicKey.end());
    const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    Require(build && OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
                OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            "build an SM2 key");
    return PublicKey("SM2", build.get());
}

OwnedPkey RsaKey(const RsaPublic& key) {
    const OwnedBn n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
    const OwnedBn e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
    const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    Require(n && e && build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()),
            "build an RSA key");
    return PublicKey("RSA", build.get());
}

Bytes RsaEncrypt(const RsaPublic& key, int padding, ByteView input) {
    const OwnedPkey rsa = RsaKey(key);
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
    size_t size = 0;
    Require(context && EVP_PKEY_encrypt_init(context.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) == 1 &&
                EVP_PKEY_encrypt(context.get(), nullptr, &size, input.data(), input.size()) == 1,
            "size the RSA result");
    Bytes out(size);
    Require(EVP_PKEY_encrypt(context.get(), out.data(), &size, input.data(), input.size()) == 1, "run RSA");
    out.resize(size);
    return out;
}

void PutDer(Bytes& out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
}

void PutDerInteger(Bytes& out, ByteView value) {
    while (value.size() > 1 && value[0] == 0)
        value = value.subspan(1);
    Bytes content(value.begin(), value.end());
    if (content[0] & 0x80)
        content.insert(content.begin(), 0);
    PutDer(out, 0x02, content);
}

} // namespace

uint16_t StatusOf(ByteView response) {
    return response.size() < 2 ? 0 : static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back());
}

Bytes DataOf(ByteView response) {
    return Bytes(response.begin(), response.end() - std::min<size_t>(2, response.size()));
}

Bytes GenerateSm2(Host& host, KeyId id) {
    EXPECT_EQ(host.Status("002201B804 8302" + Hex(id) + "19"), 0x9000);
    return host.Data("0046000102 0100");
}

Bytes GenerateRsa(Host& host, KeyId id, unsigned bits) {
    EXPECT_EQ(host.Status("002201B804 8302" + Hex(id) + "2A"), 0x9000);
    return host.Data("0046000002" + ToHex(Bytes{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)}));
}

Bytes ReadSm2Public(Host& host, KeyId id) {
    return host.Data("80E619" + Hex(id) + "00");
}

RsaPublic ReadRsaPublic(Host& host, KeyId id) {
    return ParseRsaPublic(host.Data("80E62A" + Hex(id) + "00"));
}

// Tag, the exponent's length E, the exponent least significant byte first, tag, the modulus length in BER form, the
// modulus least significant byte first.
RsaPublic ParseRsaPublic(ByteView answer) {
    RsaPublic key;
    if (answer.size() < 3)
        return key;
    const size_t e = answer[1];
    size_t at = 2 + e + 1, length = answer[at++];
    if (length == 0x81) {
        length = answer[at++];
    } else if (length == 0x82) {
        length = answer[at] << 8 | answer[at + 1];
        at += 2;
    }
    if (answer.size() != at + length)
        return key;
    key.exponent.assign(answer.rend() - 2 - e, answer.rend() - 2);
    key.modulus.assign(answer.rbegin(), answer.rbegin() + length);
    return key;
}

Bytes RsaPrivate(Host& host, KeyId id, ByteView block) {
    EXPECT_EQ(host.Status("002241B807 800180 8302" + Hex(id) + "22"), 0x9000);
    return host.Send(CommandWithLc("002A8680", block));
}

Bytes Sm2Sign(Host& host, KeyId id, ByteView e) {
    EXPECT_EQ(host.Status("002241B607 800142 8302" + Hex(id) + "19"), 0x9000);
    EXPECT_EQ(host.Status(CommandWithLc("002A9081", e)), 0x9000);
    return host.Send(FromHex("002A9E0000"));
}

Bytes Sm2Decrypt(Host& host, KeyId id, ByteView ciphertext) {
    EXPECT_EQ(host.Status("002281B807 800183 8302" + Hex(id) + "11"), 0x9000);
    return host.Send(CommandWithLc("002A8086", ciphertext));
}

uint16_t ImportSm2(Host& host, KeyId wrapId, KeyId id, ByteView d) {
    const Bytes sessionKey = Pattern(16, id);
    const Bytes wrapped = HostSm2Encrypt(ReadSm2Public(host, wrapId), sessionKey);
    EXPECT_EQ(host.Status(CommandWithLc("C0D0" + Hex(wrapId) + "19", wrapped)), 0x9000);
    Bytes data = HostEncrypt("SM4-ECB", sessionKey, d);
    data.resize(64);
    const Bytes publicKey = Sm2PublicOf(d);
    data.insert(data.end(), publicKey.begin(), publicKey.end());
    return host.Status(CommandWithLc("00D4" + Hex(id) + "1A", data));
}

bool VerifySm2(ByteView publicKey, ByteView e, ByteView rs) {
    Bytes fields, der;
    PutDerInteger(fields, rs.first(32));
    PutDerInteger(fields, rs.last(32));
    PutDer(der, 0x30, fields);
    const OwnedPkey key = Sm2Key(publicKey);
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

Bytes Sm2PublicOf(ByteView d) {
    const Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
    const Owned<EC_POINT, EC_POINT_free> point(group ? EC_POINT_new(group.get()) : nullptr);
    const OwnedBn scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    uint8_t encoded[65];
    Require(point && scalar && EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) == 1 &&
                EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded,
                                   nullptr) == sizeof encoded,
            "compute a public key");
    return Bytes(encoded + 1, encoded + sizeof encoded);
}

Bytes RsaPublicRaw(const RsaPublic& key, ByteView block) {
    return RsaEncrypt(key, RSA_NO_PADDING, block);
}

Bytes RsaWrap(const RsaPublic& key, ByteView secret) {
    return RsaEncrypt(key, RSA_PKCS1_PADDING, secret);
}

} // namespace useal::test
