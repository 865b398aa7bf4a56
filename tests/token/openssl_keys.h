// OpenSSL as the other side of the card's keys and ciphers: RSA keys, their public operations and their DER form, and
// SM4, which the card runs as SMS4.
#pragma once

#include "foundation/bytes.h"
#include "foundation/owned.h"

#include <openssl/evp.h>

namespace useal::test {

struct OpenSslRsaKey {
    Owned<EVP_PKEY, EVP_PKEY_free> key;
    Bytes modulus; // big-endian
};

OpenSslRsaKey GenerateRsaKey(unsigned bits);
// The public key of a modulus and exponent, both big-endian.
OpenSslRsaKey RsaPublicKeyOf(ByteView modulus, ByteView exponent);

// The PKCS #1 RSAPrivateKey of a generated key.
Bytes RsaPrivateKeyDer(const OpenSslRsaKey& key);
// The public operation on one block, without padding.
Bytes RsaPublicRaw(const OpenSslRsaKey& key, ByteView block);
// PKCS #1 v1.5 encryption with random padding.
Bytes RsaEncryptPkcs1(const OpenSslRsaKey& key, ByteView message);

// SM4 on whole blocks without padding: ECB when the IV is empty, else CBC.
Bytes OpenSslSm4(bool encrypt, ByteView key, ByteView iv, ByteView data);

} // namespace useal::test
