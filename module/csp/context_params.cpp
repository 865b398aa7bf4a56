// The provider parameters: names, versions, the algorithm tables, the containers and the certificate store.
#include "csp/context.h"

#include "foundation/branding.h"
#include "foundation/owned.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "p11/environment.h"
#include "slots/slot.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace useal {
namespace {

// ---- The algorithm tables, laid out as the provider interface publishes its rows

#pragma pack(push, 1)
struct EnumAlgsRow {
    uint32_t aiAlgid;
    uint32_t dwBitLen;
    uint32_t dwNameLen; // with the name's zero byte
    char szName[20];
};

struct EnumAlgsExRow {
    uint32_t aiAlgid;
    uint32_t dwDefaultLen;
    uint32_t dwMinLen;
    uint32_t dwMaxLen;
    uint32_t dwProtocols;
    uint32_t dwNameLen;
    char szName[20];
    uint32_t dwLongNameLen;
    char szLongName[40];
};
#pragma pack(pop)

static_assert(sizeof(EnumAlgsRow) == 32 && sizeof(EnumAlgsRow) == sizeof(PROV_ENUMALGS));
static_assert(offsetof(EnumAlgsRow, aiAlgid) == 0);
static_assert(offsetof(EnumAlgsRow, dwBitLen) == 4);
static_assert(offsetof(EnumAlgsRow, dwNameLen) == 8);
static_assert(offsetof(EnumAlgsRow, szName) == 12);
static_assert(sizeof(EnumAlgsExRow) == 88 && sizeof(EnumAlgsExRow) == sizeof(PROV_ENUMALGS_EX));
static_assert(offsetof(EnumAlgsExRow, aiAlgid) == 0);
static_assert(offsetof(EnumAlgsExRow, dwDefaultLen) == 4);
static_assert(offsetof(EnumAlgsExRow, dwMinLen) == 8);
static_assert(offsetof(EnumAlgsExRow, dwMaxLen) == 12);
static_assert(offsetof(EnumAlgsExRow, dwProtocols) == 16);
static_assert(offsetof(EnumAlgsExRow, dwNameLen) == 20);
static_assert(offsetof(EnumAlgsExRow, szName) == 24);
static_assert(offsetof(EnumAlgsExRow, dwLongNameLen) == 44);
static_assert(offsetof(EnumAlgsExRow, szLongName) == 48);

// A name in its zero-padded field; the announced length counts the zero byte, as the host expects.
template <size_t Field, size_t Size>
constexpr uint32_t PutName(char (&field)[Field], const char (&name)[Size]) {
    static_assert(Size <= Field, "the name must fit its field with its zero byte");
    for (size_t i = 0; i < Size; ++i)
        field[i] = name[i];
    return static_cast<uint32_t>(Size);
}

template <size_t Size>
constexpr EnumAlgsRow Alg(ALG_ID algid, uint32_t bits, const char (&name)[Size]) {
    EnumAlgsRow row{algid, bits, 0, {}};
    row.dwNameLen = PutName(row.szName, name);
    return row;
}

template <size_t Size, size_t LongSize>
constexpr EnumAlgsExRow AlgEx(ALG_ID algid, uint32_t defaultBits, uint32_t minBits, uint32_t maxBits,
                              const char (&name)[Size], const char (&longName)[LongSize]) {
    EnumAlgsExRow row{algid, defaultBits, minBits, maxBits, 0, 0, {}, 0, {}};
    row.dwNameLen = PutName(row.szName, name);
    row.dwLongNameLen = PutName(row.szLongName, longName);
    return row;
}

// The RSA rows announce 1024 bits; the SM2 and SM3 algorithms, which the provider accepts, are listed in neither.
constexpr EnumAlgsRow kEnumAlgs[] = {
    Alg(CALG_RSA_SIGN, 1024, "RSA_SIGN"),
    Alg(CALG_RSA_KEYX, 1024, "RSA_KEYX"),
    Alg(CALG_RC2, 40, "RC2"),
    Alg(CALG_RC4, 128, "RC4"),
    Alg(CALG_DES, 56, "DES"),
    Alg(CALG_3DES, 168, "3DES"),
    Alg(CALG_AES_128, 128, "AES-128"),
    Alg(CALG_AES_192, 192, "AES-192"),
    Alg(CALG_AES_256, 256, "AES-256"),
    Alg(kCalgSsf33, 128, "SSF33"),
    Alg(kCalgScb2, 128, "SCB2"),
    Alg(CALG_SHA1, 160, "SHA-1"),
    Alg(CALG_MD2, 128, "MD2"),
    Alg(CALG_MD5, 128, "MD5"),
    Alg(CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5"),
    Alg(CALG_HMAC, 0, "HMAC"),
};
static_assert(std::size(kEnumAlgs) == 16);

// The SHA-2 rows stand in this table only.
constexpr EnumAlgsExRow kEnumAlgsEx[] = {
    AlgEx(CALG_RSA_SIGN, 1024, 1024, 2048, "RSA_SIGN", "RSA Signature"),
    AlgEx(CALG_RSA_KEYX, 1024, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"),
    AlgEx(CALG_RC2, 40, 8, 256, "RC2", "RSA Data Security's RC2"),
    AlgEx(CALG_RC4, 128, 40, 256, "RC4", "RSA Data Security's RC4"),
    AlgEx(CALG_DES, 56, 56, 56, "DES", "Data Encryption Standard (DES)"),
    AlgEx(CALG_3DES, 168, 168, 168, "3DES", "Three Key Triple DES"),
    AlgEx(CALG_AES_128, 128, 128, 128, "AES-128", "Advanced Encryption Standard(AES-128)"),
    AlgEx(CALG_AES_192, 192, 192, 192, "AES-192", "Advanced Encryption Standard(AES-192)"),
    AlgEx(CALG_AES_256, 256, 256, 256, "AES-256", "Advanced Encryption Standard(AES-256)"),
    AlgEx(kCalgSsf33, 128, 128, 128, "SSF33", "SSF33"),
    AlgEx(kCalgScb2, 128, 128, 128, "SCB2", "SCB2"),
    AlgEx(CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"),
    AlgEx(CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm 256 (SHA-256)"),
    AlgEx(CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm 384 (SHA-384)"),
    AlgEx(CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm 512 (SHA-512)"),
    AlgEx(CALG_MD2, 128, 128, 128, "MD2", "Message Digest 2 (MD2)"),
    AlgEx(CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"),
    AlgEx(CALG_SSL3_SHAMD5, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"),
    AlgEx(CALG_HMAC, 0, 0, 0, "HMAC", "Kelo's MAC (HMAC)"),
};
static_assert(std::size(kEnumAlgsEx) == 19);

// One row per call from the cursor; a size query and a short buffer leave the cursor where it is.
template <class Row>
BOOL NextRow(std::span<const Row> rows, uint32_t& cursor, BYTE* pbData, DWORD* pcbData, DWORD dwFlags) {
    if (dwFlags & CRYPT_FIRST)
        cursor = 0;
    if (cursor >= rows.size())
        return CspFail(ERROR_NO_MORE_ITEMS);
    if (pbData && *pcbData < sizeof(Row)) {
        *pcbData = sizeof(Row);
        return CspFail(ERROR_MORE_DATA);
    }
    const BOOL result = CspPutAnswer(RecordBytes(rows[cursor]), pbData, pcbData);
    if (result && pbData)
        ++cursor;
    return result;
}

// ---- The fixed numbers

constexpr uint32_t kProviderVersion = 0x20060704;

struct NumberParam {
    DWORD param;
    uint32_t value;
};
constexpr NumberParam kNumberParams[] = {
    {PP_IMPTYPE, CRYPT_IMPL_MIXED | CRYPT_IMPL_REMOVABLE},
    {PP_VERSION, kProviderVersion},
    {PP_PROVTYPE, PROV_RSA_FULL},
    {PP_KEYSTORAGE, CRYPT_SEC_DESCR},
    {PP_SIG_KEYSIZE_INC, 0},
    {PP_KEYX_KEYSIZE_INC, 0},
    {PP_KEYSPEC, AT_KEYEXCHANGE | AT_SIGNATURE},
};

// What a caller must offer for any container name, whatever the length of the one it gets.
constexpr DWORD kContainerNameRoom = MAX_PATH + 1;

// A text answer counts its zero byte.
std::string WithZero(std::string text) {
    text.push_back('\0');
    return text;
}

// ---- The certificate store

using CertificateStore = Owned<void, [](HCERTSTORE store) { CertCloseStore(store, 0); }>;
using CertificateContext = Owned<const CERT_CONTEXT, CertFreeCertificateContext>;

// A zero-terminated narrow text attribute up to its zero; nothing when the object lacks it.
std::optional<std::string> TextAttr(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attribute = object.GetAttr(type);
    if (!attribute)
        return std::nullopt;
    const std::string_view text = BytesText(attribute->Bytes());
    return std::string(text.substr(0, text.find('\0')));
}

// The key spec of the RSA public key that a certificate belongs to: an exchange key when it both encrypts and
// verifies. The key is the public key of the pair under which the certificate's container files it, so that a
// signature certificate never passes for an exchange one; a certificate that its container does not file goes with
// the first RSA public key of that container name, in handle order. Nothing when there is no such key.
std::optional<DWORD> KeySpecOfCertificateKey(CSlot& slot, const ObjectMap& objects, uint32_t certificateHandle,
                                             const std::string& containerName) {
    const CP11ObjBase* key = nullptr;
    bool filed = false;
    if (CP11Obj_Container* container = slot.GetContainer_strName(StringToWString(containerName, CP_ACP))) {
        const uint32_t index = container->IndexOfHandle(certificateHandle);
        for (const PairPositions& pair : {kExchangePositions, kSignaturePositions})
            if (index == pair.certificate) {
                key = container->GetObjectAt(static_cast<int32_t>(pair.publicKey));
                filed = true;
            }
    }
    if (!filed)
        for (const auto& [handle, object] : objects)
            if (object && object->GetObjName() == L"RSA Public Key Object" &&
                TextAttr(*object, CKA_CONTAINER_NAME) == containerName && object->GetFlag(CKA_ENCRYPT) &&
                object->GetFlag(CKA_VERIFY)) {
                key = object;
                break;
            }
    if (!key || key->GetObjName() != L"RSA Public Key Object" || TextAttr(*key, CKA_CONTAINER_NAME) != containerName)
        return std::nullopt;
    const std::optional<bool> encrypt = key->GetFlag(CKA_ENCRYPT);
    const std::optional<bool> verify = key->GetFlag(CKA_VERIFY);
    if (!encrypt || !verify)
        return std::nullopt;
    return *encrypt && *verify ? AT_KEYEXCHANGE : AT_SIGNATURE;
}

// Adds the certificate and tags it with the provider and the container that hold its key. False when it did not go
// in with its tag.
bool AddExchangeCertificate(HCERTSTORE store, const CP11ObjAttr& value, const std::string& containerName) {
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, value.Value(), value.Length(),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added))
        return false;
    const CertificateContext certificate(added);
    std::wstring container = StringToWString(containerName, CP_ACP);
    std::wstring provider = branding::ProviderName();
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = AT_KEYEXCHANGE;
    return CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
}

// One container name per call, from the snapshot that CRYPT_FIRST takes.
BOOL EnumContainers(CCspContext& context, BYTE* pbData, DWORD* pcbData, DWORD dwFlags) {
    auto& names = context.m_enumContainers;
    auto& cursor = context.m_enumContainersCursor;
    switch (dwFlags) {
    case CRYPT_FIRST:
    case CRYPT_FIRST | CRYPT_NEXT: {
        // Every token of the terminal session, not only the context's own. A name that two tokens share is listed
        // once, as the lower slot id has it: the slot map is in slot-id order and the first insertion stays.
        names.clear();
        if (KSCSP11Env* env = FindKSCSP11Env())
            for (const auto& [slotId, slot] : env->m_slotMgr.GetSlotMap(true))
                if (slot)
                    for (const auto& [name, container] : slot->GetContainerList())
                        names.emplace(name, container);
        cursor = names.begin();
        break;
    }
    case 0:
    case CRYPT_NEXT:
        break;
    default:
        return CspFail(NTE_BAD_FLAGS);
    }
    if (cursor == names.end())
        return CspFail(ERROR_NO_MORE_ITEMS);
    const std::string name = WStringToString(cursor->first, CP_ACP);
    if (!pbData) {
        *pcbData = kContainerNameRoom;
        return TRUE;
    }
    if (*pcbData < name.size() + 1) {
        *pcbData = kContainerNameRoom;
        return CspFail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, name.c_str(), name.size() + 1);
    *pcbData = static_cast<DWORD>(name.size() + 1);
    ++cursor;
    return TRUE;
}

// A new store of the token's key-exchange certificates, each tagged with the provider and container of its key.
BOOL UserCertStore(const CCspContext& context, BYTE* pbData, DWORD* pcbData) {
    CSlot* slot = context._GetSlot();
    if (!slot)
        return CspFail(ERROR_INVALID_PARAMETER);
    {
        if (slot->Lock() != CKR_OK)
            return CspFail(ERROR_BUSY);
        const LockSlotHolder unlock(slot);
        if (slot->CheckUpdate() != CKR_OK)
            return CspFail(NTE_FAIL);
    }
    // The rest reads the slot's objects under the lock that the dispatcher holds.
    TRACE("dwParam = PP_USER_CERTSTORE");
    CertificateStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store)
        return CspFail(ERROR_INSUFFICIENT_BUFFER);

    // Only key-exchange certificates go in: the host takes the store's certificates for decryption and key exchange.
    const ObjectMap objects = slot->GetObjects();
    bool anyAdded = false;
    for (const auto& [handle, object] : objects) {
        if (!object || object->GetObjName() != L"Certificate Object")
            continue;
        const CP11ObjAttr* value = object->GetAttr(CKA_VALUE);
        const std::optional<std::string> containerName = TextAttr(*object, CKA_CONTAINER_NAME);
        if (!value || value->IsEmpty() || !containerName)
            continue;
        if (KeySpecOfCertificateKey(*slot, objects, handle, *containerName) != AT_KEYEXCHANGE)
            continue;
        if (AddExchangeCertificate(store.get(), *value, *containerName))
            anyAdded = true;
    }
    if (!anyAdded)
        return CspFail(ERROR_INVALID_PARAMETER);

    // The caller owns the store it receives; a size query or a short buffer leaves none open.
    const uint64_t handle = reinterpret_cast<uintptr_t>(store.get());
    if (!CspPutAnswer(RecordBytes(handle), pbData, pcbData))
        return FALSE;
    if (pbData)
        store.release();
    return TRUE;
}

} // namespace

BOOL CCspContext::OnGetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD dwFlags) {
    TRACE("dwParam = 0x%08X", static_cast<unsigned>(dwParam));
    if (!pcbData)
        return CspFail(ERROR_INVALID_PARAMETER);

    for (const NumberParam& number : kNumberParams)
        if (number.param == dwParam)
            return CspPutAnswer(RecordBytes(number.value), pbData, pcbData);

    switch (dwParam) {
    case PP_ENUMALGS:
        return NextRow<EnumAlgsRow>(kEnumAlgs, m_enumAlgsIndex, pbData, pcbData, dwFlags);
    case PP_ENUMALGS_EX:
        return NextRow<EnumAlgsExRow>(kEnumAlgsEx, m_enumAlgsExIndex, pbData, pcbData, dwFlags);
    case PP_ENUMCONTAINERS:
        return EnumContainers(*this, pbData, pcbData, dwFlags);
    case PP_NAME:
        return CspPutAnswer(TextBytes(WithZero(WStringToString(branding::ProviderName(), CP_ACP))), pbData, pcbData);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (!NeedsToken() || !m_containerObject) {
            *pcbData = 0;
            return CspFail(NTE_BAD_TYPE);
        }
        return CspPutAnswer(TextBytes(WithZero(_ContainerNameA())), pbData, pcbData);
    case PP_USER_CERTSTORE:
        return UserCertStore(*this, pbData, pcbData);
    default:
        return CspFail(NTE_BAD_TYPE);
    }
}

} // namespace useal
