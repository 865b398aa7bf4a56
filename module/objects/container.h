// A key container: the objects of one key set under one name. Its CKA_VALUE is a table of six object handles, one
// for each container index; its name is CKA_CONTAINER_NAME, ANSI text with its NUL.
#pragma once

#include "objects/object_base.h"

#include <string>

namespace useal {

enum ContainerIndex : int32_t {
    RSA_EXCHANGE_PUBKEY_INDEX = 1,
    RSA_EXCHANGE_PRVKEY_INDEX = 2,
    RSA_EXCHANGE_CERT_INDEX = 3,
    RSA_SIGNATURE_PUBKEY_INDEX = 4,
    RSA_SIGNATURE_PRVKEY_INDEX = 5,
    RSA_SIGNATURE_CERT_INDEX = 6,
};

inline constexpr int32_t kContainerPlaces = 6;
inline constexpr uint32_t kContainerTableSize = kContainerPlaces * sizeof(uint32_t);
// CKA_KEY_TYPE of a container that holds no key pair yet.
inline constexpr uint32_t kContainerNoKeyType = 0xFF;

// The place of an asymmetric key in its container: an exchange key when its CKA_DECRYPT (private key) or CKA_ENCRYPT
// (public key) is true, else a signature key; 0 when that flag is absent or not one byte, or the object is no key.
uint32_t KeyObjIndexInCtn(const CP11ObjBase& key);

class CP11Obj_Container : public CP11ObjBase {
public:
    explicit CP11Obj_Container(uint32_t slotId);

    /* 1 */ CK_RV SetDefaultAttrs() override;

    // The handle at index 1 to 6; 0 when the table is absent or not 24 bytes.
    uint32_t GetHandle(int32_t index) const;
    // Index 0 changes nothing. CKR_TEMPLATE_INCOMPLETE without a table, CKR_TEMPLATE_INCONSISTENT for one that is
    // not 24 bytes.
    CK_RV SetHandle(int32_t index, uint32_t handle);
    // The first index holding the handle, 0 when none; the handle 0 finds the first empty place.
    uint32_t IndexOfHandle(uint32_t handle) const;
    bool HasAnyHandle() const;
    // The slot's object at the index, or null.
    CP11ObjBase* GetObjectAt(int32_t index) const;
    // The name up to its NUL; empty when the name is absent or shorter than 2 bytes.
    std::wstring GetName() const;
};

} // namespace useal
