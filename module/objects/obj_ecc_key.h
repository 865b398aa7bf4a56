// Elliptic-curve key objects on NIST P-256. The private key signs on the token with the key pair in its key slot;
// the public key verifies in software with OpenSSL's ECDSA.
#pragma once

#include "objects/key_object.h"
#include "share/SM2/sm2_arith.h"

#include <cstdint>

namespace useal {

// The only curve taken: the DER identifier of prime256v1 (1.2.840.10045.3.1.7).
inline constexpr uint8_t kP256Params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr uint32_t kP256CoordinateSize = 32;
// A public point that OpenSSL refuses, as the module reports it.
inline constexpr CK_RV kEcPointRefused = 0x80100001;

class CP11ECCKeyObj : public CP11AsymKeyObj {
public:
    CP11ECCKeyObj(uint32_t slotId, uint8_t keyIndex);

    bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const override;
    // 32 for P-256; CKR_TEMPLATE_INCONSISTENT for any other CKA_EC_PARAMS.
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, uint32_t* size) override;
    virtual uint32_t GetObjIndexInCtn() = 0;

    // CKR_GENERAL_ERROR unless CKA_EC_PARAMS names P-256.
    CK_RV CheckECParams() const;

protected:
    // The key index from CKA_REAL_KEY_INDEX, not written back; CKR_TEMPLATE_INCONSISTENT without one.
    CK_RV _TakeKeyIndex();

    OwnedEcGroup m_group;
    OwnedEcKey m_key;
};

class CP11Obj_ECCPrvKey final : public CP11ECCKeyObj {
public:
    CP11Obj_ECCPrvKey(uint32_t slotId, uint8_t keyIndex);

    CK_RV SetDefaultAttrs() override;
    // A token key whose private value came with the template is refused: the token cannot take it in clear.
    CK_RV CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) override;
    CK_RV PrepareKey(const CK_MECHANISM* mechanism) override;
    CK_RV ImportToToken() override;
    uint32_t GetObjIndexInCtn() override;

    // The token's signature with this key pair: 128 bytes, r and s right-aligned in two 64-byte halves. A null
    // signature asks for the length; a short one answers CKR_BUFFER_TOO_SMALL.
    CK_RV Sign(const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t* signatureLength);
};

class CP11Obj_ECCPubKey final : public CP11ECCKeyObj {
public:
    CP11Obj_ECCPubKey(uint32_t slotId, uint8_t keyIndex);

    CK_RV SetDefaultAttrs() override;
    // Builds the OpenSSL key from CKA_EC_POINT (04 41 04 X Y) once, and again when the point has changed.
    CK_RV PrepareKey(const CK_MECHANISM* mechanism) override;
    CK_RV ImportToToken() override { return CKR_OK; }
    uint32_t GetObjIndexInCtn() override;

    // ECDSA over a 20-byte digest; the signature is r || s, each half of its length.
    CK_RV Verify(const uint8_t* digest, uint32_t digestLength, const uint8_t* signature, uint32_t signatureLength);

private:
    Bytes m_keyPoint; // the CKA_EC_POINT that m_key was built from
};

} // namespace useal
