#include "foundation/certificates.h"

#include "foundation/byte_reader.h"
#include "foundation/owned.h"

#include <wincrypt.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace useal {
namespace {

using CertContext = Owned<const CERT_CONTEXT, CertFreeCertificateContext>;

CertContext OpenCertificate(const uint8_t* der, uint32_t length) {
    if (der == nullptr || length == 0)
        return nullptr;
    return CertContext(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length));
}

// Room for a structure that the platform lays out, aligned for its pointers.
class DecodeBuffer {
public:
    explicit DecodeBuffer(DWORD size) : m_storage((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
    BYTE* Data() { return reinterpret_cast<BYTE*>(m_storage.data()); }
    template <class T>
    const T& As() const {
        return *reinterpret_cast<const T*>(m_storage.data());
    }

private:
    std::vector<std::max_align_t> m_storage;
};

constexpr char kSmartCardLogon[] = "1.3.6.1.4.1.311.20.2.2";
constexpr char kCertificateRequestAgent[] = "1.3.6.1.4.1.311.20.2.1";

// One DER element with a one-byte tag, as a name entry has it.
struct DerElement {
    uint8_t tag;
    ByteView content;
    ByteView encoding; // tag, length and content
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kObjectIdentifier = 0x06;
constexpr uint8_t kOtherNameTag = 0xA0; // [0] constructed: type identifier, then [0] EXPLICIT value
constexpr uint8_t kExplicitValueTag = 0xA0;
constexpr uint8_t kRfc822NameTag = 0x81; // [1] IA5String

// Takes the next element from the front of `rest`; nothing when it is not well-formed.
std::optional<DerElement> TakeElement(ByteView& rest) {
    ByteReader reader(rest);
    const auto tag = reader.Read<uint8_t>();
    const auto first = reader.Read<uint8_t>();
    size_t length = first;
    if (first & 0x80) {
        const size_t count = first & 0x7F;
        if (count == 0 || count > 4)
            return std::nullopt;
        length = 0;
        for (const uint8_t byte : reader.Take(count))
            length = length << 8 | byte;
    }
    const ByteView content = reader.Take(length);
    if (!reader.Ok() || (tag & 0x1F) == 0x1F)
        return std::nullopt;
    const DerElement element{tag, content, rest.first(rest.size() - reader.Remaining())};
    rest = rest.last(reader.Remaining());
    return element;
}

// An other name's value is decoded into this many bytes: the platform's string structure and the text behind it.
constexpr DWORD kOtherNameBufferSize = 260;

// Whatever the other name's type, its value is read as the platform's any-string: a value too long for the buffer
// fails. The size is asked first, so that no decoder writes beyond the buffer.
std::optional<std::wstring> DecodeOtherNameValue(ByteView value) {
    const DWORD encodedSize = static_cast<DWORD>(value.size());
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, value.data(), encodedSize, 0, nullptr, &size) ||
        size < sizeof(CERT_NAME_VALUE) || size > kOtherNameBufferSize)
        return std::nullopt;
    DecodeBuffer decoded(kOtherNameBufferSize);
    size = kOtherNameBufferSize;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, value.data(), encodedSize, 0, decoded.Data(),
                           &size))
        return std::nullopt;
    const CERT_RDN_VALUE_BLOB& text = decoded.As<CERT_NAME_VALUE>().Value;
    if (text.pbData == nullptr)
        return std::wstring();
    // Up to the terminating zero, which some decoders count in the size and some do not.
    const auto* characters = reinterpret_cast<const wchar_t*>(text.pbData);
    return std::wstring(characters, wcsnlen(characters, text.cbData / sizeof(wchar_t)));
}

std::optional<std::wstring> ReadOtherName(ByteView fields) {
    const auto type = TakeElement(fields);
    const auto wrapped = TakeElement(fields);
    if (!type || type->tag != kObjectIdentifier || !wrapped || wrapped->tag != kExplicitValueTag)
        return std::nullopt;
    ByteView inner = wrapped->content;
    const auto value = TakeElement(inner);
    if (!value)
        return std::nullopt;
    return DecodeOtherNameValue(value->encoding);
}

