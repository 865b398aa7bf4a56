#include "crypto/sm3.h"

#include "foundation/bytes.h"

#include <bit>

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

constexpr uint32_t FF(int j, uint32_t x, uint32_t y, uint32_t z) {
    return j < 16 ? x ^ y ^ z : (x & y) | (x & z) | (y & z);
}

constexpr uint32_t GG(int j, uint32_t x, uint32_t y, uint32_t z) {
    return j < 16 ? x ^ y ^ z : (x & y) | (~x & z);
}

uint32_t LoadBigEndian(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void StoreBigEndian(uint32_t word, uint8_t* bytes) {
    std::ranges::copy(BigEndian(word), bytes);
}

// The message schedule holds the data of the block, which may be a secret (the KDF hashes a shared point).
struct Schedule {
    std::array<uint32_t, 68> w;
    std::array<uint32_t, 8> v;
    ~Schedule() { Wipe(this, sizeof *this); }
};

size_t BufferedBytes(const SM3_CTX& context) {
    return context.bitsLow / 8 % kSm3BlockSize;
}

} // namespace

void SM3_Compress(SM3_CTX* context) {
    if (context == nullptr)
        return;
    Schedule s;
    for (int j = 0; j < 16; ++j)
        s.w[j] = LoadBigEndian(&context->block[4 * j]);
    for (int j = 16; j < 68; ++j)
        s.w[j] = P1(s.w[j - 16] ^ s.w[j - 9] ^ std::rotl(s.w[j - 3], 15)) ^ std::rotl(s.w[j - 13], 7) ^ s.w[j - 6];

    auto& [a, b, c, d, e, f, g, h] = s.v;
    s.v = context->state;
    for (int j = 0; j < 64; ++j) {
        const uint32_t ss1 = std::rotl(std::rotl(a, 12) + e + kRoundConstants[j], 7);
        const uint32_t ss2 = ss1 ^ std::rotl(a, 12);
        const uint32_t tt1 = FF(j, a, b, c) + d + ss2 + (s.w[j] ^ s.w[j + 4]);
        const uint32_t tt2 = GG(j, e, f, g) + h + ss1 + s.w[j];
        d = c;
        c = std::rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = std::rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    for (int i = 0; i < 8; ++i)
        context->state[i] ^= s.v[i];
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

    ByteView rest(data, length);
    while (!rest.empty()) {
        const size_t taken = std::min(rest.size(), kSm3BlockSize - used);
        std::ranges::copy(rest.first(taken), context->block.begin() + used);
        rest = rest.subspan(taken);
        used += taken;
        if (used == kSm3BlockSize) {
            SM3_Compress(context);
            used = 0;
        }
    }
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
