// Where an asymmetric key stands in its container: the exchange pair when the key encrypts or decrypts, else the
// signature pair.
#pragma once

#include "objects/container.h"

namespace useal {

// The index by the key's one-byte `flag` attribute (CKA_ENCRYPT of a public key, CKA_DECRYPT of a private one);
// 0 when the flag is absent or not one byte long.
inline uint32_t ContainerIndexByFlag(const CP11ObjBase& key, CK_ATTRIBUTE_TYPE flag, ContainerIndex exchange,
                                     ContainerIndex signature) {
    const CP11ObjAttr* attr = key.GetAttr(flag);
    if (!attr || attr->Length() != 1)
        return 0;
    return attr->Bytes()[0] != 0 ? exchange : signature;
}

} // namespace useal
