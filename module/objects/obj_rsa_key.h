// RSA key objects. A token key keeps its key pair in a key slot of the token and signs and decrypts there; only its
// public part lives in the object. A session key keeps every component as an attribute and runs in software. Public
// operations always run in software.
#pragma once

#include "objects/key_object.h"
#include "objects/rsa_soft_key.h"

#include <cstdint>

namespace useal {

class CTokenBase;

class CP11RSAKeyObj : public CP11AsymKeyObj {
public:
    CP11RSAKeyObj(uint32_t slotId, uint8_t keyIndex);

    // A token key goes to the token as soon as it has its template (ImportToToken).
    CK_RV CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) override;
    // Reads the public half back from the key slot that CKA_REAL_KEY_INDEX names, and the container's name.
    CK_RV LoadUpdateObject(bool isPublic, const uint8_t* record, uint32_t length) override;
    CK_RV BuildContainer(uint32_t mode) override;
    bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const override;
    // The modulus length, whatever the mechanism.
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, uint32_t* size) override;
    virtual uint32_t GetObjIndexInCtn() = 0;

    // The significant bytes of CKA_MODULUS, or of the N of a key made in software that has no attributes yet; 0
    // without either.
    uint32_t GetModulusLen();
    bool LoadModulus(const CP11ObjAttr* attr) { return _Load(RsaPart::N, attr); }
    bool LoadPublicExponent(const CP11ObjAttr* attr) { return _Load(RsaPart::E, attr); }
    // Big-endian in the number's own length.
    bool GetModulus(Bytes& out) const;
    bool GetPublicExponent(Bytes& out) const;
    // A new software key pair with the public exponent 65537, for the slot's software generation.
    bool GenerateKeyPairSoft(uint32_t bits);

protected:
    bool _Load(RsaPart part, const CP11ObjAttr* attr);
    // Fills the context from the attributes as they are now, so that a changed modulus or a reloaded key never
    // works with what an earlier load left. False when one of them is missing or empty, or the numbers are no key.
    bool _LoadPublicFromAttrs();
    bool _LoadPrivateFromAttrs();
    // The token of the key's slot; `rv` takes the code for a missing slot or token.
    CTokenBase* _Token(CK_RV missingToken, CK_RV& rv) const;
    // The index of the token RSA key with this modulus, else the first free one, written into CKA_REAL_KEY_INDEX.
    CK_RV _AssignKeyIndex();
    CK_RV _CheckMechanism(const CK_MECHANISM* mechanism) const;

    CRsaSoftKey m_rsa;
};

class CP11Obj_RSAPrvKey final : public CP11RSAKeyObj {
public:
    CP11Obj_RSAPrvKey(uint32_t slotId, uint8_t keyIndex);

    CK_RV SetDefaultAttrs() override;
    CK_RV GenerateOnToken() override;
    CK_RV PrepareKey(const CK_MECHANISM* mechanism) override;
    CK_RV ImportToToken() override;
    uint32_t GetObjIndexInCtn() override;

    bool LoadPrivateExponent(const CP11ObjAttr* attr) { return _Load(RsaPart::D, attr); }
    bool LoadPrime1(const CP11ObjAttr* attr) { return _Load(RsaPart::P, attr); }
    bool LoadPrime2(const CP11ObjAttr* attr) { return _Load(RsaPart::Q, attr); }
    bool LoadExponent1(const CP11ObjAttr* attr) { return _Load(RsaPart::DP, attr); }
    bool LoadExponent2(const CP11ObjAttr* attr) { return _Load(RsaPart::DQ, attr); }
    bool LoadCoefficient(const CP11ObjAttr* attr) { return _Load(RsaPart::QP, attr); }
    // Big-endian in the number's own length; wiped when freed.
    bool GetPrivateExponent(SecureBytes& out) const { return _GetSecret(RsaPart::D, out); }
    bool GetPrime1(SecureBytes& out) const { return _GetSecret(RsaPart::P, out); }
    bool GetPrime2(SecureBytes& out) const { return _GetSecret(RsaPart::Q, out); }
    bool GetExponent1(SecureBytes& out) const { return _GetSecret(RsaPart::DP, out); }
    bool GetExponent2(SecureBytes& out) const { return _GetSecret(RsaPart::DQ, out); }
    bool GetCoefficient(SecureBytes& out) const { return _GetSecret(RsaPart::QP, out); }

    // PKCS#1 v1.5 block type 1 over the data, on the token or in software. `signatureLength` holds the room of
    // `signature` and takes the modulus length.
    bool Sign_Pad_PKCS(const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t* signatureLength);
    // The raw private operation on the data right-aligned in a modulus-length block.
    bool Sign_Pad_None(const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t* signatureLength);
    // The raw private operation on one modulus-length block; unpadding is the caller's.
    bool Decrypt_Pad_None(const uint8_t* block, uint32_t length, uint8_t* out, uint32_t* outLength);
    // Hands the token a secret key wrapped under this key pair, for the import that follows.
    bool ImportSecretKey(uint32_t keyType, const uint8_t* wrappedKey, uint32_t length);
    bool ImportSelf(uint8_t instruction, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);

private:
    bool _GetSecret(RsaPart part, SecureBytes& out) const;
    // The software private operation of a session key on a block of the modulus length.
    bool _SoftPrivate(ByteView block, uint8_t* out, uint32_t* outLength);
    CK_RV _CheckPrivateComponents();
};

class CP11Obj_RSAPubKey final : public CP11RSAKeyObj {
public:
    CP11Obj_RSAPubKey(uint32_t slotId, uint8_t keyIndex);

    CK_RV SetDefaultAttrs() override;
    CK_RV GenerateOnToken() override { return CKR_OK; }
    CK_RV PrepareKey(const CK_MECHANISM* mechanism) override;
    CK_RV ImportToToken() override;
    uint32_t GetObjIndexInCtn() override;

    // The raw public operation on one modulus-length block.
    CK_RV Encrypt_Pad_None(const uint8_t* block, uint32_t length, uint8_t* out, uint32_t* outLength);
    // PKCS#1 v1.5 block type 2 with random padding; `outLength` holds the room of `out`.
    bool Encrypt_Pad_PKCS(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);
    CK_RV Verify_Pad_PKCS(const uint8_t* signature, uint32_t signatureLength, const uint8_t* data, uint32_t length);
    CK_RV Verify_Pad_None(const uint8_t* signature, uint32_t signatureLength, const uint8_t* data, uint32_t length);
    // A null output asks for the length; a short one answers CKR_BUFFER_TOO_SMALL with it.
    CK_RV VerifyRecover_Pad_PKCS(const uint8_t* signature, uint32_t signatureLength, uint8_t* out,
                                 uint32_t* outLength) {
        return _VerifyRecover(signature, signatureLength, true, out, outLength);
    }
    CK_RV VerifyRecover_Pad_None(const uint8_t* signature, uint32_t signatureLength, uint8_t* out,
                                 uint32_t* outLength) {
        return _VerifyRecover(signature, signatureLength, false, out, outLength);
    }

private:
    // The data after the block-type-1 padding (padded) or after the leading zeros of the public result.
    CK_RV _VerifyRecover(const uint8_t* signature, uint32_t signatureLength, bool padded, uint8_t* out,
                         uint32_t* outLength);
    // The public operation on a signature into `result` (modulus length); false on any failure.
    bool _Recover(const uint8_t* signature, uint32_t signatureLength, Bytes& result);
};

} // namespace useal
