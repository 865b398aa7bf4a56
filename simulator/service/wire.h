// The messages between the smart-card service and its clients: numbers, byte strings and texts, one after another.
// A reader that runs past the end, or meets a length that cannot be, fails for good and yields zeros, so a handler
// reads all of its fields and asks Ok() once before it acts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace useal::simulator {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class MessageWriter {
public:
    MessageWriter& U32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            m_bytes.push_back(static_cast<uint8_t>(value >> shift));
        return *this;
    }
    MessageWriter& Blob(ByteView bytes) {
        U32(static_cast<uint32_t>(bytes.size()));
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    MessageWriter& Text(std::wstring_view text) {
        U32(static_cast<uint32_t>(text.size()));
        for (const wchar_t unit : text) {
            m_bytes.push_back(static_cast<uint8_t>(unit));
            m_bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
        return *this;
    }

    Bytes Take() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
};

class MessageReader {
public:
    explicit MessageReader(ByteView bytes) : m_rest(bytes) {}

    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_rest.empty(); }

    uint32_t U32() {
        const ByteView bytes = _Take(4);
        uint32_t value = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
            value |= uint32_t{bytes[i]} << 8 * i;
        return value;
    }
    Bytes Blob() {
        const ByteView bytes = _Take(U32());
        return {bytes.begin(), bytes.end()};
    }
    std::wstring Text() {
        const uint32_t units = U32();
        const ByteView bytes = _Take(units > m_rest.size() / 2 ? m_rest.size() + 1 : size_t{units} * 2);
        std::wstring text(bytes.size() / 2, L'\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        return text;
    }
    // A count of items that each take at least `itemSize` bytes: a count that the rest cannot hold fails.
    uint32_t Count(size_t itemSize) {
        const uint32_t count = U32();
        if (count > m_rest.size() / itemSize)
            m_ok = false;
        return m_ok ? count : 0;
    }

private:
    ByteView _Take(size_t size) {
        if (!m_ok || size > m_rest.size()) {
            m_ok = false;
            m_rest = {};
            return {};
        }
        const ByteView taken = m_rest.first(size);
        m_rest = m_rest.subspan(size);
        return taken;
    }

    ByteView m_rest;
    bool m_ok = true;
};

} // namespace useal::simulator
