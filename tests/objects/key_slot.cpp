/*
 * Backs key objects in tests with an in-memory slot that installs itself through SetObjectSlots on
 * construction and withdraws on destruction. Add puts each object in both the owning vector and
 * the map, and the lookups by handle, session and modulus read that map. Entry and ReadAttr build
 * the attribute structures for templates and single reads.
 */
#include "key_slot.h"

#include <algorithm>

namespace useal::test {

KeySlot::KeySlot() {
    SetObjectSlots(this);
}

KeySlot::~KeySlot() {
    SetObjectSlots(nullptr);
}

uint32_t KeySlot::Add(std::unique_ptr<CP11ObjBase> object) {
    const uint32_t handle = static_cast<uint32_t>(m_objects.size() + 1);
    // The pointer is taken before the move, which leaves `object` null.
    m_map[handle] = object.get();
    m_objects.push_back(std::move(object));
    return handle;
}

CP11ObjBase* KeySlot::GetObject(uint32_t handle) {
    const auto found = m_map.find(handle);
    return found == m_map.end() ? nullptr : found->second;
}

CP11ObjBase* KeySlot::GetSessionObject(uint32_t session, uint32_t handle) {
    return session == kSession ? GetObject(handle) : nullptr;
}

bool KeySlot::GetRSAKeyIndexByID(ByteView modulus, uint8_t* keyIndex) {
    for (const auto& [handle, object] : m_map) {
        const CP11ObjAttr* attr = object->GetAttr(CKA_MODULUS);
        const CP11ObjAttr* index = object->GetAttr(CKA_REAL_KEY_INDEX);
        // An index attribute can be present without a value, so emptiness is ruled out before byte
        // 0 is read.
        if (object->IsToken() && attr && index && !index->IsEmpty() && SameBytes(attr->Bytes(), modulus)) {
            *keyIndex = index->Bytes()[0];
            return true;
        }
    }
    return false;
}

CK_RV KeySlot::GetFreeAsyKeyIndex(uint8_t* keyIndex) {
    *keyIndex = m_nextKeyIndex++;
    return CKR_OK;
}

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, ByteView value) {
    return {type, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

AttrRead ReadAttr(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    Bytes buffer(4096);
    CK_ATTRIBUTE entry{type, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
    const CK_RV rv = object.GetAttrVal(&entry, 1);
    // A reported length above the 4096 bytes, such as CK_UNAVAILABLE_INFORMATION, yields an empty
    // value.
    if (entry.ulValueLen <= buffer.size())
        buffer.resize(entry.ulValueLen);
    else
        buffer.clear();
    return {rv, entry.ulValueLen, buffer};
}

} // namespace useal::test
