// The abstract key classes: every key prepares itself for a mechanism and knows its block size; secret keys carry
// the wrapping attributes of PKCS#11 v2.20; asymmetric keys have the index of their key pair on the token.
#pragma once

#include "objects/object_base.h"

namespace useal {

// No key pair on the token.
inline constexpr uint8_t kNoKeyIndex = 0xFF;

class CKeyObject : public CP11ObjBase {
public:
    using CP11ObjBase::CP11ObjBase;

    /* 1 */ CK_RV SetDefaultAttrs() override;
    // Makes the key ready for the mechanism (schedule, loaded numbers, key index).
    /* 10 */ virtual CK_RV PrepareKey(const CK_MECHANISM* mechanism) = 0;
    // The cipher block of a secret key, the modulus length of an RSA key, 32 for an EC key.
    /* 11 */ virtual CK_RV GetBlockSize(const CK_MECHANISM* mechanism, uint32_t* size) = 0;
};

class CSecretKeyObj : public CKeyObject {
public:
    // Fills the optional map with CKA_WRAP_WITH_TRUSTED, CKA_UNWRAP_TEMPLATE, CKA_WRAP_TEMPLATE and CKA_CHECK_VALUE.
    explicit CSecretKeyObj(uint32_t slotId);

    /* 1 */ CK_RV SetDefaultAttrs() override;
};

class CP11AsymKeyObj : public CKeyObject {
public:
    CP11AsymKeyObj(uint32_t slotId, uint8_t keyIndex);

    /* 1 */ CK_RV SetDefaultAttrs() override;
    /* 12 */ virtual CK_RV ImportToToken() = 0;

    uint8_t GetKeyIndex() const { return m_keyIndex; }
    // With `writeAttribute`, an index below 255 also goes into a CKA_REAL_KEY_INDEX that holds none yet.
    void SetKeyIndex(uint8_t keyIndex, bool writeAttribute);

protected:
    uint8_t m_keyIndex;
};

} // namespace useal
