/*
 * Wraps OpenSSL's key and cipher calls into functions that take and return plain bytes. RSA keys
 * are either generated or rebuilt from a modulus and exponent, and both public operations on them
 * share one routine that differs only in the padding. A failing OpenSSL call throws, so a caller
 * never gets a partial result.
 */
#include "openssl_keys.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

namespace useal::test {
namespace {

using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// The exception ends the running test, and gtest reports its text as the failure.
void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed to ") + what);
}

Bytes ModulusOf(const EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    Require(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "give the modulus");
    // The size leaves out leading zeros, so a 1024-bit key gives 128 bytes. OpenSSL allocated `n`
    // because it went in null, and it has to be freed here.
    Bytes modulus(BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    return modulus;
}

Bytes Encrypt(const OpenSslRsaKey& key, ByteView input, int padding) {
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    // The first call, without an output, gives the largest size; the second sets the size really
    // written.
    size_t size = 0;
    Require(context && EVP_PKEY_encrypt_init(context.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) == 1 &&
                EVP_PKEY_encrypt(context.get(), nullptr, &size, input.data(), input.size()) == 1,
            "prepare the public operation");
    Bytes output(size);
    Require(EVP_PKEY_encrypt(context.get(), output.data(), &size, input.data(), input.size()) == 1,
            "run the public operation");
    output.resize(size);
    return output;
}

} // namespace

OpenSslRsaKey GenerateRsaKey(unsigned bits) {
    OpenSslRsaKey generated;
    generated.key.reset(EVP_RSA_gen(bits));
    Require(generated.key != nullptr, "generate an RSA key");
    generated.modulus = ModulusOf(generated.key.get());
    return generated;
}

OpenSslRsaKey RsaPublicKeyOf(ByteView modulus, ByteView exponent) {
    const Owned<BIGNUM, BN_free> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    const Owned<BIGNUM, BN_free> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> builder(OSSL_PARAM_BLD_new());
    Require(n && e && builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
            "take the numbers");
    const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(builder.get()));
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    Require(params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
                EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
            "make a public key");
    OpenSslRsaKey made;
    // `key` is a raw pointer until here; from now on the result owns it and frees it.
    made.key.reset(key);
    made.modulus = ToBytes(modulus);
    return made;
}

Bytes RsaPrivateKeyDer(const OpenSslRsaKey& key) {
    // With a null pointer the encoder allocates the buffer itself, so it is copied and then
    // released with OpenSSL's own free.
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(key.key.get(), &der);
    Require(size > 0, "encode the private key");
    Bytes encoded(der, der + size);
    OPENSSL_free(der);
    return encoded;
}

Bytes RsaPublicRaw(const OpenSslRsaKey& key, ByteView block) {
    return Encrypt(key, block, RSA_NO_PADDING);
}

Bytes RsaEncryptPkcs1(const OpenSslRsaKey& key, ByteView message) {
    return Encrypt(key, message, RSA_PKCS1_PADDING);
}

Bytes OpenSslSm4(bool encrypt, ByteView key, ByteView iv, ByteView data) {
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    // Padding is off, so whole blocks come out as long as they went in and the final step adds
    // nothing. A length that is not a multiple of 16 makes the final step fail and throws.
    Bytes output(data.size() + 16);
    int size = 0, last = 0;
    Require(context &&
                EVP_CipherInit_ex(context.get(), iv.empty() ? EVP_sm4_ecb() : EVP_sm4_cbc(), nullptr, key.data(),
                                  iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                EVP_CipherUpdate(context.get(), output.data(), &size, data.data(), static_cast<int>(data.size())) ==
                    1 &&
                EVP_CipherFinal_ex(context.get(), output.data() + size, &last) == 1,
            "run SM4");
    output.resize(size + last);
    return output;
}

} // namespace useal::test
