#include "support/openssl_sm2.h"

#include "foundation/byte_reader.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/params.h>

#include <stdexcept>

namespace useal::test {
namespace {

using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedBn = Owned<BIGNUM, BN_free>;

void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed to ") + what);
}

OwnedPkeyCtx ContextFor(const OpenSslSm2Key& key) {
    OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    Require(context != nullptr, "make a key context");
    return context;
}

// OpenSSL writes an SM2 ciphertext as DER: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
void PutDer(Bytes& out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else if (content.size() <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(content.size() >> 8));
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    Append(out, content);
}

void PutDerInteger(Bytes& out, ByteView bigEndian) {
    Bytes content = ToBytes(WithoutLeadingZeros(bigEndian));
    if (content.empty() || content[0] & 0x80)
        content.insert(content.begin(), 0);
    PutDer(out, 0x02, content);
}

ByteView TakeDer(ByteReader& reader, uint8_t tag) {
    Require(reader.Read<uint8_t>() == tag, "write the DER tag expected");
    size_t size = reader.Read<uint8_t>();
    if (size & 0x80) {
        const size_t lengthBytes = size & 0x7F;
        size = 0;
        for (size_t i = 0; i < lengthBytes; ++i)
            size = size << 8 | reader.Read<uint8_t>();
    }
    const ByteView content = reader.Take(size);
    Require(reader.Ok(), "write a whole DER item");
    return content;
}

Bytes FieldOf(ByteView integer) {
    Bytes field(32);
    Require(CopyRightAligned(integer, field), "keep an integer within 32 bytes");
    return field;
}

Bytes ToDer(ByteView c1c2c3) {
    Require(c1c2c3.size() > 97 && c1c2c3[0] == 0x04, "be given C1 || C2 || C3");
    Bytes fields;
    PutDerInteger(fields, c1c2c3.subspan(1, 32));
    PutDerInteger(fields, c1c2c3.subspan(33, 32));
    PutDer(fields, 0x04, c1c2c3.last(32));
    PutDer(fields, 0x04, c1c2c3.subspan(65, c1c2c3.size() - 97));
    Bytes der;
    PutDer(der, 0x30, fields);
    return der;
}

Bytes FromDer(ByteView der) {
    ByteReader outer(der);
    ByteReader fields(TakeDer(outer, 0x30));
    const Bytes x = FieldOf(TakeDer(fields, 0x02)), y = FieldOf(TakeDer(fields, 0x02));
    const ByteView c3 = TakeDer(fields, 0x04), c2 = TakeDer(fields, 0x04);
    return Join(Bytes{0x04}, x, y, c2, c3);
}

// Encryption, decryption and signature share one calling convention: ask the size, then run.
using Operation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

std::optional<Bytes> Run(const OpenSslSm2Key& key, int (*init)(EVP_PKEY_CTX*), Operation operation, ByteView input) {
    const OwnedPkeyCtx context = ContextFor(key);
    size_t size = 0;
    if (init(context.get()) != 1 || operation(context.get(), nullptr, &size, input.data(), input.size()) != 1)
        return std::nullopt;
    Bytes output(size);
    if (operation(context.get(), output.data(), &size, input.data(), input.size()) != 1)
        return std::nullopt;
    output.resize(size);
    return output;
}

} // namespace

OpenSslSm2Key GenerateSm2Key() {
    OpenSslSm2Key generated;
    generated.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Require(generated.key != nullptr, "generate an SM2 key");
    uint8_t point[65];
    size_t size = 0;
    Require(EVP_PKEY_get_octet_string_param(generated.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) &&
                size == sizeof point && point[0] == 0x04,
            "give the public point");
    generated.publicKey.assign(point + 1, point + size);
    BIGNUM* d = nullptr;
    Require(EVP_PKEY_get_bn_param(generated.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), "give the private key");
    const OwnedBn owned(d);
    generated.privateKey.resize(32);
    Require(BN_bn2binpad(d, generated.privateKey.data(), 32) == 32, "write the private key");
    return generated;
}

OpenSslSm2Key Sm2PublicKeyOf(ByteView publicKey) {
    Require(publicKey.size() == 64, "be given X || Y");
    Bytes point = Join(Bytes{0x04}, publicKey);
    char group[] = "SM2";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    Require(context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
                EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) == 1,
            "take a public key");
    OpenSslSm2Key made;
    made.key.reset(key);
    made.publicKey = ToBytes(publicKey);
    return made;
}

Bytes OpenSslSm2Encrypt(const OpenSslSm2Key& key, ByteView plaintext) {
    const std::optional<Bytes> der = Run(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plaintext);
    Require(der.has_value(), "encrypt");
    return FromDer(*der);
}

std::optional<Bytes> OpenSslSm2Decrypt(const OpenSslSm2Key& key, ByteView c1c2c3) {
    return Run(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, ToDer(c1c2c3));
}

Bytes OpenSslSm2Sign(const OpenSslSm2Key& key, ByteView e) {
    const std::optional<Bytes> der = Run(key, EVP_PKEY_sign_init, EVP_PKEY_sign, e);
    Require(der.has_value(), "sign");
    ByteReader outer(*der);
    ByteReader fields(TakeDer(outer, 0x30));
    const Bytes r = FieldOf(TakeDer(fields, 0x02)), s = FieldOf(TakeDer(fields, 0x02));
    return Join(r, s);
}

bool OpenSslSm2Verify(const OpenSslSm2Key& key, ByteView e, ByteView rs) {
    Bytes fields;
    PutDerInteger(fields, rs.first(32));
    PutDerInteger(fields, rs.last(32));
    Bytes der;
    PutDer(der, 0x30, fields);
    const OwnedPkeyCtx context = ContextFor(key);
    return EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

} // namespace useal::test
