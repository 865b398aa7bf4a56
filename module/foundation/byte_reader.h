// The one way to parse variable data, whether it comes from a caller, the card or shared memory.
#pragma once

#include "foundation/bytes.h"

namespace useal {

// A read beyond the end yields zeros or an empty view and leaves the reader failed for good, so a parser reads all of
// its fields and asks Ok() once.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : m_rest(bytes) {}

    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_rest.empty(); }
    size_t Remaining() const { return m_rest.size(); }

    ByteView Take(size_t size) {
        if (size > m_rest.size()) {
            m_ok = false;
            m_rest = {};
            return {};
        }
        const ByteView taken = m_rest.first(size);
        m_rest = m_rest.subspan(size);
        return taken;
    }

    ByteView TakeRest() { return Take(m_rest.size()); }

    // A packed structure, or a number in the machine's own (little-endian) order.
    template <Record T>
    T Read() {
        T record{};
        std::ranges::copy(Take(sizeof record), WritableRecordBytes(record).begin());
        return record;
    }

    template <std::unsigned_integral T>
    T ReadBigEndian() {
        T value = 0;
        for (const uint8_t byte : Take(sizeof value))
            value = static_cast<T>(value << 8 | byte);
        return value;
    }

private:
    ByteView m_rest;
    bool m_ok = true;
};

} // namespace useal
