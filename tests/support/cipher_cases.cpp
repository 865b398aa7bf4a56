/*
 * Pairs each PKCS#11 cipher mechanism with an OpenSSL cipher, so that tests can compare results
 * with an independent computation. A test takes a row from CipherCases, shapes the mechanism
 * parameter with CipherParameter and gets the expected bytes from OpenSslCipher. LoadLegacyCiphers
 * has to run before the DES, RC2 and RC4 rows are computed, since OpenSSL 3 keeps those in its
 * legacy provider.
 */
#include "support/cipher_cases.h"

#include "foundation/owned.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

namespace useal::test {
namespace {

// Key and IV lengths are in bytes; the IV length is 0 for ECB and RC4. The flag after it asks for
// padding, and the last one, set only in the RC2 rows, selects the longer parameter in
// CipherParameter.
const CipherCase kCipherCases[] = {
    {"DES-ECB", CKM_DES_ECB, CKK_DES, 8, EVP_des_ecb, 0, false},
    {"DES-CBC", CKM_DES_CBC, CKK_DES, 8, EVP_des_cbc, 8, false},
    {"DES-CBC-PAD", CKM_DES_CBC_PAD, CKK_DES, 8, EVP_des_cbc, 8, true},
    {"3DES-ECB", CKM_DES3_ECB, CKK_DES3, 24, EVP_des_ede3_ecb, 0, false},
    {"3DES-CBC", CKM_DES3_CBC, CKK_DES3, 24, EVP_des_ede3_cbc, 8, false},
    {"3DES-CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, EVP_des_ede3_cbc, 8, true},
    {"AES-128-ECB", CKM_AES_ECB, CKK_AES, 16, EVP_aes_128_ecb, 0, false},
    {"AES-256-CBC", CKM_AES_CBC, CKK_AES, 32, EVP_aes_256_cbc, 16, false},
    {"AES-192-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 24, EVP_aes_192_cbc, 16, true},
    {"RC2-ECB", CKM_RC2_ECB, CKK_RC2, 16, EVP_rc2_ecb, 0, false, true},
    {"RC2-CBC", CKM_RC2_CBC, CKK_RC2, 16, EVP_rc2_cbc, 8, false, true},
    {"RC2-CBC-PAD", CKM_RC2_CBC_PAD, CKK_RC2, 16, EVP_rc2_cbc, 8, true, true},
    {"RC4", CKM_RC4, CKK_RC4, 16, EVP_rc4, 0, false},
    {"SMS4-ECB", CKM_SMS4_ECB, CKK_SMS4, 16, EVP_sm4_ecb, 0, false},
    {"SMS4-CBC", CKM_SMS4_CBC, CKK_SMS4, 16, EVP_sm4_cbc, 16, false},
    {"SMS4-CBC-PAD", CKM_SMS4_CBC_PAD, CKK_SMS4, 16, EVP_sm4_cbc, 16, true},
    {"SMS4-ECB-PAD", CKM_SMS4_ECB_PAD, CKK_SMS4, 16, EVP_sm4_ecb, 0, true},
    {"SCB2-ECB", CKM_SCB2_ECB, CKK_SCB2, 16, EVP_aria_128_ecb, 0, false},
    {"SCB2-CBC", CKM_SCB2_CBC, CKK_SCB2, 16, EVP_aria_128_cbc, 16, false},
    {"SCB2-CBC-PAD", CKM_SCB2_CBC_PAD, CKK_SCB2, 16, EVP_aria_128_cbc, 16, true},
    {"SSF33-ECB", CKM_SSF33_ECB, CKK_SSF33, 16, EVP_camellia_128_ecb, 0, false},
    {"SSF33-CBC", CKM_SSF33_CBC, CKK_SSF33, 16, EVP_camellia_128_cbc, 16, false},
    {"SSF33-CBC-PAD", CKM_SSF33_CBC_PAD, CKK_SSF33, 16, EVP_camellia_128_cbc, 16, true},
};

} // namespace

std::span<const CipherCase> CipherCases() {
    return kCipherCases;
}

Bytes CipherParameter(const CipherCase& test, const Bytes& iv) {
    if (!test.rc2)
        return iv;
    // RC2 parameters start with the effective key length in bits as a four-byte little-endian
    // number, 128 for the 16-byte keys of the table. CBC adds its 8-byte IV, 12 bytes in all; ECB
    // stops after the four.
    Bytes parameter{128, 0, 0, 0};
    parameter.insert(parameter.end(), iv.begin(), iv.end());
    return parameter;
}

Bytes OpenSslCipher(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView data, bool encrypt, bool pad) {
    Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 32);
    int length = 0, last = 0;
    // The cipher is chosen first without a key, because a variable key length, as in RC2 and RC4,
    // must be set before the key is. With padding, 16 bytes under AES-CBC encrypt to 32: 16 from
    // the update and a full padding block from the final call. Without it, a block cipher fails
    // there on a partial block, and the result is empty.
    const bool done =
        EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) == 1 &&
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), pad ? 1 : 0) == 1 &&
        EVP_CipherUpdate(context.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(context.get(), out.data() + length, &last) == 1;
    EXPECT_TRUE(done) << EVP_CIPHER_get0_name(cipher);
    out.resize(done ? static_cast<size_t>(length + last) : 0);
    return out;
}

// Loading a provider explicitly stops OpenSSL from loading the default one by itself, so AES and
// the other current ciphers need the second call.
void LoadLegacyCiphers() {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
}

} // namespace useal::test
