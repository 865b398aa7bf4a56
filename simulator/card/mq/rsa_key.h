// The card's RSA key pairs, on OpenSSL's RSA.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace useal::simulator::mq {

// The numbers of an RSA key pair, each big-endian.
struct RsaNumbers {
    SecretBytes n, e, d, p, q, dp, dq, qinv;
};

// An RSA key pair. The card keeps it in its private-key record as the PKCS #1 RSAPrivateKey that Stored gives.
class RsaKey {
public:
    // The public exponent 65537. Nothing when OpenSSL cannot make the key.
    static std::optional<RsaKey> Generate(unsigned bits);
    // Nothing unless the numbers make one consistent key: primes whose product is the modulus, matching exponents
    // and CRT values.
    static std::optional<RsaKey> FromNumbers(const RsaNumbers& numbers);
    // Nothing for a record body that holds no key (the fixed body that personalisation writes).
    static std::optional<RsaKey> FromStored(ByteView stored);

    SecretBytes Stored() const;
    // Big-endian, without leading zero bytes.
    Bytes Modulus() const;
    Bytes PublicExponent() const;
    unsigned Bits() const;

    // The private-key operation on one block of the modulus length whose value lies below the modulus.
    std::optional<SecretBytes> PrivateRaw(ByteView block) const;
    // The message inside a PKCS #1 v1.5 encryption block; nothing when the block is not one.
    std::optional<SecretBytes> DecryptPkcs1(ByteView block) const;

private:
    explicit RsaKey(EVP_PKEY* key) : m_key(key, EVP_PKEY_free) {}
    std::shared_ptr<EVP_PKEY> m_key;
};

} // namespace useal::simulator::mq
