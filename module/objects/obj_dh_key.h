// Diffie-Hellman key objects: software keys that make key pairs for C_GenerateKeyPair and shared secrets for
// C_DeriveKey with Mbed TLS. Kept objects hold their numbers only as attributes.
#pragma once

#include "foundation/owned.h"
#include "objects/key_object.h"

#include <mbedtls/dhm.h>

#include <cstdint>

namespace useal {

using DhmContext = OwnedContext<mbedtls_dhm_context, mbedtls_dhm_init, mbedtls_dhm_free>;

class CDHObject final : public CP11AsymKeyObj {
public:
    CDHObject(uint32_t slotId, bool isPublic);

    // The public or the private template, by the constructor's flag.
    CK_RV SetDefaultAttrs() override;
    CK_RV PrepareKey(const CK_MECHANISM*) override { return CKR_OK; }
    CK_RV GetBlockSize(const CK_MECHANISM*, uint32_t*) override { return CKR_OK; }
    CK_RV ImportToToken() override { return CKR_OK; }

    // A fresh key pair over the prime and base (big-endian) in the object's context.
    bool GenerateKeyPair(const uint8_t* base, uint32_t baseLength, const uint8_t* prime, uint32_t primeLength);
    // P, G, GX and X of the context, big-endian in their own lengths.
    bool GetPrime(Bytes& out) const;
    bool GetBase(Bytes& out) const;
    bool GetPublicValue(Bytes& out) const;
    bool GetPrivateValue(SecureBytes& out) const;

    // P, G and X from CKA_PRIME, CKA_BASE and CKA_VALUE of the DH private key `keyHandle` in the slot of the
    // session; false for any other object.
    static bool LoadFromKey(uint32_t sessionHandle, uint32_t keyHandle, mbedtls_dhm_context& context);
    // GY^X mod P with the base key's numbers and the peer's public value, big-endian without leading zeros.
    bool Derive(uint32_t sessionHandle, const uint8_t* peerValue, uint32_t peerLength, uint32_t baseKeyHandle,
                SecureBytes& secret);

private:
    bool m_public;
    DhmContext m_dhm;
};

} // namespace useal
