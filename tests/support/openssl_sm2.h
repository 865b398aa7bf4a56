// OpenSSL's own SM2, as the other side that our SM2 must agree with: its keys, its encryption and its signatures,
// converted to the forms that our functions speak (raw X || Y, C1 || C2 || C3, r || s).
#pragma once

#include "foundation/bytes.h"
#include "foundation/owned.h"

#include <openssl/evp.h>

#include <optional>

namespace useal::test {

struct OpenSslSm2Key {
    Owned<EVP_PKEY, EVP_PKEY_free> key;
    Bytes publicKey;  // X || Y
    Bytes privateKey; // d, 32 bytes
};

OpenSslSm2Key GenerateSm2Key();
// A key of which only the public point X || Y is known: it encrypts and verifies.
OpenSslSm2Key Sm2PublicKeyOf(ByteView publicKey);

// C1 || C2 || C3.
Bytes OpenSslSm2Encrypt(const OpenSslSm2Key& key, ByteView plaintext);
// Nothing when OpenSSL refuses the ciphertext.
std::optional<Bytes> OpenSslSm2Decrypt(const OpenSslSm2Key& key, ByteView c1c2c3);

// r || s over the digest e as it is given.
Bytes OpenSslSm2Sign(const OpenSslSm2Key& key, ByteView e);
bool OpenSslSm2Verify(const OpenSslSm2Key& key, ByteView e, ByteView rs);

} // namespace useal::test
