/*
 * Runs DES one 64-bit block at a time, held as an integer whose top bit is the standard's bit 1,
 * and builds ECB and two MACs on it. A DesKey expands eight key bytes into round keys once and
 * then serves any number of blocks. The multi-block functions check the key pointer, make their
 * DesKey objects and pass a small callable to EcbCrypt or Mac, which load, pad and walk the input
 * through a WorkingBuffer. Loading must succeed before any output is written, so refused input
 * leaves the output as it was.
 */
#include "crypto/des.h"

#include "foundation/bytes.h"

namespace useal {
namespace {

// The tables as the standard prints them: each entry names an input bit, 1 being the most significant.
constexpr std::array<uint8_t, 64> kInitialPermutation = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of the initial permutation: that one moves bit 58 to place 1, and entry 58 here is
// 1, which moves it back.
constexpr std::array<uint8_t, 64> kFinalPermutation = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                                       38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                                       36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                                       34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Widens 32 bits to 48 as eight groups of six; each group borrows the edge bits of its neighbours,
// wrapping between 32 and 1 at both ends.
constexpr std::array<uint8_t, 48> kExpansion = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                                12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                                22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::array<uint8_t, 32> kPermutation = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill the C half, the rest the D half. Bits 8, 16 and so on to 64 are
// absent, which is why parity has no effect.
constexpr std::array<uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17, 9,  1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

// Takes 48 of the 56 bits, the first 24 entries from C and the last 24 from D.
constexpr std::array<uint8_t, 48> kPermutedChoice2 = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                                      26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                                      51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The places add up to 28, so after the last round both halves are back where they started.
constexpr std::array<uint8_t, 16> kKeyRotations = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8: the row is chosen by the outer two of the six input bits, the column by the inner four.
using SBox = std::array<std::array<uint8_t, 16>, 4>;
constexpr std::array<SBox, 8> kSBoxes = {{
    {{
        {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    }},
    {{
        {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    }},
    {{
        {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    }},
    {{
        {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    }},
    {{
        {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    }},
    {{
        {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    }},
    {{
        {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    }},
    {{
        {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
    }},
}};

// The bits of `input`, its highest `inputBits` numbered from 1, in the order that the table names them.
template <size_t Size>
constexpr uint64_t Permute(uint64_t input, int inputBits, const std::array<uint8_t, Size>& table) {
    // Table entries count from the top, so bit n sits at shift inputBits - n: entry 58 of a 64-bit
    // input is shifted down by 6. The result is right-aligned and Size bits wide, so inputBits
    // must match the width the table was made for.
    uint64_t output = 0;
    for (const uint8_t bit : table)
        output = output << 1 | (input >> (inputBits - bit) & 1);
    return output;
}

constexpr uint32_t RotateLeft28(uint32_t half, int places) {
    // The mask drops what moved past bit 27, which the second shift has brought in at the bottom:
    // 0x08000001 by one place gives 0x00000003.
    return (half << places | half >> (28 - places)) & 0x0FFFFFFF;
}

uint64_t LoadBlock(const uint8_t* bytes) {
    // The first byte ends up on top, which makes its highest bit the tables' bit 1.
    uint64_t block = 0;
    for (size_t i = 0; i < kDesBlockSize; ++i)
        block = block << 8 | bytes[i];
    return block;
}

void StoreBlock(uint64_t block, uint8_t* bytes) {
    std::ranges::copy(BigEndian(block), bytes);
}

// The 16 round keys of one DES key, wiped when done with.
class DesKey {
public:
    explicit DesKey(const uint8_t* key) {
        const uint64_t both = Permute(LoadBlock(key), 64, kPermutedChoice1);
        uint32_t c = static_cast<uint32_t>(both >> 28), d = static_cast<uint32_t>(both & 0x0FFFFFFF);
        for (size_t round = 0; round < m_roundKeys.size(); ++round) {
            // The rotations accumulate from round to round, so the keys have to be derived in this
            // order.
            c = RotateLeft28(c, kKeyRotations[round]);
            d = RotateLeft28(d, kKeyRotations[round]);
            m_roundKeys[round] = Permute(uint64_t{c} << 28 | d, 56, kPermutedChoice2);
        }
    }
    ~DesKey() { Wipe(m_roundKeys.data(), sizeof m_roundKeys); }
    DesKey(const DesKey&) = delete;
    DesKey& operator=(const DesKey&) = delete;

    uint64_t Encrypt(uint64_t block) const { return _Crypt(block, false); }
    uint64_t Decrypt(uint64_t block) const { return _Crypt(block, true); }

private:
    static uint32_t _RoundFunction(uint32_t right, uint64_t roundKey) {
        const uint64_t mixed = Permute(right, 32, kExpansion) ^ roundKey;
        uint32_t substituted = 0;
        for (int box = 0; box < 8; ++box) {
            const unsigned six = mixed >> (42 - 6 * box) & 0x3F;
            // For 011011 the outer bits 0 and 1 give row 1 and the inner 1101 gives column 13,
            // where the first box holds 5.
            const unsigned row = (six >> 4 & 2) | (six & 1), column = six >> 1 & 0xF;
            substituted = substituted << 4 | kSBoxes[box][row][column];
        }
        return static_cast<uint32_t>(Permute(substituted, 32, kPermutation));
    }

    // Each round changes one half by a function of the other, so running the same rounds with the
    // keys in reverse order undoes them. That is why _RoundFunction needs no inverse and both
    // directions share this code.
    uint64_t _Crypt(uint64_t block, bool decrypt) const {
        const uint64_t permuted = Permute(block, 64, kInitialPermutation);
        uint32_t left = static_cast<uint32_t>(permuted >> 32), right = static_cast<uint32_t>(permuted);
        for (size_t round = 0; round < m_roundKeys.size(); ++round) {
            const uint64_t roundKey = m_roundKeys[decrypt ? m_roundKeys.size() - 1 - round : round];
            left ^= _RoundFunction(right, roundKey);
            std::swap(left, right);
        }
        // The last round does not swap the halves.
        return Permute(uint64_t{right} << 32 | left, 64, kFinalPermutation);
    }

    std::array<uint64_t, 16> m_roundKeys{};
};

// How WorkingBuffer::Load treats the length. Empty input stays empty under None and PartBlock but
// becomes one block under Always.
enum class Padding {
    None,      // whole blocks only
    PartBlock, // a part block is padded, whole blocks are taken as they are
    Always,
};

constexpr size_t kMacSize = 4;

// Always above the length, since the 0x80 byte needs a place: 0 and 5 give 8, 8 gives 16.
constexpr size_t PaddedSize(size_t length) {
    return (length / kDesBlockSize + 1) * kDesBlockSize;
}

// ISO/IEC 9797-1 padding method 2; the buffer holds PaddedSize(length) bytes at least.
size_t Pad(ByteSpan buffer, size_t length) {
    const size_t padded = PaddedSize(length);
    // With length 5 this marks byte 5 and zeros 6 and 7; with 8 it marks byte 8 and zeros 9 to 15.
    buffer[length] = 0x80;
    std::ranges::fill(buffer.subspan(length + 1, padded - length - 1), 0);
    return padded;
}

// The caller's input copied and padded: the only bytes that the multi-block operations read, so that their output
// may overlap the input. It holds plaintext, so it wipes itself.
template <size_t Capacity>
class WorkingBuffer {
public:
    // False, with nothing loaded, when the length is negative, the input missing or the padded input too long.
    [[nodiscard]] bool Load(const uint8_t* input, int32_t length, Padding padding) {
        if (length < 0 || (input == nullptr && length != 0))
            return false;
        const size_t size = static_cast<size_t>(length);
        const bool partBlock = size % kDesBlockSize != 0;
        const bool padded = padding == Padding::Always || (padding == Padding::PartBlock && partBlock);
        // Measured after padding and before any copying. At a capacity of 256, 250 bytes padded as
        // a part block fill it exactly, while 256 bytes under Always would need 264 and are
        // refused.
        if ((padding == Padding::None && partBlock) || (padded ? PaddedSize(size) : size) > Capacity)
            return false;
        std::ranges::copy(ByteView(input, size), m_bytes.begin());
        m_size = padded ? Pad(m_bytes, size) : size;
        return true;
    }

    size_t Size() const { return m_size; }
    size_t BlockCount() const { return m_size / kDesBlockSize; }
    uint64_t Block(size_t index) const { return LoadBlock(&m_bytes[index * kDesBlockSize]); }

private:
    SecureArray<Capacity> m_bytes;
    size_t m_size = 0;
};

// Enciphers each block into the same place of the output; the count of bytes written, 0 when refused.
template <size_t Capacity, class Cipher>
size_t EcbCrypt(uint8_t* output, const uint8_t* input, int32_t length, Padding padding, Cipher cipher) {
    WorkingBuffer<Capacity> work;
    if (output == nullptr || !work.Load(input, length, padding))
        return 0;
    for (size_t i = 0; i < work.BlockCount(); ++i)
        StoreBlock(cipher(work.Block(i)), output + i * kDesBlockSize);
    return work.Size();
}

// MAC algorithms 1 and 3 share the chain under K1 and differ in what is done to the last block.
template <class LastBlock>
bool Mac(const DesKey& k1, const uint8_t* initialValue, const uint8_t* data, uint8_t* mac, int32_t length,
         LastBlock lastBlock) {
    WorkingBuffer<kDesMacLimit + 1> work;
    if (!work.Load(data, length, Padding::Always))
        return false;
    uint64_t chain = LoadBlock(initialValue);
    for (size_t i = 0; i < work.BlockCount(); ++i)
        chain = k1.Encrypt(chain ^ work.Block(i));
    // lastBlock sees the full 64-bit chain; the cut to four bytes comes only after it.
    std::ranges::copy(ByteView(BigEndian(lastBlock(chain))).first(kMacSize), mac);
    return true;
}

} // namespace

void DesEncryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output) {
    // The whole block is loaded before the result is stored, which is what lets input and output
    // coincide.
    if (input != nullptr && key != nullptr && output != nullptr)
        StoreBlock(DesKey(key).Encrypt(LoadBlock(input)), output);
}

void DesDecryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output) {
    if (input != nullptr && key != nullptr && output != nullptr)
        StoreBlock(DesKey(key).Decrypt(LoadBlock(input)), output);
}

int32_t Iso9797Pad(uint8_t* buffer, int32_t* length) {
    // The upper limit leaves room for a full block of padding, so the new length still fits an
    // int32_t.
    if (buffer == nullptr || length == nullptr || *length < 0 || *length > INT32_MAX - int32_t{kDesBlockSize})
        return -1;
    const size_t size = static_cast<size_t>(*length);
    *length = static_cast<int32_t>(Pad(ByteSpan(buffer, size + kDesBlockSize), size));
    return 0;
}

int32_t TripleDesEcbEncrypt(uint8_t* output, const uint8_t* input, int32_t length, const uint8_t* key) {
    if (key == nullptr)
        return 0;
    // The key is read as 16 bytes. With equal halves the middle decryption cancels the first
    // encryption and the result is single DES.
    const DesKey k1(key), k2(key + kDesBlockSize);
    return static_cast<int32_t>(
        EcbCrypt<kTripleDesEcbLimit>(output, input, length, Padding::PartBlock,
                                     [&](uint64_t block) { return k1.Encrypt(k2.Decrypt(k1.Encrypt(block))); }));
}

void DesEcbEncrypt(uint8_t* output, const uint8_t* input, int32_t length, const uint8_t* key) {
    if (key == nullptr)
        return;
    const DesKey des(key);
    EcbCrypt<kDesEcbLimit>(output, input, length, Padding::PartBlock,
                           [&](uint64_t block) { return des.Encrypt(block); });
}

void DesEcbDecrypt(uint8_t* output, const uint8_t* input, int32_t length, const uint8_t* key) {
    if (key == nullptr)
        return;
    const DesKey des(key);
    // Padding is not stripped, so what encryption added to a part block stays at the end of the
    // output.
    EcbCrypt<kDesEcbLimit>(output, input, length, Padding::None, [&](uint64_t block) { return des.Decrypt(block); });
}

bool DesCbcMac(const uint8_t* key, const uint8_t* initialValue, const uint8_t* data, uint8_t* mac, int32_t length) {
    if (key == nullptr || initialValue == nullptr || mac == nullptr)
        return false;
    // The chain value is the MAC block itself here. The temporary key lives until Mac returns and
    // is then wiped.
    return Mac(DesKey(key), initialValue, data, mac, length, [](uint64_t chain) { return chain; });
}

bool DesRetailMac(const uint8_t* key, const uint8_t* initialValue, const uint8_t* data, uint8_t* mac, int32_t length) {
    if (key == nullptr || initialValue == nullptr || mac == nullptr)
        return false;
    const DesKey k1(key), k2(key + kDesBlockSize);
    // The chain already ends with an encryption under K1, so these two steps complete a triple DES
    // on the last block alone; with K1 equal to K2 the result is the same as DesCbcMac.
    return Mac(k1, initialValue, data, mac, length, [&](uint64_t chain) { return k1.Encrypt(k2.Decrypt(chain)); });
}

} // namespace useal
