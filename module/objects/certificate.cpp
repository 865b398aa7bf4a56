#include "foundation/owned.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/storage_objects.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/x509_crt.h>

#include <array>
#include <optional>

namespace useal {

namespace {

constexpr std::array kCertificateDefaults{
    UlongAttr(CKA_CLASS, CKO_CERTIFICATE),
    FlagAttr(CKA_TOKEN, false),
    FlagAttr(CKA_PRIVATE, false),
    FlagAttr(CKA_MODIFIABLE, true),
    EmptyAttr(CKA_LABEL),
    UlongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
    EmptyAttr(CKA_SUBJECT),
    EmptyAttr(CKA_ID),
    EmptyAttr(CKA_ISSUER),
    EmptyAttr(CKA_SERIAL_NUMBER),
    EmptyAttr(CKA_VALUE),
    EmptyAttr(CKA_CONTAINER_NAME),
    FlagAttr(CKA_TRUSTED, true),
    EmptyAttr(CKA_FRIENDLY_NAME),
};

constexpr std::array kCertificateExtras{
    UlongAttr(CKA_CERTIFICATE_CATEGORY, 0),
    EmptyAttr(CKA_CHECK_VALUE),
};

constexpr std::array kDataDefaults{
    UlongAttr(CKA_CLASS, CKO_DATA), FlagAttr(CKA_TOKEN, false), FlagAttr(CKA_PRIVATE, false), EmptyAttr(CKA_LABEL),
    FlagAttr(CKA_MODIFIABLE, true), EmptyAttr(CKA_APPLICATION), EmptyAttr(CKA_VALUE),         EmptyAttr(CKA_OBJECT_ID),
};

// Declared with a length but no value: the attribute exists, empty.
constexpr std::array kMechanismDefaults{EmptyAttr(CKA_MECHANISM_TYPE)};

// The certificate's certificate-usage byte that says "this is the role byte that follows".
constexpr uint8_t kUsageRoleTag = 0x03;
constexpr uint8_t kUsageSignature = 0x02;

using X509Certificate = OwnedContext<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using Mpi = OwnedContext<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

// The big-endian RSA modulus of a DER certificate's key, without leading zeros; nothing when the value is no X.509
// certificate or its key is no RSA key.
std::optional<Bytes> RsaModulusOf(const CP11ObjAttr* value) {
    if (!value || value->IsEmpty())
        return std::nullopt;
    X509Certificate certificate;
    if (mbedtls_x509_crt_parse_der(certificate.get(), value->Value(), value->Length()) != 0 ||
        mbedtls_pk_get_type(&certificate->pk) != MBEDTLS_PK_RSA)
        return std::nullopt;
    Mpi modulus;
    if (mbedtls_rsa_export(mbedtls_pk_rsa(certificate->pk), modulus.get(), nullptr, nullptr, nullptr, nullptr) != 0)
        return std::nullopt;
    Bytes bytes(mbedtls_mpi_size(modulus.get()));
    if (mbedtls_mpi_write_binary(modulus.get(), bytes.data(), bytes.size()) != 0)
        return std::nullopt;
    return ToBytes(WithoutLeadingZeros(bytes));
}

} // namespace

std::optional<std::array<char, kComputedContainerNameSize>> ContainerNameOfModulus(ByteView modulus) {
    std::array<uint8_t, 20> digest{};
    if (mbedtls_sha1_ret(modulus.data(), modulus.size(), digest.data()) != 0)
        return std::nullopt;
    std::array<char, kComputedContainerNameSize> name{};
    int32_t size = static_cast<int32_t>(name.size());
    if (!CGenUtil::BinToHexStrA(digest.data(), digest.size(), name.data(), &size) ||
        size != static_cast<int32_t>(name.size() - 1))
        return std::nullopt;
    return name;
}

CP11Obj_Cert::CP11Obj_Cert(uint32_t slotId) : CP11ObjBase(slotId) {
    SetObjName(L"Certificate Object");
    (void)AddDefaultsExV220(kCertificateExtras);
}

CK_RV CP11Obj_Cert::SetDefaultAttrs() {
    return AddDefaults(kCertificateDefaults);
}

bool CP11Obj_Cert::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    return CP11ObjBase::IsStoredAttr(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME &&
           type != CKA_FRIENDLY_NAME;
}

CK_RV CP11Obj_Cert::_WriteComputedName() {
    const auto modulus = RsaModulusOf(GetAttr(CKA_VALUE));
    if (!modulus)
        return CKR_TEMPLATE_INCONSISTENT;
    const auto name = ContainerNameOfModulus(*modulus);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    return SetAttrValue(CKA_CONTAINER_NAME, name->data(), static_cast<uint32_t>(name->size()));
}

CK_RV CP11Obj_Cert::CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    RETURN_IF_FAILED(CP11ObjBase::CreateModify(attributes, count));
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    if (name->Length() >= 2)
        return CKR_OK; // the caller chose the name
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (!value || value->IsEmpty())
        return CKR_TEMPLATE_INCOMPLETE;
    return _WriteComputedName();
}

