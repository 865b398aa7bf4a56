// The certificate of a key pair: written to the token as a certificate object, read back as a key parameter.
//
// A container holds one certificate per pair. A new one is checked in full and stored before the old one goes, so
// that a refused certificate, a refused login or a failed write keeps what the container held, wherever the token has
// room for both.
#include "csp/context.h"

#include "crypto/ber.h"
#include "foundation/owned.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace useal {
namespace {

using CertificateContext = Owned<const CERT_CONTEXT, CertFreeCertificateContext>;

constexpr DWORD kCertificateEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerIntegerTag = 0x02;
constexpr uint32_t kMaxLengthOctets = 4;
// A stored object's record has 16-bit sizes: a header that announces more cannot describe a certificate the token
// could hold, and reading that far would run through the caller's memory.
constexpr uint64_t kMaxCertificateSize = 0xFFFF;

// The length of the DER element at `certificate`, read from its header one octet at a time, so that nothing past the
// header is read before the header has been checked. Nothing for anything but a SEQUENCE with a definite length of at
// most four octets.
std::optional<uint32_t> CertificateLength(const BYTE* certificate) {
    if (certificate[0] != kDerSequence)
        return std::nullopt;
    const uint8_t first = certificate[1];
    if (first < 0x80)
        return 2u + first;
    const uint32_t octets = first & 0x7Fu;
    if (octets == 0 || octets > kMaxLengthOctets)
        return std::nullopt;
    uint64_t content = 0;
    for (uint32_t i = 0; i < octets; ++i)
        content = content << 8 | certificate[2 + i];
    const uint64_t total = content + 2 + octets;
    if (total > kMaxCertificateSize)
        return std::nullopt;
    return static_cast<uint32_t>(total);
}

// Whether the element's content is exactly the three elements of a certificate (to-be-signed part, algorithm,
// signature), each read within the content: a certificate shorter than its header says ends before them.
bool ContentFillsElement(ByteView certificate) {
    const uint8_t* content = nullptr;
    int32_t contentLength = 0;
    const auto size = static_cast<int32_t>(certificate.size());
    if (myasn1_get_object(certificate.data(), size, nullptr, nullptr, nullptr, &content, &contentLength) < 0 ||
        content + contentLength != certificate.data() + certificate.size())
        return false;
    int32_t rest = contentLength;
    for (int element = 0; element < 3; ++element) {
        const uint8_t* inner = nullptr;
        int32_t innerLength = 0;
        if (rest <= 0 || myasn1_get_object(content, rest, nullptr, nullptr, nullptr, &inner, &innerLength) < 0)
            return false;
        const auto consumed = static_cast<int32_t>(inner + innerLength - content);
        content += consumed;
        rest -= consumed;
    }
    return rest == 0;
}

// The certificate's simple display name, of its subject or (with CERT_NAME_ISSUER_FLAG) its issuer. Nothing when the
// platform reports no length at all.
std::optional<std::wstring> DisplayName(PCCERT_CONTEXT certificate, DWORD flags) {
    const DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    if (length == 0)
        return std::nullopt;
    std::wstring name(length, L'\0');
    const DWORD written =
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(), length);
    name.resize(written == 0 ? 0 : std::min(written, length) - 1);
    return name.substr(0, name.find(L'\0'));
}

// CKA_CERT_USAGES: the low byte of the pair's key type, the key spec and a zero, taken as a zero-terminated text, so
// that an RSA pair (key type 0) gives the zero byte alone. The store reads it to file the certificate; for RSA it
// takes the pair from the key whose modulus the certificate carries.
Bytes CertUsages(const CP11ObjBase* key, DWORD keySpec) {
    const auto keyType = static_cast<uint8_t>(key ? key->GetUlong(CKA_KEY_TYPE).value_or(0) : 0);
    if (keyType == 0)
        return {0};
    return {keyType, static_cast<uint8_t>(keySpec), 0};
}

// The container of the context's own name as the slot has it now, or the context's container object when the
// context has no name of its own.
CP11Obj_Container* CurrentContainer(CCspContext& context) {
    CP11Obj_Container* reloaded = context._LoadContainerObj();
    return reloaded ? reloaded : context.m_containerObject;
}

// Writes a changed container back and on to the card at once: the store files a new certificate by its key, and
// may have written it into the other pair's place on the card already; until the correction reaches the card, a
// reload would find it there.
bool WriteContainer(CSlot& slot, CP11Obj_Container& container) {
    CStoreBase* store = slot.GetStore();
    return store && slot.UpdateObject(&container) == CKR_OK && store->FlushDirtyMemToToken() == CKR_OK;
}

// After the store filed the new certificate: it stands at the pair's index, and an index of the other pair that the
// store gave it goes back to what it held. False when the container's table cannot be written.
bool FileAtIndex(CSlot& slot, CP11Obj_Container& container, uint32_t index, uint32_t newHandle,
                 const uint32_t (&before)[kContainerPlaces + 1]) {
    bool changed = false;
    for (int32_t place = 1; place <= kContainerPlaces; ++place) {
        const uint32_t wanted = static_cast<uint32_t>(place) == index     ? newHandle
                                : container.GetHandle(place) == newHandle ? before[place]
                                                                          : container.GetHandle(place);
        if (container.GetHandle(place) == wanted)
            continue;
        if (container.SetHandle(place, wanted) != CKR_OK)
            return false;
        changed = true;
    }
    return !changed || WriteContainer(slot, container);
}

} // namespace

