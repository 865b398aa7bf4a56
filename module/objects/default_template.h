// The attributes that an object of a class always has, as constant data. A row declares an attribute empty, as a
// CK_BBOOL, as a CK_ULONG or with fixed bytes.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <cstdint>
#include <span>

namespace useal {

struct DefaultAttr {
    enum class Kind : uint8_t { Empty, Flag, Ulong, Raw };

    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    uint32_t number = 0; // the flag or the number
    ByteView raw = {};   // Raw only; points into constant data

    // The value's bytes, written into `scratch` for a flag or a number.
    ByteView Bytes(std::array<uint8_t, 4>& scratch) const;
};

using DefaultTemplate = std::span<const DefaultAttr>;

constexpr DefaultAttr EmptyAttr(CK_ATTRIBUTE_TYPE type) {
    return {type, DefaultAttr::Kind::Empty};
}
constexpr DefaultAttr FlagAttr(CK_ATTRIBUTE_TYPE type, bool value) {
    return {type, DefaultAttr::Kind::Flag, value ? 1u : 0u};
}
constexpr DefaultAttr UlongAttr(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    return {type, DefaultAttr::Kind::Ulong, value};
}
constexpr DefaultAttr RawAttr(CK_ATTRIBUTE_TYPE type, ByteView value) {
    return {type, DefaultAttr::Kind::Raw, 0, value};
}

inline ByteView DefaultAttr::Bytes(std::array<uint8_t, 4>& scratch) const {
    switch (kind) {
    case Kind::Flag:
        scratch[0] = static_cast<uint8_t>(number);
        return ByteView(scratch).first(1);
    case Kind::Ulong:
        scratch = LittleEndian(number);
        return scratch;
    case Kind::Raw:
        return raw;
    case Kind::Empty:
        break;
    }
    return {};
}

} // namespace useal
