#include "simulator/card/mq/secure_messaging.h"

#include <openssl/des.h>

namespace useal::simulator::mq {
namespace {

struct DesKeys {
    DES_key_schedule k1{}, k2{};
    bool triple = false;

    explicit DesKeys(ByteView key) : triple(key.size() == 16) {
        DES_cblock block;
        std::copy_n(key.begin(), 8, block);
        DES_set_key_unchecked(&block, &k1);
        if (triple) {
            std::copy_n(key.begin() + 8, 8, block);
            DES_set_key_unchecked(&block, &k2);
        }
        OPENSSL_cleanse(block, sizeof block);
    }
    ~DesKeys() {
        OPENSSL_cleanse(&k1, sizeof k1);
        OPENSSL_cleanse(&k2, sizeof k2);
    }
    DesKeys(const DesKeys&) = delete;
    DesKeys& operator=(const DesKeys&) = delete;

    void Single(DES_cblock& block, bool encrypt) const {
        DES_ecb_encrypt(&block, &block, const_cast<DES_key_schedule*>(&k1), encrypt ? DES_ENCRYPT : DES_DECRYPT);
    }
    void Block(DES_cblock& block, bool encrypt) const {
        if (!triple)
            return Single(block, encrypt);
        auto* one = const_cast<DES_key_schedule*>(&k1);
        auto* two = const_cast<DES_key_schedule*>(&k2);
        DES_ecb3_encrypt(&block, &block, one, two, one, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    }
};

SecretBytes Ecb(ByteView key, ByteView input, bool encrypt) {
    const DesKeys keys(key);
    SecretBytes out(input.begin(), input.end());
    for (size_t at = 0; at + 8 <= out.size(); at += 8) {
        DES_cblock block;
        std::copy_n(out.begin() + at, 8, block);
        keys.Block(block, encrypt);
        std::copy_n(block, 8, out.begin() + at);
    }
    return out;
}

} // namespace

Bytes PadMethod2(ByteView data) {
    Bytes padded = ToBytes(data);
    padded.push_back(0x80);
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    return padded;
}

std::optional<SecretBytes> UnpadMethod2(ByteView padded) {
    if (padded.empty() || padded.size() % 8 != 0)
        return std::nullopt;
    size_t end = padded.size();
    while (end > 0 && padded[end - 1] == 0 && padded.size() - end < 7)
        --end;
    if (end == 0 || padded[end - 1] != 0x80)
        return std::nullopt;
    return SecretBytes(padded.begin(), padded.begin() + (end - 1));
}

std::array<uint8_t, 4> SecureMessagingMac(ByteView key, ByteView iv, ByteView data) {
    const DesKeys keys(key);
    const Bytes padded = PadMethod2(data);
    DES_cblock chain;
    std::copy_n(iv.begin(), 8, chain);
    for (size_t at = 0; at < padded.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= padded[at + i];
        keys.Single(chain, true);
    }
    if (keys.triple) {
        // The retail MAC's output transformation: decipher with K2, encipher with K1.
        DES_ecb_encrypt(&chain, &chain, const_cast<DES_key_schedule*>(&keys.k2), DES_DECRYPT);
        keys.Single(chain, true);
    }
    std::array<uint8_t, 4> mac;
    std::copy_n(chain, 4, mac.begin());
    return mac;
}

SecretBytes DecipherEcb(ByteView key, ByteView cryptogram) {
    return Ecb(key, cryptogram, false);
}
SecretBytes EncipherEcb(ByteView key, ByteView plaintext) {
    return Ecb(key, plaintext, true);
}

} // namespace useal::simulator::mq
