// Key objects in the tests' slot, with the pieces that their tests share.
#pragma once

#include "object_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace useal::test {

// The id of the tests' slot.
inline constexpr uint32_t kSlotId = 1;

// A template entry over constant bytes.
inline CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, ByteView value) {
    return {type, value.empty() ? nullptr : const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

// One attribute as C_GetAttributeValue gives it: the result, the reported length and the bytes.
struct AttrRead {
    CK_RV rv;
    CK_ULONG length;
    Bytes value;
};
AttrRead ReadAttr(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type);

// Keys in a slot whose driver was never connected: it lists the token's built-in mechanisms (CKM_RSA_PKCS among
// them) and takes no key in clear. Free key indexes start at 1.
class KeysInSlot : public testing::Test {
protected:
    KeysInSlot();
    ~KeysInSlot() override;

    // A key made as the slot makes one: its defaults, then the template, whose result is `expected`.
    template <class Key>
    std::unique_ptr<Key> Make(const std::vector<CK_ATTRIBUTE>& entries, CK_RV expected = CKR_OK) {
        auto key = std::make_unique<Key>(kSlotId, kNoKeyIndex);
        EXPECT_EQ(key->SetDefaultAttrs(), CKR_OK);
        EXPECT_EQ(key->CreateModify(entries.data(), static_cast<CK_ULONG>(entries.size())), expected);
        return key;
    }

    TestSlot m_slot;
    std::unique_ptr<CTokenBase> m_token;
};

} // namespace useal::test
