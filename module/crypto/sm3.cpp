#include "crypto/sm3.h"

#include "foundation/bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace useal {
namespace {

constexpr std::array<uint32_t, 8> kInitialValue = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                                   0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T(j) rotated left by j places, as each round adds it.
constexpr std::array<uint32_t, 64> kRoundConstants = [] {
    std::array<uint32_t, 64> constants{};
    for (int j = 0; j < 64; ++j)
        constants[j] = std::rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
    return constants;
}();

constexpr uint32_t P0(uint32_t x) {
    return x ^ std::rotl(x, 9) ^ std::rotl(x, 17);
}

constexpr uint32_t P1(uint32_t x) {
    return x ^ std::rotl(x, 15) ^ std::rotl(x, 23);
}

// Rounds 0 to 15 mix with exclusive-or, rounds 16 to 63 with majority and choice.
constexpr uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
constexpr uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | ((x | y) & z);
}
constexpr uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) {
    return ((y ^ z) & x) ^ z;
}

uint32_t LoadBigEndian(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return __builtin_bswap32(word);
}

void StoreBigEndian(uint32_t word, uint8_t* bytes) {
    std::ranges::copy(BigEndian(word), bytes);
}

size_t BufferedBytes(const SM3_CTX& context) {
    return context.bitsLow / 8 % kSm3BlockSize;
}

// One round j, written for the registers as they stand at round j: after it, the words that the standard shifts
// along are where the next round's call names them (A <- TT1 lands in d, E <- P0(TT2) in h), so that four calls with
// the names turned one place each make four rounds with no moves between them. `ff` and `gg` are the round's mixing
// functions; `w` is W[j] and `w4` is W[j + 4].
template <uint32_t (*ff)(uint32_t, uint32_t, uint32_t), uint32_t (*gg)(uint32_t, uint32_t, uint32_t)>
[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e, uint32_t& f,
                                         uint32_t g, uint32_t& h, uint32_t t, uint32_t w, uint32_t w4) {
    // The next round waits on the new e, which waits on ss1, which waits on a and e. So the parts of each sum that
    // are known earlier are added first and kept in a register (the empty asm), rather than folded by the compiler
    // into one three-part addition behind the late operand.
    const uint32_t a12 = std::rotl(a, 12);
    uint32_t a12t = a12 + t;
    asm("" : "+r"(a12t));
    const uint32_t ss1 = std::rotl(a12t + e, 7);
    uint32_t tt2 = gg(e, f, g) + h + w;
    asm("" : "+r"(tt2));
    h = P0(tt2 + ss1);
    d += ff(a, b, c) + (ss1 ^ a12) + (w ^ w4);
    b = std::rotl(b, 9);
    f = std::rotl(f, 19);
}

// The next word of the message expansion, W[j] from the sixteen before it in a ring of 16: W[j - 16] sits where
// W[j] goes.
[[gnu::always_inline]] inline uint32_t Expand(std::array<uint32_t, 16>& w, int j) {
    const uint32_t next = P1(w[j & 15] ^ w[(j - 9) & 15] ^ std::rotl(w[(j - 3) & 15], 15)) ^
                          std::rotl(w[(j - 13) & 15], 7) ^ w[(j - 6) & 15];
    w[j & 15] = next;
    return next;
}

// Compresses `blocks` whole blocks from `data` into the chaining value. The message words are expanded as the rounds
// go, four ahead of the round, in a ring of sixteen that is wiped once at the end: the data may be a secret (the KDF
// hashes a shared point).
void CompressBlocks(std::array<uint32_t, 8>& state, const uint8_t* data, size_t blocks) {
    std::array<uint32_t, 16> w;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; blocks != 0; --blocks, data += kSm3BlockSize) {
        for (int j = 0; j < 16; ++j)
            w[j] = LoadBigEndian(data + 4 * j);
            // Rounds 12 to 15 need the first expanded words, W[16] to W[19].
#pragma GCC unroll 4
        for (int j = 0; j < 12; j += 4) {
            Round<FF0, FF0>(a, b, c, d, e, f, g, h, kRoundConstants[j], w[j], w[j + 4]);
            Round<FF0, FF0>(d, a, b, c, h, e, f, g, kRoundConstants[j + 1], w[j + 1], w[j + 5]);
            Round<FF0, FF0>(c, d, a, b, g, h, e, f, kRoundConstants[j + 2], w[j + 2], w[j + 6]);
            Round<FF0, FF0>(b, c, d, a, f, g, h, e, kRoundConstants[j + 3], w[j + 3], w[j + 7]);
        }
        Round<FF0, FF0>(a, b, c, d, e, f, g, h, kRoundConstants[12], w[12], Expand(w, 16));
        Round<FF0, FF0>(d, a, b, c, h, e, f, g, kRoundConstants[13], w[13], Expand(w, 17));
        Round<FF0, FF0>(c, d, a, b, g, h, e, f, kRoundConstants[14], w[14], Expand(w, 18));
        Round<FF0, FF0>(b, c, d, a, f, g, h, e, kRoundConstants[15], w[15], Expand(w, 19));
        // Each round from here reads W[j] from the ring and expands W[j + 4]; the last four expand W[64] to W[67],
        // which only W' needs.
#pragma GCC unroll 16
        for (int j = 16; j < 64; j += 4) {
            Round<FF1, GG1>(a, b, c, d, e, f, g, h, kRoundConstants[j], w[j & 15], Expand(w, j + 4));
            Round<FF1, GG1>(d, a, b, c, h, e, f, g, kRoundConstants[j + 1], w[(j + 1) & 15], Expand(w, j + 5));
            Round<FF1, GG1>(c, d, a, b, g, h, e, f, kRoundConstants[j + 2], w[(j + 2) & 15], Expand(w, j + 6));
            Round<FF1, GG1>(b, c, d, a, f, g, h, e, kRoundConstants[j + 3], w[(j + 3) & 15], Expand(w, j + 7));
        }
        a = state[0] ^= a;
        b = state[1] ^= b;
        c = state[2] ^= c;
        d = state[3] ^= d;
        e = state[4] ^= e;
        f = state[5] ^= f;
        g = state[6] ^= g;
        h = state[7] ^= h;
    }
    Wipe(w.data(), sizeof w);
}

} // namespace