CK_RV CP11Obj_Cert::BuildContainer(uint32_t mode) {
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    if (!name->IsEmpty())
        return CKR_OK;
    if (mode != 0)
        return CKR_FUNCTION_FAILED;
    return _WriteComputedName();
}

uint32_t CP11Obj_Cert::GetObjIndexInCtn() const {
    TRACE("GetObjIndexInCtn **************************************");
    const CP11ObjAttr* usages = GetAttr(CKA_CERT_USAGES);
    if (!usages || usages->IsEmpty())
        return 0;
    TRACE("Get CKA_CERT_USAGES ");
    TRACE_HEX(kTracePlain, "keyUsage:", usages->Value(), usages->Length());
    const ByteView usage = usages->Bytes();
    if (usage[0] == kUsageRoleTag)
        return usage.size() >= 2 && usage[1] == kUsageSignature ? RSA_SIGNATURE_CERT_INDEX : RSA_EXCHANGE_CERT_INDEX;

    TRACE("RSA *******");
    const auto modulus = RsaModulusOf(GetAttr(CKA_VALUE));
    if (!modulus)
        return 0;
    IObjectSlot* slot = FindSlot();
    if (!slot)
        return 0;
    const CP11ObjAttr* ownName = GetAttr(CKA_CONTAINER_NAME);
    const ByteView name = ownName ? ownName->Bytes() : ByteView{};
    CP11ObjBase search(GetSlotID());
    const std::array<CK_ATTRIBUTE, 2> wanted{{
        {CKA_MODULUS, const_cast<uint8_t*>(modulus->data()), static_cast<CK_ULONG>(modulus->size())},
        {CKA_CONTAINER_NAME, const_cast<uint8_t*>(name.data()), static_cast<CK_ULONG>(name.size())},
    }};
    if (search.ResetAttrs(wanted.data(), wanted.size()) != CKR_OK)
        return 0;
    for (const auto& [handle, object] : slot->GetObjects()) {
        const auto objectClass = object->GetUlong(CKA_CLASS);
        if (!object->MatchTemplateObj(search) || object->GetUlong(CKA_KEY_TYPE) != CKK_RSA ||
            (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY))
            continue;
        switch (KeyObjIndexInCtn(*object)) {
        case RSA_EXCHANGE_PUBKEY_INDEX:
        case RSA_EXCHANGE_PRVKEY_INDEX:
            return RSA_EXCHANGE_CERT_INDEX;
        case RSA_SIGNATURE_PUBKEY_INDEX:
        case RSA_SIGNATURE_PRVKEY_INDEX:
            TRACE("RSA_SIGNATURE_PRVKEY_INDEX........");
            return RSA_SIGNATURE_CERT_INDEX;
        default:
            break;
        }
    }
    return 0;
}

CK_RV CP11Obj_Cert::LoadUpdateObject(bool isPublic, const uint8_t* record, uint32_t length) {
    TRACE_SCOPE("CP11Obj_Cert_LoadUpdateObject");
    // A record that fails to load leaves what it gave; the store goes on with the next one.
    if (CP11ObjBase::LoadUpdateObject(isPublic, record, length) != CKR_OK)
        return CKR_OK;
    IObjectSlot* slot = FindSlot();
    if (!slot)
        return CKR_DEVICE_REMOVED;
    CP11Obj_Container* container = slot->GetContainer_ulObjID(GetObjID());
    if (!container)
        return CKR_OK;
    CP11ObjAttr* trusted = GetAttr(CKA_TRUSTED);
    if (!trusted)
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(trusted->SetByte(CK_TRUE));
    const CP11ObjAttr* containerName = container->GetAttr(CKA_CONTAINER_NAME);
    CP11ObjAttr* ownName = GetAttr(CKA_CONTAINER_NAME);
    if (!containerName || !ownName)
        return CKR_TEMPLATE_INCOMPLETE;
    return ownName->SetValue(containerName->Value(), containerName->Length());
}

CP11Obj_Data::CP11Obj_Data(uint32_t slotId) : CP11ObjBase(slotId) {
    SetObjName(L"Data Object");
}

CK_RV CP11Obj_Data::SetDefaultAttrs() {
    return AddDefaults(kDataDefaults);
}

CP11Obj_Mech::CP11Obj_Mech(uint32_t slotId) : CP11ObjBase(slotId) {
    SetObjName(L"Mech Object");
}

CK_RV CP11Obj_Mech::SetDefaultAttrs() {
    return AddDefaults(kMechanismDefaults);
}

} // namespace useal
