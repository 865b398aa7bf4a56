// One attribute of an object: its type and a value that it owns. Values are the bytes a caller passes: a CK_BBOOL is
// one byte, a CK_ULONG four bytes little-endian.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <cstdint>
#include <optional>

namespace useal {

inline constexpr CK_ATTRIBUTE_TYPE kUnsetAttributeType = 0xFFFFFFFF;

// A flag or number read from a value: nothing when the value is too short for it.
std::optional<bool> FlagValue(ByteView value);
std::optional<uint32_t> UlongValue(ByteView value);

class CP11ObjAttr {
public:
    CP11ObjAttr() = default;
    // A value that cannot be set leaves the attribute with its type and an empty value.
    CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void* value, uint32_t length);
    explicit CP11ObjAttr(const CK_ATTRIBUTE& attribute);
    virtual ~CP11ObjAttr() = default;

    CP11ObjAttr(const CP11ObjAttr&) = default;
    CP11ObjAttr& operator=(const CP11ObjAttr&) = default;

    // Length 0 empties the value, even with a null pointer; a null pointer with a length is CKR_ARGUMENTS_BAD. A
    // longer value replaces the buffer by one of exactly its length; a shorter one reuses it. A failure keeps the
    // old value.
    CK_RV SetValue(const void* value, uint32_t length);
    CK_RV SetAttribute(const CK_ATTRIBUTE* attribute);
    CK_RV SetByte(uint8_t value);

    // Same type and the same bytes; a CKA_SERIAL_NUMBER also equals the content of its own DER encoding.
    bool IsEqual(const CP11ObjAttr& other) const;

    CK_ATTRIBUTE_TYPE Type() const { return m_type; }
    uint32_t Length() const { return m_length; }
    const uint8_t* Value() const { return m_length ? m_buffer.data() : nullptr; }
    ByteView Bytes() const { return {m_buffer.data(), m_length}; }
    bool IsEmpty() const { return m_length == 0; }

    std::optional<bool> Flag() const { return FlagValue(Bytes()); }
    std::optional<uint32_t> Ulong() const { return UlongValue(Bytes()); }

private:
    bool _SerialNumberEquals(const CP11ObjAttr& other) const;

    CK_ATTRIBUTE_TYPE m_type = kUnsetAttributeType;
    uint32_t m_length = 0;
    // Its size is the capacity, which never shrinks. Values may be key material.
    SecureBytes m_buffer;
};

} // namespace useal