void SM3_Compress(SM3_CTX* context) {
    if (context == nullptr)
        return;
    CompressBlocks(context->state, context->block.data(), 1);
}

void SM3_Init(SM3_CTX* context, uint32_t outputBits) {
    if (context == nullptr)
        return;
    *context = {};
    context->state = kInitialValue;
    context->outputBits = outputBits;
}

void SM3_Update(SM3_CTX* context, const uint8_t* data, size_t length) {
    if (context == nullptr || (data == nullptr && length != 0))
        return;
    size_t used = BufferedBytes(*context);
    const uint64_t bits = (uint64_t{context->bitsHigh} << 32 | context->bitsLow) + uint64_t{length} * 8;
    context->bitsLow = static_cast<uint32_t>(bits);
    context->bitsHigh = static_cast<uint32_t>(bits >> 32);

    // Fill the buffer first; whole blocks then go straight from the caller's bytes, and the rest waits.
    if (used != 0) {
        const size_t taken = std::min(length, kSm3BlockSize - used);
        std::copy_n(data, taken, context->block.begin() + used);
        data += taken;
        length -= taken;
        if (used + taken < kSm3BlockSize)
            return;
        CompressBlocks(context->state, context->block.data(), 1);
    }
    CompressBlocks(context->state, data, length / kSm3BlockSize);
    std::copy_n(data + length / kSm3BlockSize * kSm3BlockSize, length % kSm3BlockSize, context->block.begin());
}

void SM3_Final(uint8_t* output, SM3_CTX* context) {
    if (output == nullptr || context == nullptr)
        return;
    std::array<uint8_t, 8> length{};
    StoreBigEndian(context->bitsHigh, &length[0]);
    StoreBigEndian(context->bitsLow, &length[4]);

    // 0x80 and zeros up to 56 bytes modulo 64, so that the length ends a block.
    constexpr std::array<uint8_t, kSm3BlockSize> padding = {0x80};
    const size_t used = BufferedBytes(*context);
    SM3_Update(context, padding.data(), (used < 56 ? 56 : 120) - used);
    SM3_Update(context, length.data(), length.size());
    SM3_Output(output, context);
}

void SM3_Output(uint8_t* output, const SM3_CTX* context) {
    if (output == nullptr || context == nullptr)
        return;
    const auto& v = context->state;
    std::array<uint32_t, 8> words = v;
    size_t count = 8;
    if (context->outputBits == 160) {
        words = {v[0] ^ v[1] ^ v[4], v[1] ^ v[2] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[3] ^ v[6]};
        count = 5;
    } else if (context->outputBits == 192) {
        words = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[2] ^ v[5], v[3] ^ v[6]};
        count = 6;
    }
    for (size_t i = 0; i < count; ++i)
        StoreBigEndian(words[i], output + 4 * i);
}

int SM3_KDF(const uint8_t* z, int32_t zLength, int32_t keyLength, uint8_t* output) {
    if (z == nullptr || output == nullptr || zLength < 1 || keyLength < 0)
        return 0;
    // Z is hashed once; each counter continues from a copy of that state.
    struct WipedContext : SM3_CTX {
        ~WipedContext() { Wipe(this, sizeof(SM3_CTX)); }
    } afterZ, withCounter;
    SM3_Init(&afterZ, 256);
    SM3_Update(&afterZ, z, static_cast<size_t>(zLength));

    SecureArray<kSm3DigestSize> hash;
    ByteSpan rest(output, static_cast<size_t>(keyLength));
    for (uint32_t counter = 1; !rest.empty(); ++counter) {
        static_cast<SM3_CTX&>(withCounter) = afterZ;
        SM3_Update(&withCounter, BigEndian(counter).data(), sizeof counter);
        SM3_Final(hash.data(), &withCounter);
        const size_t taken = std::min(rest.size(), hash.size());
        std::ranges::copy(ByteView(hash).first(taken), rest.begin());
        rest = rest.subspan(taken);
    }
    return 1;
}

} // namespace useal
