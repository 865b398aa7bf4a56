// Small pieces the object tests share: attribute values, key classes with a plain template, and a slot that holds
// objects for the ones that look for their siblings.
#pragma once

#include "objects/container.h"
#include "objects/key_object.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>

namespace useal::test {

inline Bytes Flag(bool value) {
    return {static_cast<uint8_t>(value ? 1 : 0)};
}

inline Bytes Ulong(uint32_t value) {
    const auto bytes = LittleEndian(value);
    return {bytes.begin(), bytes.end()};
}

inline Bytes Text(std::string_view text) {
    return ToBytes(TextBytes(text));
}

// A template entry over bytes that the test keeps alive.
inline CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    return {type, value.empty() ? nullptr : const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

inline Bytes ValueOf(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attribute = object.GetAttr(type);
    return attribute ? ToBytes(attribute->Bytes()) : Bytes{};
}

// A secret key as the key families declare theirs: sensitive and extractable as given.
class TestSecretKey : public CSecretKeyObj {
public:
    explicit TestSecretKey(bool sensitive = false, bool extractable = true)
        : CSecretKeyObj(1), m_sensitive(sensitive), m_extractable(extractable) {}

    CK_RV SetDefaultAttrs() override {
        const std::array defaults{
            UlongAttr(CKA_CLASS, CKO_SECRET_KEY),
            FlagAttr(CKA_TOKEN, false),
            FlagAttr(CKA_PRIVATE, false),
            EmptyAttr(CKA_LABEL),
            UlongAttr(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
            FlagAttr(CKA_SENSITIVE, m_sensitive),
            FlagAttr(CKA_EXTRACTABLE, m_extractable),
            EmptyAttr(CKA_VALUE),
            EmptyAttr(CKA_VALUE_LEN),
        };
        return AddDefaults(defaults);
    }
    CK_RV PrepareKey(const CK_MECHANISM*) override { return CKR_OK; }
    CK_RV GetBlockSize(const CK_MECHANISM*, uint32_t* size) override {
        *size = 1;
        return CKR_OK;
    }

private:
    bool m_sensitive;
    bool m_extractable;
};

// An RSA key as a certificate's container lookup sees it.
class TestRsaKey : public CP11AsymKeyObj {
public:
    TestRsaKey(bool isPrivate, ByteView modulus, bool exchange, std::string_view containerName)
        : CP11AsymKeyObj(1, kNoKeyIndex) {
        const std::array defaults{
            UlongAttr(CKA_CLASS, isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY),
            FlagAttr(CKA_TOKEN, true),
            UlongAttr(CKA_KEY_TYPE, CKK_RSA),
            FlagAttr(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, exchange),
            RawAttr(CKA_MODULUS, modulus),
            RawAttr(CKA_CONTAINER_NAME, TextBytes(containerName)),
        };
        EXPECT_EQ(AddDefaults(defaults), CKR_OK);
    }
    CK_RV PrepareKey(const CK_MECHANISM*) override { return CKR_OK; }
    CK_RV GetBlockSize(const CK_MECHANISM*, uint32_t*) override { return CKR_OK; }
    CK_RV ImportToToken() override { return CKR_OK; }
};

// Slot 1 holding the objects a test gives it, installed for the objects while it lives. It has no token until a test
// gives it one (a driver on the simulated card), and stays logged out until told otherwise.
class TestSlot : public IObjectSlot, public IObjectSlots {
public:
    TestSlot() { SetObjectSlots(this); }
    ~TestSlot() { SetObjectSlots(nullptr); }
    TestSlot(const TestSlot&) = delete;
    TestSlot& operator=(const TestSlot&) = delete;

    template <class Object>
    Object& Add(uint32_t handle, std::unique_ptr<Object> object) {
        Object& added = *object;
        m_objects[handle] = object.get();
        m_owned.push_back(std::move(object));
        return added;
    }

    void SetToken(CTokenBase* token) { m_token = token; }
    void SetLoginState(uint32_t state) { m_loginState = state; }
    void SetFreeKeyIndex(std::optional<uint8_t> index) { m_freeKeyIndex = index; }

    CTokenBase* GetToken() override { return m_token; }
    uint32_t GetLoginState() override { return m_loginState; }
    const ObjectMap& GetObjects() override { return m_objects; }
    CP11ObjBase* GetObject(uint32_t handle) override {
        const auto found = m_objects.find(handle);
        return found == m_objects.end() ? nullptr : found->second;
    }
    CP11Obj_Container* GetContainer_ulObjID(uint32_t objectId) override {
        for (const auto& [handle, object] : m_objects) {
            auto* container = dynamic_cast<CP11Obj_Container*>(object);
            if (container && container->IndexOfHandle(objectId) != 0)
                return container;
        }
        return nullptr;
    }
    // The key index of an RSA token key object of the slot with that modulus.
    bool GetRSAKeyIndexByID(ByteView modulus, uint8_t* keyIndex) override {
        for (const auto& [handle, object] : m_objects) {
            auto* key = dynamic_cast<CP11AsymKeyObj*>(object);
            const CP11ObjAttr* value = object->GetAttr(CKA_MODULUS);
            if (key && key->IsToken() && value && SameBytes(value->Bytes(), modulus)) {
                *keyIndex = key->GetKeyIndex();
                return true;
            }
        }
        return false;
    }
    CK_RV GetFreeAsyKeyIndex(uint8_t* keyIndex) override {
        if (!m_freeKeyIndex)
            return CKR_DEVICE_MEMORY;
        *keyIndex = *m_freeKeyIndex;
        return CKR_OK;
    }

    IObjectSlot* GetSlot(uint32_t slotId) override { return slotId == 1 ? this : nullptr; }
    CP11ObjBase* GetSessionObject(uint32_t, uint32_t) override { return nullptr; }

private:
    CTokenBase* m_token = nullptr;
    uint32_t m_loginState = LOGIN_GUEST;
    std::optional<uint8_t> m_freeKeyIndex;
    ObjectMap m_objects;
    std::vector<std::unique_ptr<CP11ObjBase>> m_owned;
};

// A new object of the class with its defaults applied.
template <class Object, class... Arguments>
std::unique_ptr<Object> Made(Arguments&&... arguments) {
    auto object = std::make_unique<Object>(std::forward<Arguments>(arguments)...);
    EXPECT_EQ(object->SetDefaultAttrs(), CKR_OK);
    return object;
}

} // namespace useal::test
