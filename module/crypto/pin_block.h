// The wrap that carries a PIN to the card: the PIN block, masked with the card's fresh challenge, SM2-encrypted under
// the card's own wrap key, so that only the card can read it and a recorded command is worth nothing later.
#pragma once

#include <cstdint>

namespace useal {

// XORs the first `length` bytes of `data` with `mask` in place and encrypts the result under the 64-byte public key
// X || Y into `output` (length + 97 bytes). Answers the ciphertext length, or 0. Once the pointers and the length have
// passed, the caller's block stays masked whether or not the encryption succeeds.
uint32_t SM2_EncryptPinBlock(const uint8_t* tokenPublicKey, uint8_t* data, const uint8_t* mask, uint32_t length,
                             uint8_t* output);

} // namespace useal
