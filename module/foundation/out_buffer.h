// A caller's output buffer with its in/out length. All three interfaces follow one convention (no buffer asks for the
// length; a short one is told the length) and differ only in the code that says "too short".
#pragma once

#include "foundation/bytes.h"

#include <optional>

namespace useal {

template <unsigned long TooShort>
class OutBuffer {
public:
    // CK_RV, the SKF's ULONG and a Windows error are all this type, and 0 is success in each.
    using Result = unsigned long;

    OutBuffer(void* buffer, unsigned long& length)
        : m_buffer(static_cast<uint8_t*>(buffer)), m_capacity(buffer ? length : 0), m_length(length) {}

    bool IsSizeQuery() const { return m_buffer == nullptr; }
    size_t Capacity() const { return m_capacity; }

    // For work that must not be done twice. If `size` bytes cannot be delivered, tells the caller the size and gives
    // the call's result:    if (auto answer = out.AnswerUnlessRoom(size)) return *answer;
    [[nodiscard]] std::optional<Result> AnswerUnlessRoom(size_t size) const {
        if (!IsSizeQuery() && size <= m_capacity)
            return std::nullopt;
        m_length = static_cast<unsigned long>(size);
        return IsSizeQuery() ? 0 : TooShort;
    }

    // The first `size` bytes of the buffer, reported as written. Only after AnswerUnlessRoom has found room for them.
    ByteSpan Claim(size_t size) const {
        size = std::min(size, m_capacity);
        m_length = static_cast<unsigned long>(size);
        return {m_buffer, size};
    }

    // Answers the size query, refuses the short buffer or copies.
    [[nodiscard]] Result Put(ByteView bytes) const {
        if (const auto answer = AnswerUnlessRoom(bytes.size()))
            return *answer;
        std::ranges::copy(bytes, Claim(bytes.size()).begin());
        return 0;
    }

private:
    uint8_t* m_buffer;
    size_t m_capacity;
    unsigned long& m_length;
};

} // namespace useal
