/*
 * Runs whole blocks through OpenSSL's EVP interface in ECB or CBC and finds the value that carries
 * a CBC run on. A caller that splits a message passes the result of ChainingValue as the `iv` of
 * its next call.
 */
#include "simulator/card/mq/block_cipher.h"

#include "simulator/card/mq/openssl_owned.h"

namespace useal::simulator::mq {
namespace {

const EVP_CIPHER* CipherOf(BlockCipher cipher, bool cbc) {
    switch (cipher) {
    case BlockCipher::Sm1:
        return cbc ? EVP_aria_128_cbc() : EVP_aria_128_ecb();
    case BlockCipher::Ssf33:
        return cbc ? EVP_camellia_128_cbc() : EVP_camellia_128_ecb();
    case BlockCipher::Sms4:
        return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    }
    return nullptr;
}

} // namespace

std::optional<SecretBytes> RunBlockCipher(BlockCipher cipher, bool encrypt, ByteView key, ByteView iv, ByteView data) {
    const bool cbc = !iv.empty();
    if (key.size() != kBlockKeySize || (cbc && iv.size() != kBlockSize) || data.size() % kBlockSize != 0)
        return std::nullopt;
    SecretBytes out(data.size() + kBlockSize);
    // Empty data is a success with an empty result, not a refusal.
    if (data.empty())
        return SecretBytes{};
    const OwnedCipherCtx context(EVP_CIPHER_CTX_new());
    int size = 0, last = 0;
    // Padding goes off before the first update; otherwise encryption would add a block and
    // decryption would treat the last block as padded.
    if (!context ||
        EVP_CipherInit_ex(context.get(), CipherOf(cipher, cbc), nullptr, key.data(), cbc ? iv.data() : nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), out.data(), &size, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + size, &last) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(size + last));
    return out;
}

ByteView ChainingValue(bool encrypt, ByteView input, ByteView output) {
    // Needs at least one block, as last() is undefined on a shorter view.
    return (encrypt ? output : input).last(kBlockSize);
}

} // namespace useal::simulator::mq
