// Byte strings: views, owners, the owners that wipe themselves, and numbers in either byte order.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace useal {

using ByteView = std::span<const uint8_t>;
using ByteSpan = std::span<uint8_t>;
using Bytes = std::vector<uint8_t>;

// Zeroes memory even where the compiler can see that nobody reads it again.
inline void Wipe(void* memory, size_t size) {
    if (size != 0) {
        std::memset(memory, 0, size);
        asm volatile("" : : "r"(memory) : "memory");
    }
}

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, size_t count) {
        Wipe(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }
    bool operator==(const WipingAllocator&) const = default;
};

// For PINs, keys and plaintext: wiped when freed, also when the vector moves to grow.
template <class T>
using SecureVector = std::vector<T, WipingAllocator<T>>;
using SecureBytes = SecureVector<uint8_t>;

// A secret of fixed size, zero at first and wiped at the end.
template <size_t Size>
struct SecureArray : std::array<uint8_t, Size> {
    SecureArray() : std::array<uint8_t, Size>{} {}
    SecureArray(const SecureArray&) = default;
    SecureArray& operator=(const SecureArray&) = default;
    ~SecureArray() { Wipe(this->data(), Size); }
};

inline Bytes ToBytes(ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

inline SecureBytes ToSecureBytes(ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

inline ByteView TextBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view BytesText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A number or a packed structure, which can stand for its own bytes.
template <class T>
concept Record = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>;

template <Record T>
ByteView RecordBytes(const T& record) {
    return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

template <Record T>
ByteSpan WritableRecordBytes(T& record) {
    return {reinterpret_cast<uint8_t*>(&record), sizeof record};
}

inline bool SameBytes(ByteView a, ByteView b) {
    return std::ranges::equal(a, b);
}

inline bool IsAllZero(ByteView bytes) {
    return std::ranges::all_of(bytes, [](uint8_t byte) { return byte == 0; });
}

inline ByteView WithoutLeadingZeros(ByteView number) {
    return {std::ranges::find_if(number, [](uint8_t byte) { return byte != 0; }), number.end()};
}

// Puts a big-endian number at the end of a field, zeros in front. False, with nothing written, if it does not fit.
[[nodiscard]] inline bool CopyRightAligned(ByteView number, ByteSpan field) {
    number = WithoutLeadingZeros(number);
    if (number.size() > field.size())
        return false;
    std::ranges::fill(field.first(field.size() - number.size()), 0);
    std::ranges::copy(number, field.last(number.size()).begin());
    return true;
}

template <class Allocator>
void Append(std::vector<uint8_t, Allocator>& out, ByteView bytes) {
    const size_t end = out.size();
    out.resize(end + bytes.size());
    std::ranges::copy(bytes, out.data() + end);
}

// Join(a, b, c), or Join<SecureBytes>(a, b, c) for a secret.
template <class Result = Bytes, class... Pieces>
Result Join(const Pieces&... pieces) {
    Result joined;
    joined.reserve((ByteView(pieces).size() + ...));
    (Append(joined, pieces), ...);
    return joined;
}

template <std::unsigned_integral T>
constexpr std::array<uint8_t, sizeof(T)> LittleEndian(T value) {
    std::array<uint8_t, sizeof(T)> bytes{};
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<uint8_t>(value >> 8 * i);
    return bytes;
}

template <std::unsigned_integral T>
constexpr std::array<uint8_t, sizeof(T)> BigEndian(T value) {
    auto bytes = LittleEndian(value);
    std::ranges::reverse(bytes);
    return bytes;
}

} // namespace useal
