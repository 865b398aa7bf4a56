// SM2 public-key encryption and decryption (GM/T 0003.4) on an OpenSSL key. The ciphertext is C1 || C2 || C3: the
// point [k]G uncompressed, the plaintext masked with the key stream, and the SM3 check value. The token, the SKF
// callers and the provider's key blobs all use this order, so it is never C1 || C3 || C2 here.
#pragma once

#include "foundation/bytes.h"

#include <openssl/ec.h>

namespace useal {

// The length of C3.
inline constexpr size_t kSm2CheckSize = 32;

// The ciphertext length for a plaintext of this length: plaintext + 2 x coordinate size + 33 (plaintext + 97 on the
// SM2 curve). 0 without a key, a group or a readable order.
size_t SM2EA_encrypt_size(size_t plaintextLength, const EC_KEY* key);

// Encrypts to the key's public point; the output holds SM2EA_encrypt_size bytes and may be the plaintext's buffer.
// Answers the ciphertext length, or 0 with the output untouched (no key, no or a bad public point, an empty plaintext,
// a short output, a failure of the arithmetic).
size_t SM2EA_encrypt(ByteView plaintext, ByteSpan output, const EC_KEY* key);

// Decrypts with the key's private scalar; the output holds the plaintext length and may be the ciphertext's buffer.
// Answers the plaintext length, or 0 with the output untouched: the plaintext is released only once C3 has matched.
size_t SM2EA_decrypt(ByteView ciphertext, ByteSpan output, const EC_KEY* key);

} // namespace useal
