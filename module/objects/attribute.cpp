#include "objects/attribute.h"

#include "crypto/ber.h"
#include "foundation/trace.h"

#include <new>

namespace useal {

std::optional<bool> FlagValue(ByteView value) {
    if (value.empty())
        return std::nullopt;
    return value[0] == 1;
}

std::optional<uint32_t> UlongValue(ByteView value) {
    if (value.size() < sizeof(uint32_t))
        return std::nullopt;
    return static_cast<uint32_t>(value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24);
}

CP11ObjAttr::CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void* value, uint32_t length) : m_type(type) {
    (void)SetValue(value, length);
}

CP11ObjAttr::CP11ObjAttr(const CK_ATTRIBUTE& attribute)
    : CP11ObjAttr(attribute.type, attribute.pValue, attribute.ulValueLen) {}

CK_RV CP11ObjAttr::SetValue(const void* value, uint32_t length) {
    if (length == 0) {
        m_length = 0;
        return CKR_OK;
    }
    if (!value)
        return CKR_ARGUMENTS_BAD;
    const ByteView bytes{static_cast<const uint8_t*>(value), length};
    if (length > m_buffer.size()) {
        try {
            SecureBytes grown(bytes.begin(), bytes.end());
            m_buffer.swap(grown);
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        }
    } else {
        // The value may be part of this buffer.
        std::memmove(m_buffer.data(), bytes.data(), length);
    }
    m_length = length;
    return CKR_OK;
}

CK_RV CP11ObjAttr::SetAttribute(const CK_ATTRIBUTE* attribute) {
    if (!attribute)
        return CKR_ARGUMENTS_BAD;
    m_type = attribute->type;
    return SetValue(attribute->pValue, attribute->ulValueLen);
}

CK_RV CP11ObjAttr::SetByte(uint8_t value) {
    return SetValue(&value, 1);
}

bool CP11ObjAttr::IsEqual(const CP11ObjAttr& other) const {
    if (m_type != other.m_type)
        return false;
    if (m_type != CKA_SERIAL_NUMBER)
        return SameBytes(Bytes(), other.Bytes());
    return _SerialNumberEquals(other);
}

// A certificate's serial number may be kept with its DER header while a search gives the bare number.
bool CP11ObjAttr::_SerialNumberEquals(const CP11ObjAttr& other) const {
    TRACE_HEX(kTracePlain, "m_pValue :", Value(), m_length);
    TRACE_HEX(kTracePlain, "attr.value:", other.Value(), other.m_length);
    if (SameBytes(Bytes(), other.Bytes())) {
        TRACE("Outter SN is Der type");
        return true;
    }
    const uint8_t* content = nullptr;
    int32_t contentLength = 0;
    if (m_length == 0 ||
        myasn1_get_object(Value(), static_cast<int32_t>(m_length), nullptr, nullptr, nullptr, &content,
                          &contentLength) < 0 ||
        !content) {
        TRACE("myasn1_get_object failed, m_pValue is not der!");
        return false;
    }
    TRACE("myasn1_get_object ok, m_pValue is saved as der!");
    const auto offset = static_cast<size_t>(content - Value());
    if (contentLength < 0 || offset + static_cast<size_t>(contentLength) > m_length)
        return false;
    if (other.m_length != static_cast<uint32_t>(contentLength)) {
        TRACE("attr.Length() != ilength, %d != %d", static_cast<int>(other.m_length), static_cast<int>(contentLength));
        TRACE_HEX(kTracePlain, "analysed SN :", content, static_cast<uint32_t>(contentLength));
        return false;
    }
    if (SameBytes({content, static_cast<size_t>(contentLength)}, other.Bytes())) {
        TRACE("ok, attr.Value() equal pASN1Value");
        return true;
    }
    TRACE("failed, attr.Value() not equal pASN1Value");
    return false;
}

} // namespace useal
