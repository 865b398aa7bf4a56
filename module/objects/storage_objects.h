// The objects without cryptographic operations: X.509 certificates, data objects and mechanism objects. A
// certificate belongs to a key container under the name of its key pair: the SHA-1 of its RSA modulus, unless the
// caller or the container gave another.
#pragma once

#include "objects/object_base.h"

#include <array>
#include <optional>

namespace useal {

// The container name computed from a modulus: 40 hexadecimal digits and a NUL.
inline constexpr uint32_t kComputedContainerNameSize = 41;

// The name that a certificate and its RSA key pair agree on: the SHA-1 of the big-endian modulus (without leading
// zeros) as 40 upper-case hexadecimal digits, and a NUL.
std::optional<std::array<char, kComputedContainerNameSize>> ContainerNameOfModulus(ByteView modulus);

class CP11Obj_Cert : public CP11ObjBase {
public:
    explicit CP11Obj_Cert(uint32_t slotId);

    /* 1 */ CK_RV SetDefaultAttrs() override;
    // The base rules, then a container name from the certificate's RSA modulus unless the template gave one.
    /* 3 */ CK_RV CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) override;
    // The base loader, then the name of the container that lists the certificate.
    /* 6 */ CK_RV LoadUpdateObject(bool isPublic, const uint8_t* record, uint32_t length) override;
    /* 8 */ CK_RV BuildContainer(uint32_t mode) override;
    /* 9 */ bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const override;

    // RSA_EXCHANGE_CERT_INDEX, RSA_SIGNATURE_CERT_INDEX, or 0 when the role cannot be told.
    uint32_t GetObjIndexInCtn() const;

private:
    CK_RV _WriteComputedName();
};

class CP11Obj_Data : public CP11ObjBase {
public:
    explicit CP11Obj_Data(uint32_t slotId);
    /* 1 */ CK_RV SetDefaultAttrs() override;
};

class CP11Obj_Mech : public CP11ObjBase {
public:
    explicit CP11Obj_Mech(uint32_t slotId);
    /* 1 */ CK_RV SetDefaultAttrs() override;
};

} // namespace useal
