// The card's own byte helpers. The card shares no code with the module that talks to it, so that the two cannot agree
// on a shared mistake; these are the few pieces that every part of the card needs.
#pragma once

#include "simulator/card/card.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace useal::simulator::mq {

// Keys and PIN values wipe their memory when they let it go.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, size_t count) {
        OPENSSL_cleanse(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline Bytes ToBytes(ByteView bytes) {
    return Bytes(bytes.begin(), bytes.end());
}
inline SecretBytes ToSecret(ByteView bytes) {
    return SecretBytes(bytes.begin(), bytes.end());
}

inline uint16_t BigEndian16(ByteView bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline void AppendBigEndian16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

template <class Out>
void Append(Out& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Compares secrets without telling, by its time, where they first differ.
inline bool SameSecret(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads a memory image: a read beyond the end yields nothing and fails the reader for good, so a parser reads all of
// its fields and asks Ok() once.
class ImageReader {
public:
    explicit ImageReader(ByteView bytes) : m_rest(bytes) {}

    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_rest.empty(); }

    ByteView Take(size_t size) {
        if (!m_ok || size > m_rest.size()) {
            m_ok = false;
            m_rest = {};
            return {};
        }
        const ByteView taken = m_rest.first(size);
        m_rest = m_rest.subspan(size);
        return taken;
    }
    uint8_t Byte() {
        const ByteView byte = Take(1);
        return byte.empty() ? 0 : byte[0];
    }
    uint32_t Number() {
        const ByteView bytes = Take(4);
        return bytes.empty() ? 0
                             : uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    }
    // A length-prefixed field of at most `limit` bytes.
    ByteView Field(size_t limit) {
        const uint32_t size = Number();
        if (size > limit)
            m_ok = false;
        return Take(size);
    }
    template <size_t N>
    std::array<uint8_t, N> Array() {
        std::array<uint8_t, N> out{};
        const ByteView bytes = Take(N);
        if (!bytes.empty())
            std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }
    void Fail() { m_ok = false; }

private:
    ByteView m_rest;
    bool m_ok = true;
};

class ImageWriter {
public:
    void Byte(uint8_t value) { m_out.push_back(value); }
    void Number(uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            m_out.push_back(static_cast<uint8_t>(value >> shift));
    }
    void Raw(ByteView bytes) { Append(m_out, bytes); }
    void Field(ByteView bytes) {
        Number(static_cast<uint32_t>(bytes.size()));
        Raw(bytes);
    }
    Bytes Take() { return std::move(m_out); }

private:
    Bytes m_out;
};

} // namespace useal::simulator::mq