BOOL CCspContext::_WriteCert2Token(DWORD keySpec, const BYTE* certificate) {
    TRACE_SCOPE("_WriteCert2Token");
    if (!certificate)
        return CspFail(ERROR_INVALID_PARAMETER);
    if (!m_containerObject)
        return CspFail(NTE_FAIL);
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_UID);

    // The new certificate is checked in full before anything on the token changes.
    const std::optional<uint32_t> length = CertificateLength(certificate);
    if (!length)
        return CspFail(NTE_FAIL);
    const ByteView value(certificate, *length);
    if (!ContentFillsElement(value))
        return CspFail(NTE_FAIL);
    const CertificateContext parsed(CertCreateCertificateContext(kCertificateEncodings, value.data(), *length));
    if (!parsed)
        return CspFail(NTE_FAIL);
    // A certificate must come from an authority: one that its own key verifies is refused.
    if (CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, value.data(), *length,
                                        &parsed->pCertInfo->SubjectPublicKeyInfo)) {
        TRACE_WARN("Self Sign cert");
        return CspFail(NTE_FAIL);
    }
    const std::optional<std::wstring> subjectName = DisplayName(parsed.get(), 0);
    if (!subjectName)
        return CspFail(NTE_FAIL);
    if (subjectName->empty())
        return CspFail(static_cast<uint32_t>(CERT_E_INVALID_NAME));
    const std::optional<std::wstring> issuerName = DisplayName(parsed.get(), CERT_NAME_ISSUER_FLAG);
    if (!issuerName)
        return CspFail(NTE_FAIL);
    if (issuerName->empty())
        return CspFail(static_cast<uint32_t>(CERT_E_INVALID_NAME));

    const CERT_INFO& info = *parsed->pCertInfo;
    const Bytes subject(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData);
    const Bytes issuer(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData);
    // The platform gives the serial least significant byte first; the certificate, and the attribute, the other way.
    TRACE_HEX(kTracePlain, "CSP szSerialNumber :", info.SerialNumber.pbData, info.SerialNumber.cbData);
    Bytes serial(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    std::ranges::reverse(serial);
    int32_t serialLength = 0;
    myasn1_put_object(serial.data(), static_cast<int32_t>(serial.size()), 0, 0, kDerIntegerTag, nullptr, &serialLength);
    Bytes serialDer(static_cast<size_t>(std::max(serialLength, 0)));
    if (serialLength <= 0 || myasn1_put_object(serial.data(), static_cast<int32_t>(serial.size()), 0, 0, kDerIntegerTag,
                                               serialDer.data(), &serialLength) < 0)
        return CspFail(NTE_BAD_DATA);

    if (slot->GetLoginState() != LOGIN_USER && !_LoginWithUIMgr())
        return FALSE;

    // The container as the slot has it after the login, which may have reloaded the slot's objects.
    CP11Obj_Container* container = CurrentContainer(*this);
    if (!container)
        return CspFail(NTE_FAIL);
    const PairPositions positions = PositionsOf(keySpec);
    uint32_t before[kContainerPlaces + 1] = {};
    for (int32_t place = 1; place <= kContainerPlaces; ++place)
        before[place] = container->GetHandle(place);
    const uint32_t oldHandle = slot->GetObject(before[positions.certificate]) ? before[positions.certificate] : 0;
    const std::string containerName = _ContainerNameA();

    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    std::string label = WStringToString(*subjectName + L"'s " + *issuerName + L" ID", CP_UTF8);
    std::string id = containerName + std::to_string(keySpec);
    id.push_back('\0');
    Bytes usages = CertUsages(container->GetObjectAt(static_cast<int32_t>(positions.publicKey)), keySpec);
    std::string nameValue = containerName;
    nameValue.push_back('\0');
    TRACE_HEX(kTracePlain, "szSubjectName :", subject.data(), static_cast<uint32_t>(subject.size()));
    TRACE_HEX(kTracePlain, "szIssuerName :", issuer.data(), static_cast<uint32_t>(issuer.size()));
    TRACE_HEX(kTracePlain, "DER szSerialNumber :", serialDer.data(), static_cast<uint32_t>(serialDer.size()));
    const auto attribute = [](CK_ATTRIBUTE_TYPE attributeType, const void* data, size_t size) {
        return CK_ATTRIBUTE{attributeType, const_cast<void*>(data), static_cast<CK_ULONG>(size)};
    };
    const CK_ATTRIBUTE attributes[] = {
        attribute(CKA_CLASS, &objectClass, sizeof objectClass),
        attribute(CKA_TOKEN, &yes, sizeof yes),
        attribute(CKA_PRIVATE, &no, sizeof no),
        attribute(CKA_LABEL, label.data(), label.size()),
        attribute(CKA_CERTIFICATE_TYPE, &type, sizeof type),
        attribute(CKA_SUBJECT, subject.data(), subject.size()),
        attribute(CKA_ISSUER, issuer.data(), issuer.size()),
        attribute(CKA_SERIAL_NUMBER, serialDer.data(), serialDer.size()),
        attribute(CKA_VALUE, value.data(), value.size()),
        attribute(CKA_ID, id.data(), id.size()),
        attribute(CKA_CERT_USAGES, usages.data(), usages.size()),
        attribute(CKA_CONTAINER_NAME, nameValue.data(), nameValue.size()),
    };

    uint32_t newHandle = 0;
    CK_RV rv = slot->CreateObject(attributes, std::size(attributes), &newHandle, nullptr);
    bool oldGone = false;
    if (rv == CKR_DEVICE_MEMORY && oldHandle) {
        // No room for both: only now does the old certificate make room for the new one.
        TRACE_WARN("No room for two certificates, the old one goes first.");
        if (slot->DestroyObject(oldHandle, nullptr, false) != CKR_OK) {
            TRACE_ERROR("Can not destroy the old certificate.");
            return CspFail(NTE_FAIL);
        }
        oldGone = true;
        rv = slot->CreateObject(attributes, std::size(attributes), &newHandle, nullptr);
    }
    if (rv != CKR_OK) {
        if (rv != CKR_DEVICE_ERROR && rv != CKR_DEVICE_MEMORY)
            TRACE_ERROR("Write cert error rv = %x", static_cast<unsigned>(rv));
        if (oldGone)
            // The pair's place names no object any more.
            if (CP11Obj_Container* now = CurrentContainer(*this);
                now && now->GetHandle(static_cast<int32_t>(positions.certificate)) == oldHandle &&
                now->SetHandle(static_cast<int32_t>(positions.certificate), 0) == CKR_OK)
                static_cast<void>(WriteContainer(*slot, *now));
        return CspFail(static_cast<uint32_t>(SCARD_E_WRITE_TOO_MANY));
    }

    container = CurrentContainer(*this);
    if (!container || !FileAtIndex(*slot, *container, positions.certificate, newHandle, before))
        TRACE_ERROR("The container does not name the new certificate.");
    if (oldHandle && !oldGone && oldHandle != newHandle && slot->DestroyObject(oldHandle, nullptr, false) != CKR_OK)
        // The new certificate is in place; the old one only takes room.
        TRACE_ERROR("Can not destroy the old certificate.");

    // Both keys of the pair carry the name of the certificate that now stands for them.
    _SetKeyPairLabel(keySpec, reinterpret_cast<const uint8_t*>(label.data()), static_cast<uint32_t>(label.size()));
    return TRUE;
}

