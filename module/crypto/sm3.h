// The SM3 hash of GM/T 0004-2012 (512-bit blocks, 256-bit digest), two shortened outputs of this module's own, and
// the key-derivation function that SM2 encryption defines on SM3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace useal {

constexpr size_t kSm3BlockSize = 64;
constexpr size_t kSm3DigestSize = 32;

// Lives in place between SM3_Init and SM3_Final; plain data, so that it may be copied to fork a hash.
struct SM3_CTX {
    std::array<uint32_t, 8> state;
    uint32_t bitsLow; // the message length in bits, modulo 2^64
    uint32_t bitsHigh;
    std::array<uint8_t, kSm3BlockSize> block; // input not yet compressed: (bitsLow / 8) % 64 bytes of it
    uint32_t outputBits;                      // 160 or 192 for the shortened outputs, anything else for the digest
};

// The number of bytes that SM3_Final writes for an output size: 20, 24 or 32.
constexpr size_t Sm3OutputSize(uint32_t outputBits) {
    return outputBits == 160 ? 20 : outputBits == 192 ? 24 : kSm3DigestSize;
}

// None of these reports a failure; given a null context or output, or null data with a length, they do nothing.
void SM3_Init(SM3_CTX* context, uint32_t outputBits);
void SM3_Update(SM3_CTX* context, const uint8_t* data, size_t length);
// Pads, compresses and writes Sm3OutputSize(outputBits) bytes. The context keeps the final state.
void SM3_Final(uint8_t* output, SM3_CTX* context);
void SM3_Output(uint8_t* output, const SM3_CTX* context);
// Compresses the context's full block buffer into its state.
void SM3_Compress(SM3_CTX* context);

// Writes keyLength bytes: SM3(Z || 1), SM3(Z || 2), ... with a 32-bit big-endian counter. 1 on success (a key length
// of 0 writes nothing); 0 with nothing written for a null Z or output, a Z length below 1 or a negative key length.
int SM3_KDF(const uint8_t* z, int32_t zLength, int32_t keyLength, uint8_t* output);

} // namespace useal
