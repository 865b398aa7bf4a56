// Single DES (FIPS 46-3) and two-key triple DES in ECB mode, ISO/IEC 9797-1 padding method 2, and the two MACs that
// the card's secure messaging checks: MAC algorithm 1 (CBC-MAC, single DES) and 3 (the retail MAC), cut to 4 bytes.
//
// Plain functions over the caller's buffers: no state, no heap, no trace. A key is 8 raw bytes (16 for two-key
// triple DES, K1 then K2); its parity bits take no part. The multi-block operations copy their input into a working
// buffer of their own before writing, so the input is never changed and the output may overlap it.
//
// Input that a working buffer cannot hold, a negative length or a null pointer is refused with nothing written: the
// counting operation answers 0, the MACs false, Iso9797Pad -1, and the others leave the output as it was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace useal {

constexpr size_t kDesBlockSize = 8;

// The largest inputs: ECB pads a part block to a whole one; the MACs always add 1 to 8 bytes of padding.
constexpr int32_t kTripleDesEcbLimit = 256;
constexpr int32_t kDesEcbLimit = 128;
constexpr int32_t kDesMacLimit = 255;

// One 8-byte block; input and output may be the same bytes.
void DesEncryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output);
void DesDecryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output);

// Pads in place: 0x80 at `*length`, then zeros to the next multiple of 8; a whole block when the length already is
// one. The buffer must have room for *length + 8 bytes. 0, with the new length stored.
int32_t Iso9797Pad(uint8_t* buffer, int32_t* length);

// Encrypt K1, decrypt K2, encrypt K1 on each block. A part block is padded first; whole blocks are taken as they
// are, and 0 bytes give 0. The count of bytes written, the input length rounded up to a multiple of 8.
int32_t TripleDesEcbEncrypt(uint8_t* output, const uint8_t* input, int32_t length, const uint8_t* key);

// Writes the input length rounded up to a multiple of 8, a part block padded first.
void DesEcbEncrypt(uint8_t* output, const uint8_t* input, int32_t length, const uint8_t* key);
// Ciphertext is whole blocks: any other length is refused.
void DesEcbDecrypt(uint8_t* output, const uint8_t* input, int32_t length, const uint8_t* key);

// The data is always padded (empty data is the one block 80 00 .. 00) and chained from the initial value. Writes the
// first 4 bytes of the last block and answers true. The data may be null when its length is 0.
bool DesCbcMac(const uint8_t* key, const uint8_t* initialValue, const uint8_t* data, uint8_t* mac, int32_t length);
// As DesCbcMac under K1, with the last block then decrypted under K2 and encrypted again under K1.
bool DesRetailMac(const uint8_t* key, const uint8_t* initialValue, const uint8_t* data, uint8_t* mac, int32_t length);

} // namespace useal
