/*
 * Computes DES results with OpenSSL so that tests can compare them with what a driver sent. Both
 * public functions go through one unpadded cipher run, choosing single or two-key triple DES by
 * whether the key has 16 bytes; data must therefore come in whole 8-byte blocks, and the MAC pads
 * its input itself.
 */
#include "openssl_des.h"

#include "foundation/owned.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace useal::test {
namespace {

Bytes Run(const char* name, ByteView key, ByteView data, bool encrypt, ByteView iv = {}) {
    // Single DES is one of OpenSSL's legacy algorithms.
    static OSSL_PROVIDER* const providers[] = {OSSL_PROVIDER_load(nullptr, "legacy"),
                                               OSSL_PROVIDER_load(nullptr, "default")};
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
    // are loaded, once per process.
    EXPECT_TRUE(providers[0] && providers[1]);
    const Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int written = 0;
    const bool ok =
        cipher && context &&
        EVP_CipherInit_ex(context.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
        EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
    EXPECT_TRUE(ok && written == static_cast<int>(data.size())) << name;
    return out;
}

} // namespace

Bytes OpenSslEcbEncrypt(ByteView key, ByteView data) {
    return Run(key.size() == 16 ? "DES-EDE-ECB" : "DES-ECB", key, data, true);
}

Bytes OpenSslMac(ByteView key, ByteView initialValue, ByteView data) {
    Bytes padded = Join(data, Bytes{0x80});
    // Rounds up to whole blocks with zeros: 13 bytes and the 80 make 14, which grow to 16.
    padded.resize((padded.size() + 7) / 8 * 8);
    const Bytes chain = Run("DES-CBC", key.first(8), padded, true, initialValue);
    // The last CBC block is the MAC so far. A 16-byte key decrypts it with the second half and
    // encrypts it again with the first.
    Bytes last(chain.end() - 8, chain.end());
    if (key.size() == 16)
        last = Run("DES-ECB", key.first(8), Run("DES-ECB", key.last(8), last, false), true);
    last.resize(4);
    return last;
}

} // namespace useal::test