// As the platform widens an IA5String: one character per byte, up to the first zero.
std::wstring ReadRfc822Name(ByteView text) {
    std::wstring name(text.begin(), text.end());
    return name.substr(0, name.find(L'\0'));
}

// A caller's buffer for one kind of name. The room stays what the caller gave, so that a later name of the kind
// replaces an earlier one however long each is, and the reported size always belongs to the last name.
class NameOutput {
public:
    NameOutput(wchar_t* buffer, uint32_t& size) : m_buffer(buffer), m_room(buffer ? size : 0), m_size(size) {}

    void Deliver(std::wstring_view name) {
        if (name.size() < m_room) {
            name.copy(m_buffer, name.size());
            m_buffer[name.size()] = L'\0';
        }
        m_size = static_cast<uint32_t>(name.size());
    }

private:
    wchar_t* m_buffer;
    uint32_t m_room;
    uint32_t& m_size;
};

} // namespace

bool IsSmartCardLogonCert(const uint8_t* der, uint32_t length, FILETIME* notBefore) {
    const CertContext certificate = OpenCertificate(der, length);
    if (!certificate)
        return false;
    if (notBefore != nullptr)
        *notBefore = certificate->pCertInfo->NotBefore;

    // From the extension alone: a store's properties may say otherwise, but the token carries only the certificate.
    constexpr DWORD kExtensionOnly = CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG;
    SetLastError(ERROR_SUCCESS);
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate.get(), kExtensionOnly, nullptr, &size))
        // Asked for the extension only, the platform fails with CRYPT_E_NOT_FOUND when there is none, and a
        // certificate without the extension allows every usage.
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    if (size < sizeof(CERT_ENHKEY_USAGE))
        return false;
    DecodeBuffer usage(size);
    if (!CertGetEnhancedKeyUsage(certificate.get(), kExtensionOnly, reinterpret_cast<CERT_ENHKEY_USAGE*>(usage.Data()),
                                 &size))
        return false;

    const auto& usages = usage.As<CERT_ENHKEY_USAGE>();
    if (usages.cUsageIdentifier == 0)
        // An empty list with CRYPT_E_NOT_FOUND means no extension; an extension that lists nothing allows nothing.
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    for (DWORD i = 0; i < usages.cUsageIdentifier; ++i) {
        const char* identifier = usages.rgpszUsageIdentifier[i];
        if (identifier != nullptr &&
            (std::strcmp(identifier, kSmartCardLogon) == 0 || std::strcmp(identifier, kCertificateRequestAgent) == 0))
            return true;
    }
    return false;
}

bool GetCertSubjectAltNames(const uint8_t* der, uint32_t length, wchar_t* otherName, uint32_t* otherNameSize,
                            wchar_t* rfc822Name, uint32_t* rfc822NameSize) {
    if (otherNameSize == nullptr || rfc822NameSize == nullptr)
        return false;
    const CertContext certificate = OpenCertificate(der, length);
    if (!certificate)
        return false;
    const CERT_INFO& info = *certificate->pCertInfo;
    const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
    if (extension == nullptr || extension->Value.pbData == nullptr)
        return false;

    // GeneralNames, read here rather than by the platform's alternative-name decoding, which not every platform
    // offers for other names.
    ByteView encoded(extension->Value.pbData, extension->Value.cbData);
    const auto names = TakeElement(encoded);
    if (!names || names->tag != kSequence || !encoded.empty())
        return false;
    NameOutput otherNames(otherName, *otherNameSize);
    NameOutput rfc822Names(rfc822Name, *rfc822NameSize);
    ByteView entries = names->content;
    while (!entries.empty()) {
        const auto entry = TakeElement(entries);
        if (!entry)
            return false;
        if (entry->tag == kOtherNameTag) {
            const auto name = ReadOtherName(entry->content);
            if (!name)
                return false;
            otherNames.Deliver(*name);
        } else if (entry->tag == kRfc822NameTag) {
            rfc822Names.Deliver(ReadRfc822Name(entry->content));
        }
        // Every other kind of name is skipped.
    }
    return true;
}

} // namespace useal
