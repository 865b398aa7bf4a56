/*
 * Gives the fixture's slot a driver that is never connected and a free key index of 1, and reads
 * single attributes through a fixed buffer.
 */
#include "keys_in_slot.h"

#include "token/token6kmq.h"

namespace useal::test {

KeysInSlot::KeysInSlot() : m_token(std::make_unique<CToken6kMQ>(nullptr, L"")) {
    m_slot.SetToken(m_token.get());
    m_slot.SetFreeKeyIndex(1);
}

KeysInSlot::~KeysInSlot() = default;

AttrRead ReadAttr(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    Bytes buffer(4096);
    CK_ATTRIBUTE entry{type, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
    const CK_RV rv = object.GetAttrVal(&entry, 1);
    // CK_UNAVAILABLE_INFORMATION exceeds 4096, so such a read returns no bytes.
    buffer.resize(entry.ulValueLen <= buffer.size() ? entry.ulValueLen : 0);
    return {rv, entry.ulValueLen, buffer};
}

} // namespace useal::test