BOOL CCspContext::_GetKeyPairParam(DWORD keySpec, DWORD dwParam, BYTE* pbData, DWORD* pcbData) {
    if (!pcbData)
        return CspFail(ERROR_INVALID_PARAMETER);

    if (dwParam == KP_CERTIFICATE) {
        DWORD length = 0;
        if (!_GetCertValue(keySpec, nullptr, &length))
            return FALSE;
        if (!pbData) {
            *pcbData = length;
            return TRUE;
        }
        if (*pcbData < length) {
            *pcbData = length;
            return CspFail(ERROR_MORE_DATA);
        }
        DWORD copied = *pcbData;
        if (!_GetCertValue(keySpec, pbData, &copied))
            return FALSE;
        // The host takes this provider's certificates for RSA keys: any other kind is not handed out.
        const CertificateContext parsed(CertCreateCertificateContext(kCertificateEncodings, pbData, copied));
        const bool isRsa =
            parsed && parsed->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId &&
            std::string_view(parsed->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId) == szOID_RSA_RSA;
        if (isRsa) {
            *pcbData = copied;
            return TRUE;
        }
        Wipe(pbData, copied);
        *pcbData = 0;
        return CspFail(parsed ? NTE_BAD_TYPE : NTE_FAIL);
    }

    uint32_t answer = 0;
    switch (dwParam) {
    case KP_PERMISSIONS:
        answer = CRYPT_ENCRYPT | CRYPT_DECRYPT;
        break;
    case KP_ALGID:
        // Whatever the pair's algorithm: hosts look for the RSA ids.
        answer = keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
        break;
    case KP_BLOCKLEN:
    case KP_KEYLEN:
        break;
    default:
        return CspFail(NTE_BAD_TYPE);
    }
    if (!pbData) {
        *pcbData = sizeof answer;
        return TRUE;
    }
    if (*pcbData < sizeof answer) {
        *pcbData = sizeof answer;
        return CspFail(ERROR_MORE_DATA);
    }
    if (dwParam == KP_BLOCKLEN || dwParam == KP_KEYLEN) {
        DWORD bytes = 0;
        if (!_GetRSAKeyObj(keySpec, &bytes))
            return FALSE;
        answer = bytes * 8;
    } else {
        *pcbData = sizeof answer;
    }
    std::memcpy(pbData, &answer, sizeof answer);
    return TRUE;
}

} // namespace useal
