#include "simulator/card/mq/key_formats.h"

#include "simulator/card/mq/block_cipher.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

constexpr uint8_t kSequence = 0x30, kInteger = 0x02;

// One element of the host's encoding at `at`, moving past it.
std::optional<ByteView> TakeElement(ByteView der, size_t& at, uint8_t tag) {
    if (der.size() - at < 2 || der[at] != tag)
        return std::nullopt;
    size_t size = der[at + 1];
    at += 2;
    if (size == 0x81 || size == 0x82) {
        const size_t lengthBytes = size - 0x80;
        if (der.size() - at < lengthBytes)
            return std::nullopt;
        size = 0;
        for (size_t i = 0; i < lengthBytes; ++i)
            size = size << 8 | der[at++];
    } else if (size > 0x80) {
        return std::nullopt;
    }
    if (der.size() - at < size)
        return std::nullopt;
    const ByteView content = der.subspan(at, size);
    at += size;
    return content;
}

SecretBytes WithoutLeadingZeros(ByteView number) {
    return SecretBytes(std::find_if(number.begin(), number.end(), [](uint8_t b) { return b != 0; }), number.end());
}

std::optional<RsaNumbers> ReadPkcs1(ByteView plain) {
    size_t at = 0;
    const std::optional<ByteView> sequence = TakeElement(plain, at, kSequence);
    if (!sequence)
        return std::nullopt;
    // Whole blocks: p bytes of the value p after the encoding.
    const size_t padding = plain.size() - at;
    if (padding < 1 || padding > kBlockSize ||
        !std::all_of(plain.begin() + static_cast<ptrdiff_t>(at), plain.end(), [&](uint8_t b) { return b == padding; }))
        return std::nullopt;
    size_t inner = 0;
    SecretBytes values[9];
    for (SecretBytes& value : values) {
        const std::optional<ByteView> integer = TakeElement(*sequence, inner, kInteger);
        if (!integer || integer->empty() || (*integer)[0] & 0x80)
            return std::nullopt;
        value = WithoutLeadingZeros(*integer);
    }
    // Version 0, two primes; nothing may follow the coefficient.
    if (!values[0].empty() || inner != sequence->size())
        return std::nullopt;
    return RsaNumbers{values[1], values[2], values[3], values[4], values[5], values[6], values[7], values[8]};
}

uint32_t ReadLittleEndian(ByteView bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::optional<RsaNumbers> ReadBlob(ByteView plain) {
    constexpr uint32_t kSgdRsa = 0x00010000;
    constexpr size_t kModulusField = 256, kPrimeField = 128;
    if (plain.size() < kRsaPrivateKeyBlobSize || ReadLittleEndian(plain.first(4)) != kSgdRsa)
        return std::nullopt;
    const uint32_t bits = ReadLittleEndian(plain.subspan(4, 4));
    if (bits != 1024 && bits != 2048)
        return std::nullopt;
    const size_t size = bits / 8;
    // Each number stands right-aligned in its field.
    size_t at = 8;
    const auto take = [&](size_t field, size_t used) {
        const ByteView number = plain.subspan(at + field - used, used);
        at += field;
        return WithoutLeadingZeros(number);
    };
    RsaNumbers numbers;
    numbers.n = take(kModulusField, size);
    numbers.e = take(4, 4);
    numbers.d = take(kModulusField, size);
    numbers.p = take(kPrimeField, size / 2);
    numbers.q = take(kPrimeField, size / 2);
    numbers.dp = take(kPrimeField, size / 2);
    numbers.dq = take(kPrimeField, size / 2);
    numbers.qinv = take(kPrimeField, size / 2);
    return numbers;
}

} // namespace

std::optional<RsaNumbers> ReadImportedRsaKey(ByteView plain) {
    if (!plain.empty() && plain[0] == kSequence)
        return ReadPkcs1(plain);
    return ReadBlob(plain);
}

} // namespace useal::simulator::mq
