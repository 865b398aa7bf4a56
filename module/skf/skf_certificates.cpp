// The two certificates of an SKF container: X.509 certificate objects of the slot's store, found through the
// container's handle table (index 3 for the exchange key's, 6 for the signature key's). A new certificate is stored
// before the old one goes, so that a refused write keeps what the container held.
#include "skf/skf_container_keys.h"
#include "skf/skf_frame.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <string>

namespace useal {
namespace {

constexpr uint32_t kExchangeSpec = 1;
constexpr uint32_t kSignatureSpec = 2;

uint32_t KeySpecOf(BOOL signFlag) {
    return signFlag ? kSignatureSpec : kExchangeSpec;
}

int32_t CertificateIndexOf(uint32_t keySpec) {
    return keySpec == kSignatureSpec ? RSA_SIGNATURE_CERT_INDEX : RSA_EXCHANGE_CERT_INDEX;
}

unsigned HandleTrace(const void* handle) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

// The container as its name finds it now: the one the card's store will record a new certificate in.
ULONG ContainerByName(CSlot& slot, const CP11Obj_Container& container, CP11Obj_Container*& found, std::string& name) {
    const std::optional<std::string> stored = StoredNameOf(container);
    if (!stored)
        return SAR_OBJERR;
    name = *stored;
    found = slot.GetContainer_strName(WideName(name.c_str()));
    return found ? SAR_OK : SAR_INVALIDHANDLEERR;
}

// Stores the certificate; the store enters it in the container that its name and position attributes name.
CK_RV StoreCertificate(CSlot& slot, const std::string& containerName, uint32_t keySpec, ByteView certificate) {
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    std::string id = containerName + static_cast<char>('0' + keySpec);
    id.push_back('\0');
    // The place in the container: 3 marks a certificate, then the key it belongs to.
    uint8_t position[] = {3, static_cast<uint8_t>(keySpec), 0};
    std::string nameValue = containerName;
    nameValue.push_back('\0');
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_VALUE, const_cast<uint8_t*>(certificate.data()), static_cast<CK_ULONG>(certificate.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_CERT_USAGES, position, sizeof position},
        {CKA_CONTAINER_NAME, nameValue.data(), static_cast<CK_ULONG>(nameValue.size())},
    };
    uint32_t created = 0;
    return slot.CreateObject(attributes, std::size(attributes), &created, nullptr);
}

// The old certificate's object when the container's place names one.
CP11ObjBase* CertificateAt(CSlot& slot, const CP11Obj_Container& container, int32_t index) {
    const uint32_t handle = container.GetHandle(index);
    return handle ? slot.GetObject(handle) : nullptr;
}

ULONG WriteCertificate(CSlot& slot, CP11Obj_Container& container, uint32_t keySpec, ByteView certificate) {
    CP11Obj_Container* target = nullptr;
    std::string name;
    RETURN_IF_FAILED(ContainerByName(slot, container, target, name));
    const int32_t index = CertificateIndexOf(keySpec);
    const uint32_t oldHandle = CertificateAt(slot, *target, index) ? target->GetHandle(index) : 0;

    // The new one first: the store moves the container's place to it, and the old one is dropped afterwards
    // without touching the container, which therefore stays, with its handle, even when it held nothing else.
    CK_RV stored = StoreCertificate(slot, name, keySpec, certificate);
    if (stored == CKR_DEVICE_MEMORY && oldHandle) {
        // No room for both: the old one makes room for the new.
        TRACE_WARN("No room for two certificates, the old one goes first.");
        if (slot.DestroyObject(oldHandle, nullptr, false) != CKR_OK) {
            TRACE_ERROR("Can not destroy the old certificate.");
            return SAR_FAIL;
        }
        stored = StoreCertificate(slot, name, keySpec, certificate);
        if (stored != CKR_OK) {
            // The place names no object any more.
            if (CP11Obj_Container* again = slot.GetContainer_strName(WideName(name.c_str()));
                again && again->GetHandle(index) == oldHandle && again->SetHandle(index, 0) == CKR_OK)
                slot.UpdateObject(again);
            return SAR_FAIL;
        }
        return SAR_OK;
    }
    if (stored != CKR_OK)
        return SAR_FAIL;
    if (oldHandle && slot.DestroyObject(oldHandle, nullptr, false) != CKR_OK)
        // The new certificate is in place; the old one only takes room.
        TRACE_ERROR("Can not destroy the old certificate.");
    return SAR_OK;
}

ULONG ReadCertificate(CSlot& slot, CP11Obj_Container& container, uint32_t keySpec, BYTE* out, ULONG* length) {
    CP11Obj_Container* target = nullptr;
    std::string name;
    RETURN_IF_FAILED(ContainerByName(slot, container, target, name));
    const uint32_t handle = target->GetHandle(CertificateIndexOf(keySpec));
    if (handle == 0)
        return SAR_OBJERR;
    CP11ObjBase* certificate = slot.GetObject(handle);
    if (!certificate)
        return SAR_INVALIDHANDLEERR;
    const CP11ObjAttr* value = certificate->GetAttr(CKA_VALUE);
    if (!value)
        return SAR_FILEERR;
    const ByteView bytes = value->Bytes();
    if (!out) {
        *length = static_cast<ULONG>(bytes.size());
        return SAR_OK;
    }
    // The caller's length is left as it was when the buffer is short.
    if (*length < bytes.size())
        return SAR_BUFFER_TOO_SMALL;
    std::memcpy(out, bytes.data(), bytes.size());
    *length = static_cast<ULONG>(bytes.size());
    return SAR_OK;
}

ULONG SKF_WriteCert(HCONTAINER container, uint32_t keySpec, const BYTE* certificate, ULONG length) {
    TRACE_SCOPE("SKF_WriteCert");
    TRACE("the hContainer is 0x%0x", HandleTrace(container));
    TRACE("ulKeySpec = is 0x%0x", keySpec);
    TRACE("the pCert = 0x%0x (%lu bytes)", HandleTrace(certificate), length);
    if (!container || (keySpec != kExchangeSpec && keySpec != kSignatureSpec) || !certificate)
        return SAR_INVALIDPARAMERR;
    // Refused before the old certificate could be touched.
    if (length == 0)
        return SAR_INVALIDPARAMERR;
    TRACE_HEX(kTracePlain, "the pCert is:", certificate, length);
    const ByteView bytes(certificate, length);
    return OnContainer(container, LoginNeed::kUser, [&](ContainerCall& call) {
        return WriteCertificate(call.slot, call.container, keySpec, bytes);
    });
}

ULONG SKF_ReadCert(HCONTAINER container, uint32_t keySpec, BYTE* out, ULONG* length) {
    TRACE_SCOPE("SKF_ReadCert");
    if (!container || !length)
        return SAR_INVALIDPARAMERR;
    return OnContainer(container, LoginNeed::kNone, [&](ContainerCall& call) {
        return ReadCertificate(call.slot, call.container, keySpec, out, length);
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return SkfExportScoped("SKF_ImportCertificate",
                           [&] { return SKF_WriteCert(hContainer, KeySpecOf(bSignFlag), pbCert, ulCertLen); });
}

ULONG WINAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return SkfExportScoped("SKF_ExportCertificate",
                           [&] { return SKF_ReadCert(hContainer, KeySpecOf(bSignFlag), pbCert, pulCertLen); });
}

} // extern "C"
