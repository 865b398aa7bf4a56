// A slot as the key objects see it, without the slot layer: a token driver or none, the objects by handle, and key
// indexes handed out in order. It installs itself for the objects while it lives.
#pragma once

#include "foundation/bytes.h"
#include "objects/key_object.h"
#include "objects/object_base.h"
#include "objects/object_slot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace useal {
class CTokenBase;
}

namespace useal::test {

class KeySlot final : public IObjectSlot, public IObjectSlots {
public:
    static constexpr uint32_t kSlotId = 1;
    static constexpr uint32_t kSession = 0x51;

    KeySlot();
    ~KeySlot();
    KeySlot(const KeySlot&) = delete;
    KeySlot& operator=(const KeySlot&) = delete;

    // The driver that GetToken gives, or none. A driver that was never connected lists the built-in mechanisms.
    void SetToken(CTokenBase* token) { m_token = token; }
    // Kept in the slot's map under the next handle; the handle.
    uint32_t Add(std::unique_ptr<CP11ObjBase> object);

    CTokenBase* GetToken() override { return m_token; }
    uint32_t GetLoginState() override { return LOGIN_USER; }
    const ObjectMap& GetObjects() override { return m_map; }
    CP11ObjBase* GetObject(uint32_t handle) override;
    CP11Obj_Container* GetContainer_ulObjID(uint32_t) override { return nullptr; }
    bool GetRSAKeyIndexByID(ByteView modulus, uint8_t* keyIndex) override;
    CK_RV GetFreeAsyKeyIndex(uint8_t* keyIndex) override;

    IObjectSlot* GetSlot(uint32_t slotId) override { return slotId == kSlotId ? this : nullptr; }
    CP11ObjBase* GetSessionObject(uint32_t session, uint32_t handle) override;

private:
    CTokenBase* m_token = nullptr;
    std::vector<std::unique_ptr<CP11ObjBase>> m_objects;
    ObjectMap m_map;
    uint8_t m_nextKeyIndex = 1;
};

// A template entry over a value that outlives the call.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, ByteView value);

// The value of one attribute as C_GetAttributeValue gives it: the result, the reported length and the bytes.
struct AttrRead {
    CK_RV rv;
    CK_ULONG length;
    Bytes value;
};
AttrRead ReadAttr(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type);

// Keys of a slot whose driver was never connected: it lists the token's built-in mechanisms (CKM_RSA_PKCS among
// them) and takes no key in clear.
class KeysInSlot : public testing::Test {
protected:
    KeysInSlot();
    ~KeysInSlot() override;

    // A key made as the slot makes one: its defaults, then the template, whose result is `expected`.
    template <class Key>
    std::unique_ptr<Key> Make(const std::vector<CK_ATTRIBUTE>& entries, CK_RV expected = CKR_OK) {
        auto key = std::make_unique<Key>(KeySlot::kSlotId, kNoKeyIndex);
        EXPECT_EQ(key->SetDefaultAttrs(), CKR_OK);
        EXPECT_EQ(key->CreateModify(entries.data(), static_cast<CK_ULONG>(entries.size())), expected);
        return key;
    }

    KeySlot m_slot;
    std::unique_ptr<CTokenBase> m_token;
};

} // namespace useal::test
