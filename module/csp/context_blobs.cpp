// Key blobs: public keys, wrapped and plain session keys, out of the provider and into it.
//
// The provider's blobs are little-endian: RSA numbers are reversed against the token's big-endian form, while SM2
// coordinates and ciphertext parts stay big-endian. Every length that a caller's blob states is checked against the
// bytes given before anything is read, and no key material reaches the trace.
#include "csp/context.h"

#include "crypto/sm2_ext.h"
#include "foundation/byte_reader.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/object_base.h"
#include "p11/environment.h"
#include "slots/slot.h"
#include "token/token_base.h"

#include <useal_pkcs11.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace useal {
namespace {

// The header that begins every blob, and what follows it in each layout.
#pragma pack(push, 1)
struct BlobHeader {
    // The dispatch in OnImportKey goes by this byte: PUBLICKEYBLOB, PRIVATEKEYBLOB, SIMPLEBLOB or
    // PLAINTEXTKEYBLOB.
    uint8_t bType;
    uint8_t bVersion;
    uint16_t reserved;
    uint32_t aiKeyAlg;
};
// The modulus follows directly after these 20 bytes, least significant byte first, in bitLength /
// 8 bytes.
struct RsaPublicKeyHead {
    BlobHeader header;
    uint32_t magic;
    uint32_t bitLength;
    uint32_t exponent;
};
// Fixed size, nothing follows: 8 + 4 + 4 + 32 + 32 = 80 bytes.
struct Sm2PublicKeyBlob {
    BlobHeader header;
    uint32_t algorithm;
    uint32_t bitLength;
    uint8_t x[32];
    uint8_t y[32];
};
// The RSA ciphertext follows at offset 12, reversed. The SM2 form continues with Sm2WrappedHead
// instead.
struct WrappedKeyHead {
    BlobHeader header;
    uint32_t wrappingAlgorithm;
};
// keySize counts the bytes of the key value that follows at offset 12.
struct PlainKeyHead {
    BlobHeader header;
    uint32_t keySize;
};
// SM2-wrapped: C1 without its 0x04 byte, then C3, then C2 of the key's length.
struct Sm2WrappedHead {
    WrappedKeyHead head;
    uint8_t x1[32];
    uint8_t y1[32];
    uint8_t c3[32];
};
#pragma pack(pop)
// These records are copied byte for byte to and from the caller's buffer, so their packed sizes
// and offsets are the format itself. A changed field or lost packing should stop the build here
// rather than change the blobs.
static_assert(sizeof(BlobHeader) == 8);
static_assert(sizeof(RsaPublicKeyHead) == 20 && offsetof(RsaPublicKeyHead, exponent) == 16);
static_assert(sizeof(Sm2PublicKeyBlob) == 80 && offsetof(Sm2PublicKeyBlob, x) == 16);
static_assert(sizeof(WrappedKeyHead) == 12 && sizeof(PlainKeyHead) == 12);
static_assert(sizeof(Sm2WrappedHead) == 108 && offsetof(Sm2WrappedHead, c3) == 76);

constexpr uint8_t kBlobVersion = 2;
constexpr uint32_t kRsaMagic = 0x31415352; // "RSA1"
constexpr uint32_t kSm2Bits = 256;
// The largest RSA modulus that a public-key blob may carry, in bytes: beyond what any token key has.
constexpr uint32_t kMaxModulusBytes = 512;
// The token's public point is x followed by y, without the leading 0x04 that C1 has in a
// ciphertext.
constexpr size_t kSm2PointSize = 64;
constexpr size_t kSm2C1Size = 65; // 0x04, x1, y1
constexpr size_t kSm2HashSize = 32;
constexpr DWORD kKeySpecExchange = AT_KEYEXCHANGE;
constexpr DWORD kKeySpecSignature = AT_SIGNATURE;
// The answer of WrappedKeyTypeOf for an algorithm that a SIMPLEBLOB may not carry; OnImportKey
// turns it into NTE_BAD_ALGID.
constexpr CK_KEY_TYPE kNoKeyType = 0x80000000;

// The header's ALG_ID of an exported session key, by its key type; AES by the value's length.
ALG_ID ExportAlgorithmOf(CK_KEY_TYPE keyType, size_t valueLength) {
    struct Row {
        CK_KEY_TYPE keyType;
        ALG_ID algid;
    };
    static constexpr Row kRows[] = {
        {CKK_RC2, CALG_RC2},   {CKK_RC4, CALG_RC4},     {CKK_DES, CALG_DES},   {CKK_DES3, CALG_3DES},
        {CKK_IDEA, kCalgIdea}, {CKK_SSF33, kCalgSsf33}, {CKK_SCB2, kCalgScb2}, {CKK_SMS4, kCalgSms4},
    };
    // AES has one key type for three ALG_IDs, so the length decides: 32 bytes give CALG_AES_256,
    // 24 give CALG_AES_192, and any other length, 16 included, gives CALG_AES_128.
    if (keyType == CKK_AES)
        return valueLength == 32 ? CALG_AES_256 : valueLength == 24 ? CALG_AES_192 : CALG_AES_128;
    for (const Row& row : kRows)
        if (row.keyType == keyType)
            return row.algid;
    // Zero stands for a key type that has no ALG_ID here; _GetSKBlob refuses to export such a key.
    return 0;
}

// The key type of an imported SIMPLEBLOB's key, by its ALG_ID.
CK_KEY_TYPE WrappedKeyTypeOf(ALG_ID algid) {
    switch (algid) {
    case CALG_DES:
        return CKK_DES;
    case CALG_RC2:
        return CKK_RC2;
    case CALG_3DES:
        return CKK_DES3;
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
        return CKK_AES;
    // Both SCB2 identifiers are accepted on import, while ExportAlgorithmOf writes kCalgScb2.
    case kCalgScb2Old:
    case kCalgScb2:
        return CKK_SCB2;
    case kCalgSsf33:
        return CKK_SSF33;
    case CALG_RC4:
        return CKK_RC4;
    default:
        return kNoKeyType;
    }
}

// What a PLAINTEXTKEYBLOB may carry: the key type, the accepted lengths, the text of a refused length and the
// token mechanism that the key needs.
struct PlainKeyRule {
    // Both ends of the range belong to it. One row can serve all AES sizes because their ALG_IDs
    // are consecutive, 0x660E to 0x6610.
    ALG_ID first;
    ALG_ID last;
    CK_KEY_TYPE keyType;
    // Lengths are in bytes and both bounds are accepted. Equal bounds demand an exact length: a
    // 3DES value of 16 bytes is refused, since 24 is both minimum and maximum.
    uint32_t minimum;
    uint32_t maximum;
    const char* badLength;
    CK_MECHANISM_TYPE tokenMechanism; // 0: none
};
constexpr char kBadLength[] = "Error:key value length invalid ";
constexpr char kBadValue[] = "Error:key value invalid ";
constexpr PlainKeyRule kPlainKeyRules[] = {
    {CALG_DES, CALG_DES, CKK_DES, 8, 8, kBadLength, 0},
    {CALG_RC2, CALG_RC2, CKK_RC2, 1, 128, kBadLength, 0},
    {CALG_3DES, CALG_3DES, CKK_DES3, 24, 24, kBadLength, 0},
    {kCalgIdea, kCalgIdea, CKK_IDEA, 16, 16, kBadValue, 0},
    {CALG_AES_128, CALG_AES_256, CKK_AES, 16, 32, kBadLength, 0},
    {kCalgSsf33, kCalgSsf33, CKK_SSF33, 16, 16, kBadValue, CKM_SSF33_KEY_GEN},
    {kCalgScb2, kCalgScb2, CKK_SCB2, 16, 16, kBadValue, CKM_SCB2_KEY_GEN},
    {CALG_RC4, CALG_RC4, CKK_RC4, 1, 256, kBadLength, 0},
};

// Returns a pointer into the constant table, or null when no row covers the algorithm.
const PlainKeyRule* PlainKeyRuleOf(ALG_ID algid) {
    for (const PlainKeyRule& rule : kPlainKeyRules)
        if (algid >= rule.first && algid <= rule.last)
            return &rule;
    return nullptr;
}

// The attribute keeps the pointer and copies nothing, so the value must outlive the array it goes
// into. The const_cast is there because CK_ATTRIBUTE has a plain void pointer even for templates
// that are just read.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}
// Takes the address of the argument itself. A temporary would be gone before CreateObject reads
// the array, which is why the flags, classes and key types below are named constants instead of
// literals.
template <class T>
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const T& value) {
    return Entry(type, &value, sizeof value);
}

constexpr CK_BBOOL kYes = CK_TRUE;
constexpr CK_BBOOL kNo = CK_FALSE;
constexpr CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
constexpr CK_OBJECT_CLASS kSecretClass = CKO_SECRET_KEY;
constexpr CK_KEY_TYPE kRsaType = CKK_RSA;
constexpr CK_KEY_TYPE kEcType = CKK_EC;
// Spelled as single characters so that sizeof gives 7 and no terminating zero becomes part of the
// label.
constexpr char kNoLabel[] = {'n', 'o', 'l', 'a', 'b', 'e', 'l'};

Bytes Reversed(ByteView bytes) {
    return {bytes.rbegin(), bytes.rend()};
}

// Copies instead of casting the pointer, because a caller's buffer need not be aligned. The caller
// must have checked that the buffer holds the record.
template <Record T>
void PutRecord(const T& record, BYTE* out) {
    std::memcpy(out, &record, sizeof record);
}

// The key pair's container position of its public key, for a pair handle.
uint32_t PublicPositionOf(uint64_t pairHandle) {
    return pairHandle == kExchangePairHandle ? kExchangePositions.publicKey : kSignaturePositions.publicKey;
}

// A secret key of the context made of its value: the six attributes that wrapped and plain imports share.
CK_RV CreateSecretKey(CSlot& slot, const ISlotSession* session, CK_KEY_TYPE keyType, const std::string& containerName,
                      ByteView value, uint32_t* handle) {
    CK_ATTRIBUTE attributes[] = {
        Entry(CKA_CLASS, kSecretClass), Entry(CKA_KEY_TYPE, keyType),
        Entry(CKA_TOKEN, kNo),          Entry(CKA_ID, containerName.data(), containerName.size()),
        Entry(CKA_DECRYPT, kYes),       Entry(CKA_VALUE, value.data(), value.size()),
    };
    return slot.CreateObject(attributes, std::size(attributes), handle, session);
}

} // namespace

BOOL CCspContext::OnExportKey(HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                              DWORD* pcbDataLen) {
    TRACE("OnExportKey (hKey=0x%08X, hPubKey=0x%08X, dwBlobType=0x%08X, dwFlags=0x%08X", static_cast<unsigned>(hKey),
          static_cast<unsigned>(hPubKey), static_cast<unsigned>(dwBlobType), static_cast<unsigned>(dwFlags));
    // A caller's key is one of the container's pairs or a key of this context; any other object of the slot,
    // token objects included, is not the caller's to export or to wrap with.
    const auto ownKey = [&](HCRYPTKEY handle) {
        // HCRYPTKEY is wider than 32 bits on 64-bit Windows. Without the range test the cast would
        // fold a handle such as 0x100000005 onto 5 and accept it as another key.
        return handle <= UINT32_MAX && _FindKeyRecord(static_cast<uint32_t>(handle)) != nullptr;
    };
    switch (dwBlobType) {
    case SIMPLEBLOB:
        if (hPubKey == 0)
            return CspFail(NTE_BAD_KEY);
        if (dwFlags != 0)
            return CspFail(NTE_BAD_FLAGS);
        // The key to export must be one of this context's keys; a pair handle is accepted just for
        // the wrapping side. _GetSKBlob looks objects up by number and relies on this check for
        // the key it exports.
        if (!ownKey(hKey) || (!IsPairHandle(hPubKey) && !ownKey(hPubKey)))
            return CspFail(NTE_BAD_KEY);
        return _GetSKBlob(static_cast<uint32_t>(hKey), static_cast<uint32_t>(hPubKey), pbData, pcbDataLen);
    case PUBLICKEYBLOB: {
        if (hPubKey != 0)
            return CspFail(NTE_BAD_KEY);
        if (dwFlags != 0)
            return CspFail(NTE_BAD_FLAGS);
        if (!IsPairHandle(hKey))
            return CspFail(NTE_BAD_KEY);
        // Loaded before _GetContainerObject is asked, here as in the exporters and in _GetSKBlob.
        _LoadContainerObj();
        const DWORD keySpec = hKey == kExchangePairHandle ? kKeySpecExchange : kKeySpecSignature;
        const CP11ObjBase* publicKey = _GetContainerObject(PublicPositionOf(hKey));
        // A missing key or key type compares unequal to CKK_EC and so selects the RSA exporter,
        // which then finds no modulus and fails with NTE_BAD_KEY.
        const bool sm2 = publicKey && publicKey->GetUlong(CKA_KEY_TYPE) == CKK_EC;
        const auto exporter = sm2 ? &CCspContext::_ExportSM2PublicKeyBlob : &CCspContext::_ExportRSAPublicKeyBlob;
        DWORD size = 0;
        // The first run has no buffer and just yields the size. A key that cannot be exported
        // therefore fails in a size query as well, before the caller's buffer is looked at.
        if (!(this->*exporter)(keySpec, nullptr, &size))
            return FALSE;
        if (!pbData) {
            *pcbDataLen = size;
            return TRUE;
        }
        if (*pcbDataLen < size)
            return CspFail(ERROR_MORE_DATA);
        // *pcbDataLen goes in as the size of the buffer and comes back as the size of the blob,
        // which the trace below uses.
        if (!(this->*exporter)(keySpec, pbData, pcbDataLen))
            return FALSE;
        TRACE_HEX(kTracePlain, "Public Key Blob:", pbData, static_cast<int>(*pcbDataLen));
        return TRUE;
    }
    case PRIVATEKEYBLOB:
        return CspFail(NTE_BAD_TYPE);
    case PLAINTEXTKEYBLOB:
        if (hPubKey == 0) {
            if (!ownKey(hKey))
                return CspFail(NTE_BAD_KEY);
            // The zero in place of a wrapping key is what selects the plain layout in _GetSKBlob.
            return _GetSKBlob(static_cast<uint32_t>(hKey), 0, pbData, pcbDataLen);
        }
        TRACE_WARN("OnExportKey dwBlobType[0x%08X] not support", static_cast<unsigned>(dwBlobType));
        return CspFail(NTE_BAD_FLAGS);
    default:
        TRACE_WARN("OnExportKey dwBlobType[0x%08X] not support", static_cast<unsigned>(dwBlobType));
        return CspFail(NTE_BAD_TYPE);
    }
}

// With a null pbData it reports the size and writes nothing else. All checks on the key come
// before that, so a reported size belongs to a key that can be exported.
BOOL CCspContext::_ExportRSAPublicKeyBlob(DWORD keySpec, BYTE* pbData, DWORD* pcbDataLen) {
    if (!pcbDataLen)
        return CspFail(ERROR_INVALID_PARAMETER);
    if (!_GetSlot())
        return CspFail(NTE_BAD_UID);
    if (!IsExchangeSpec(keySpec) && !IsSignatureSpec(keySpec))
        return CspFail(NTE_BAD_KEY);
    const uint32_t position = PositionsOf(keySpec).publicKey;
    _LoadContainerObj();
    const CP11ObjBase* key = _GetContainerObject(position);
    const CP11ObjAttr* modulusAttr = key ? key->GetAttr(CKA_MODULUS) : nullptr;
    const CP11ObjAttr* exponentAttr = key ? key->GetAttr(CKA_PUBLIC_EXPONENT) : nullptr;
    if (!modulusAttr || !exponentAttr)
        return CspFail(NTE_BAD_KEY);
    // A token may store the modulus with a leading zero byte. For an RSA-2048 key, 257 stored
    // bytes become 256 here, so bitLength comes out as 2048 and the blob as 20 + 256 = 276 bytes.
    const ByteView modulus = WithoutLeadingZeros(modulusAttr->Bytes());
    const ByteView exponent = WithoutLeadingZeros(exponentAttr->Bytes());
    // The blob's exponent field is four bytes, whatever length the attribute has.
    if (modulus.empty() || modulus.size() > kMaxModulusBytes || exponent.empty() || exponent.size() > 4)
        return CspFail(NTE_BAD_KEY);
    const auto size = static_cast<DWORD>(sizeof(RsaPublicKeyHead) + modulus.size());
    if (!pbData) {
        *pcbDataLen = size;
        return TRUE;
    }
    if (*pcbDataLen < size)
        return CspFail(ERROR_MORE_DATA);
    // Builds the number from big-endian bytes: 01 00 01 gives 1, then 256, then 65537. The limit
    // of four bytes checked above keeps the shifts from losing anything.
    uint32_t exponentValue = 0;
    for (const uint8_t byte : exponent)
        exponentValue = exponentValue << 8 | byte;
    RsaPublicKeyHead head{};
    // Both pairs export as an exchange key: what callers of the platform's own provider expect.
    head.header = {PUBLICKEYBLOB, kBlobVersion, 0, CALG_RSA_KEYX};
    head.magic = kRsaMagic;
    // Derived from whole bytes, so the value is a multiple of 8 and bitLength / 8 on import gives
    // back the exact modulus length.
    head.bitLength = static_cast<uint32_t>(8 * modulus.size());
    head.exponent = exponentValue;
    PutRecord(head, pbData);
    std::ranges::reverse_copy(modulus, pbData + sizeof head);
    *pcbDataLen = size;
    return TRUE;
}

BOOL CCspContext::_ExportSM2PublicKeyBlob(DWORD keySpec, BYTE* pbData, DWORD* pcbDataLen) {
    if (!pcbDataLen)
        return CspFail(ERROR_INVALID_PARAMETER);
    if (!_GetSlot())
        return CspFail(NTE_BAD_UID);
    if (!IsExchangeSpec(keySpec) && !IsSignatureSpec(keySpec))
        return CspFail(NTE_BAD_KEY);
    const uint32_t position = PositionsOf(keySpec).publicKey;
    _LoadContainerObj();
    const CP11ObjBase* key = _GetContainerObject(position);
    const CP11ObjAttr* point = key ? key->GetAttr(CKA_EC_POINT) : nullptr;
    // The exact length is demanded because both halves are copied below at fixed offsets.
    if (!point || point->Length() != kSm2PointSize)
        return CspFail(NTE_BAD_KEY);
    constexpr DWORD size = sizeof(Sm2PublicKeyBlob);
    if (!pbData) {
        *pcbDataLen = size;
        return TRUE;
    }
    if (*pcbDataLen < size)
        return CspFail(ERROR_MORE_DATA);
    Sm2PublicKeyBlob blob{};
    blob.header = {PUBLICKEYBLOB, kBlobVersion, 0, kCalgSm2PublicKey};
    blob.algorithm = kCalgSm2Signature;
    blob.bitLength = kSm2Bits;
    // x is the first half of the point and y the second. Unlike the RSA modulus they are not
    // reversed.
    std::memcpy(blob.x, point->Value(), sizeof blob.x);
    std::memcpy(blob.y, point->Value() + sizeof blob.x, sizeof blob.y);
    PutRecord(blob, pbData);
    *pcbDataLen = size;
    return TRUE;
}

// Exports a session key in one of three forms: plain when publicKeyHandle is 0, otherwise as a
// SIMPLEBLOB wrapped with SM2 or RSA according to the wrapping key's type. The checks on the
// exported key come first and hold for all three.
BOOL CCspContext::_GetSKBlob(uint32_t keyHandle, uint32_t publicKeyHandle, BYTE* pbData, DWORD* pcbDataLen) {
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_UID);
    const CP11ObjBase* key = slot->GetObject(keyHandle);
    if (!key)
        return CspFail(NTE_BAD_KEY);
    // Two different refusals: a key without the attribute gives NTE_FAIL, a key marked as not
    // extractable gives NTE_BAD_KEY_STATE.
    const std::optional<bool> extractable = key->GetFlag(CKA_EXTRACTABLE);
    if (!extractable)
        return CspFail(NTE_FAIL);
    if (!*extractable)
        return CspFail(NTE_BAD_KEY_STATE);
    const std::optional<uint32_t> keyType = key->GetUlong(CKA_KEY_TYPE);
    const CP11ObjAttr* value = key->GetAttr(CKA_VALUE);
    if (!keyType || !value)
        return CspFail(NTE_FAIL);
    // The full value length can be used although a salt may be cut off later: the length matters
    // for AES alone, and just RC2 and RC4 values lose a salt.
    const ALG_ID algid = ExportAlgorithmOf(*keyType, value->Length());
    if (algid == 0)
        return CspFail(NTE_BAD_KEY);

    if (publicKeyHandle == 0) {
        // The plain blob carries the whole value, salt included.
        const auto size = static_cast<DWORD>(sizeof(PlainKeyHead) + value->Length());
        if (!pbData) {
            *pcbDataLen = size;
            return TRUE;
        }
        if (*pcbDataLen < size) {
            TRACE_ERROR("Error:CCspContext::_GetSKBlob out buffer length not enough");
            return CspFail(ERROR_MORE_DATA);
        }
        const PlainKeyHead head{{PLAINTEXTKEYBLOB, kBlobVersion, 0, algid}, value->Length()};
        PutRecord(head, pbData);
        std::ranges::copy(value->Bytes(), pbData + sizeof head);
        *pcbDataLen = size;
        return TRUE;
    }

    // The record is needed for the salt length, which is kept by the context and not read from the
    // key object.
    const CspKeyRecord* record = _FindKeyRecord(keyHandle);
    if (!record)
        return CspFail(NTE_BAD_KEY);
    // The salt at the end of an RC2 or RC4 value is not part of the key that travels.
    uint32_t keyLength = value->Length();
    // An RC4 value of 16 bytes with a saltLength of 11 travels as its first 5 bytes. The
    // comparison keeps the unsigned subtraction from wrapping; a salt longer than the value leaves
    // the length as it is.
    if ((*keyType == CKK_RC2 || *keyType == CKK_RC4) && record->saltLength <= keyLength)
        keyLength -= record->saltLength;
    // A view into the key's attribute, not a copy, so the key object must stay in place until the
    // wrapping is done.
    const ByteView keyBytes = value->Bytes().first(keyLength);

    const CP11ObjBase* wrapping = nullptr;
    // Pair handles are fixed numbers that stand for a place in the container, so they are resolved
    // there. Any other handle is looked up among the objects of the slot.
    if (IsPairHandle(publicKeyHandle)) {
        _LoadContainerObj();
        wrapping = _GetContainerObject(PublicPositionOf(publicKeyHandle));
    } else {
        wrapping = slot->GetObject(publicKeyHandle);
    }
    const std::optional<uint32_t> wrappingType = wrapping ? wrapping->GetUlong(CKA_KEY_TYPE) : std::nullopt;
    // CKA_VERIFY tells a signature key from an exchange key for the SM2 header. A wrapping key
    // without the attribute is refused on the RSA path too.
    const std::optional<bool> verifies = wrapping ? wrapping->GetFlag(CKA_VERIFY) : std::nullopt;
    if (!wrappingType || !verifies)
        return CspFail(NTE_BAD_KEY);

    if (*wrappingType == CKK_EC) {
        // A 16-byte key gives 108 + 16 = 124 bytes.
        const auto size = static_cast<DWORD>(sizeof(Sm2WrappedHead) + keyBytes.size());
        if (!pbData) {
            *pcbDataLen = size;
            return TRUE;
        }
        if (*pcbDataLen < size) {
            *pcbDataLen = size;
            return CspFail(ERROR_MORE_DATA);
        }
        const CP11ObjAttr* point = wrapping->GetAttr(CKA_EC_POINT);
        if (!point || point->Length() != kSm2PointSize)
            return CspFail(NTE_BAD_KEY);
        SecureBytes ciphertext(keyBytes.size() + kSm2CiphertextOverhead);
        // An empty key is refused before the cipher runs, and a result of any other length than
        // expected counts as failure, so the fixed offsets below apply to a complete ciphertext.
        if (keyBytes.empty() || SM2_ExtEncrypt(point->Value(), keyBytes.data(), static_cast<uint32_t>(keyBytes.size()),
                                               ciphertext.data()) != ciphertext.size())
            return CspFail(NTE_FAIL);
        // C1 C2 C3 from the cipher, C1 (without 0x04) C3 C2 in the blob.
        Sm2WrappedHead head{};
        head.head = {{SIMPLEBLOB, kBlobVersion, 0, algid}, *verifies ? kCalgSm2Signature : kCalgSm2Exchange};
        // For a 16-byte key the ciphertext has 0x04 at offset 0, x1 at 1, y1 at 33, C2 at 65 and
        // C3 at 81. The copies start at 1 to leave out the 0x04.
        std::memcpy(head.x1, ciphertext.data() + 1, sizeof head.x1);
        std::memcpy(head.y1, ciphertext.data() + 1 + sizeof head.x1, sizeof head.y1);
        std::memcpy(head.c3, ciphertext.data() + kSm2C1Size + keyBytes.size(), kSm2HashSize);
        PutRecord(head, pbData);
        // C2 goes last because its length varies; everything before it sits at a fixed offset in
        // the head.
        std::memcpy(pbData + sizeof head, ciphertext.data() + kSm2C1Size, keyBytes.size());
        *pcbDataLen = size;
        return TRUE;
    }

    // The size is calculated here without encrypting anything, so a size query opens no session.
    if (!pbData) {
        const CP11ObjAttr* modulus = wrapping->GetAttr(CKA_MODULUS);
        if (!modulus)
            return CspFail(NTE_FAIL);
        const uint64_t m = modulus->Length();
        // PKCS #1 v1.5 padding takes at least 11 bytes of each block. A modulus of 11 bytes or
        // fewer would leave no room, and the division below would be by zero or by a wrapped
        // number.
        if (m <= 11)
            return CspFail(NTE_BAD_KEY);
        *pcbDataLen = static_cast<DWORD>((m + keyBytes.size() - 12) / (m - 11) * m + 12);
        return TRUE;
    }
    // The wrapping runs in a session of its own: the context's session may carry a session key's stream, which must
    // go on after this call.
    CSession oneCall(m_slotId);
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG cipherLength = 0;
    if (oneCall.EncryptInit(m_slotId, &mechanism, wrapping->GetObjID()) != CKR_OK)
        return CspFail(NTE_FAIL);
    // The first call has no output buffer and asks for the length. In PKCS #11 such a query does
    // not end the operation, so the second call goes on without another EncryptInit.
    if (oneCall.Encrypt(m_slotId, keyBytes.data(), keyBytes.size(), nullptr, &cipherLength) != CKR_OK ||
        cipherLength == 0)
        return CspFail(NTE_FAIL);
    Bytes ciphertext(cipherLength);
    if (oneCall.Encrypt(m_slotId, keyBytes.data(), keyBytes.size(), ciphertext.data(), &cipherLength) != CKR_OK ||
        cipherLength > ciphertext.size())
        return CspFail(NTE_FAIL);
    // The queried length may be an upper bound. The vector is cut to what was really written,
    // because the reversal below would otherwise put unused trailing bytes in front.
    ciphertext.resize(cipherLength);
    const auto size = static_cast<DWORD>(sizeof(WrappedKeyHead) + ciphertext.size());
    if (*pcbDataLen < size)
        return CspFail(ERROR_MORE_DATA);
    // Clears the whole length that the caller stated, so bytes after the blob are zero on return.
    // It must come before the head and the ciphertext are written.
    std::memset(pbData, 0, *pcbDataLen);
    const WrappedKeyHead head{{SIMPLEBLOB, kBlobVersion, 0, algid}, CALG_RSA_KEYX};
    PutRecord(head, pbData);
    // The token gives the ciphertext with its most significant byte first, the blob wants it last.
    std::ranges::reverse_copy(ciphertext, pbData + sizeof head);
    *pcbDataLen = size;
    return TRUE;
}

// Finds the slot, then lets the blob type decide. Public keys, wrapped keys and plain keys leave
// the switch with an object handle and are registered at the end; private keys return from inside
// the switch.
BOOL CCspContext::OnImportKey(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
    TRACE_SCOPE("OnImportKey");
    // This check must precede the copy of the header. Each blob type then checks the rest of its
    // own layout.
    if (cbDataLen < sizeof(BlobHeader))
        return CspFail(NTE_BAD_DATA);
    const ByteView blob(pbData, cbDataLen);
    BlobHeader header{};
    std::memcpy(&header, pbData, sizeof header);

    CSlot* slot = nullptr;
    if (m_slotId != 0) {
        slot = _GetSlot();
        if (!slot || !slot->IsTokenPresent())
            return CspFail(NTE_FAIL);
    } else {
        // Reached by a context that was acquired without binding to a slot. The reader name is
        // empty, so _SelectSlot does not wait for a reader, though it may show the selection
        // dialog.
        if (!_SelectSlot(dwFlags, m_containerName, std::wstring(), &slot) || !slot)
            return CspFail(NTE_FAIL);
        m_slotId = slot->GetSlotID();
    }

    uint32_t handle = 0;
    switch (header.bType) {
    case PUBLICKEYBLOB: {
        TRACE("PUBLICKEYBLOB PUBLICKEYBLOB");
        // Held in a local variable because the name view, and through it the attribute arrays,
        // point into this string until CreateObject returns.
        const std::string containerName = _ContainerNameA();
        // The zero byte goes with the name, as the token's own objects carry it.
        const ByteView name(reinterpret_cast<const uint8_t*>(containerName.c_str()), containerName.size() + 1);
        if (header.aiKeyAlg == CALG_RSA_KEYX || header.aiKeyAlg == CALG_RSA_SIGN) {
            ByteReader reader(blob);
            const auto head = reader.Read<RsaPublicKeyHead>();
            if (!reader.Ok() || head.magic != kRsaMagic)
                return CspFail(NTE_BAD_DATA);
            // The division drops spare bits: a bitLength of 2047 gives 255 bytes.
            const uint32_t modulusLength = head.bitLength / 8;
            // The stated length is held against the limit and against the bytes left before Take
            // uses it. Bytes after the modulus are ignored.
            if (modulusLength == 0 || modulusLength > kMaxModulusBytes || reader.Remaining() < modulusLength)
                return CspFail(NTE_BAD_DATA);
            const Bytes modulus = Reversed(reader.Take(modulusLength));
            // All four bytes of the field are stored, so 65537 becomes 00 01 00 01. The export
            // strips the leading zero again.
            const auto exponent = BigEndian<uint32_t>(head.exponent);
            // The object's ID is the SHA-1 digest of the big-endian modulus, so importing the same
            // modulus again gives the same ID. SHA-1 yields exactly the 20 bytes reserved here.
            std::array<uint8_t, 20> id{};
            unsigned int idLength = 0;
            if (EVP_Digest(modulus.data(), modulus.size(), id.data(), &idLength, EVP_sha1(), nullptr) != 1)
                return CspFail(NTE_FAIL);
            CK_ATTRIBUTE attributes[] = {
                Entry(CKA_CLASS, kPublicClass),
                Entry(CKA_TOKEN, kNo),
                Entry(CKA_PRIVATE, kNo),
                Entry(CKA_LABEL, kNoLabel),
                Entry(CKA_ID, id.data(), id.size()),
                Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
                Entry(CKA_KEY_TYPE, kRsaType),
                Entry(CKA_LOCAL, kNo),
                Entry(CKA_MODULUS, modulus.data(), modulus.size()),
                Entry(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()),
            };
            // Created in the context's own session, which fits CKA_TOKEN being false.
            if (slot->CreateObject(attributes, std::size(attributes), &handle, this) != CKR_OK)
                return CspFail(NTE_FAIL);
        } else if (header.aiKeyAlg == kCalgSm2PublicKey) {
            // The layout is fixed: a blob too short for it is refused, bytes after it are not read.
            if (cbDataLen < sizeof(Sm2PublicKeyBlob))
                return CspFail(NTE_BAD_DATA);
            Sm2PublicKeyBlob sm2{};
            std::memcpy(&sm2, pbData, sizeof sm2);
            const CK_BBOOL verify = sm2.algorithm == CALG_RSA_SIGN ? CK_TRUE : CK_FALSE;
            const CK_BBOOL encrypt = verify ? CK_FALSE : CK_TRUE;
            std::array<uint8_t, kSm2PointSize> point{};
            // Rebuilds the 64-byte x and y form that the SM2 export reads back from CKA_EC_POINT.
            std::memcpy(point.data(), sm2.x, sizeof sm2.x);
            std::memcpy(point.data() + sizeof sm2.x, sm2.y, sizeof sm2.y);
            CK_ATTRIBUTE attributes[] = {
                Entry(CKA_CLASS, kPublicClass),
                Entry(CKA_KEY_TYPE, kEcType),
                Entry(CKA_TOKEN, kYes),
                Entry(CKA_PRIVATE, kNo),
                Entry(CKA_ENCRYPT, encrypt),
                Entry(CKA_VERIFY, verify),
                Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
                Entry(CKA_EC_POINT, point.data(), point.size()),
            };
            // A token object: the context's own session is read-only, and the login gate guards the token.
            if (slot->CreateObject(attributes, std::size(attributes), &handle, nullptr) != CKR_OK)
                return CspFail(NTE_FAIL);
        } else {
            return CspFail(NTE_BAD_ALGID);
        }
        break;
    }
    case PRIVATEKEYBLOB:
        if (header.aiKeyAlg == kCalgSm2Signature || header.aiKeyAlg == kCalgSm2Exchange ||
            header.aiKeyAlg == kCalgSm2Encrypt) {
            // The handle of the pair that the blob's algorithm field fills; the import checks that field.
            ALG_ID filled = header.aiKeyAlg;
            if (cbDataLen >= sizeof(BlobHeader) + sizeof filled)
                std::memcpy(&filled, pbData + sizeof(BlobHeader), sizeof filled);
            *phKey = filled == kCalgSm2Signature ? kSignaturePairHandle : kExchangePairHandle;
            // Returns directly, without the registration at the end of this method: the handle set
            // above is one of the fixed pair handles and not a session key.
            return SM2_ImportKeypair(pbData, cbDataLen, hPubKey);
        }
        return _ImportRSAPrivateKeyBlob(pbData, cbDataLen, phKey);
    case SIMPLEBLOB: {
        TRACE("SIMPLEBLOB SIMPLEBLOB");
        // A blob that ends with the head is refused as well, because at least one byte of
        // ciphertext must follow.
        if (cbDataLen <= sizeof(WrappedKeyHead))
            return CspFail(NTE_BAD_DATA);
        // Logged in first, because the unwrapping below uses a private key of the container.
        if (!_LoginWithUIMgr())
            return FALSE;
        const CK_KEY_TYPE keyType = WrappedKeyTypeOf(header.aiKeyAlg);
        if (keyType == kNoKeyType)
            return CspFail(NTE_BAD_ALGID);
        _LoadContainerObj();
        const KSCSP11Env* env = FindKSCSP11Env();
        // The setting counts as off when there is no environment. When it is on, the signature key
        // serves as a substitute if the container has no exchange private key.
        const bool signatureMayUnwrap = env && env->m_ConfigCentre.key_extension_sig != 0;
        // The pair is chosen by which private keys the container holds; hPubKey and the blob's
        // wrapping algorithm play no part in it.
        HCRYPTKEY pair = 0;
        if (_GetContainerObject(kExchangePositions.privateKey))
            pair = kExchangePairHandle;
        else if (signatureMayUnwrap && _GetContainerObject(kSignaturePositions.privateKey))
            pair = kSignaturePairHandle;
        else
            return CspFail(NTE_BAD_KEYSET);
        // The ciphertext is copied because OnDecrypt works in place and the caller's blob is
        // const. Afterwards this same buffer holds the plain key.
        SecureBytes key(blob.begin() + sizeof(WrappedKeyHead), blob.end());
        auto keyLength = static_cast<DWORD>(key.size());
        // keyLength goes in as the length of the ciphertext and comes back as that of the key. It
        // must be within the buffer, since first() below relies on it.
        if (!OnDecrypt(pair, 0, FALSE, dwFlags, key.data(), &keyLength) || keyLength == 0 || keyLength > key.size())
            return CspFail(NTE_FAIL);
        const std::string id = _ContainerNameA();
        if (CreateSecretKey(*slot, this, keyType, id, ByteView(key).first(keyLength), &handle) != CKR_OK)
            return CspFail(NTE_FAIL);
        break;
    }
    case PLAINTEXTKEYBLOB: {
        ByteReader reader(blob);
        const auto head = reader.Read<PlainKeyHead>();
        // The stated key size must be covered by the bytes after the head; further bytes are
        // ignored.
        if (!reader.Ok() || reader.Remaining() < head.keySize)
            return CspFail(NTE_BAD_DATA);
        HCRYPTKEY imported = 0;
        // The helper has already reported its own error, such as a refused length or algorithm, so
        // FALSE is passed on without another code.
        if (!_ImportKeySimpleBlob(head.header.aiKeyAlg, pbData + sizeof head, head.keySize, &imported))
            return FALSE;
        // Nothing is lost in the cast, since the helper fills the value from a 32-bit handle.
        handle = static_cast<uint32_t>(imported);
        break;
    }
    default:
        return CspFail(NTE_BAD_TYPE);
    }

    // Registration makes the key this context's own: OnExportKey finds it through the map, and
    // OnReleaseContext destroys it through the map. A handle that is already registered makes the
    // import fail, and its old record stays as it was.
    if (!m_sessionKeys.emplace(handle, CspKeyRecord{}).second)
        return CspFail(NTE_FAIL);
    *phKey = handle;
    return TRUE;
}

// Takes a bare key value, without any blob head, for a PLAINTEXTKEYBLOB. It creates the object and
// returns its handle; entering the handle in m_sessionKeys is left to OnImportKey.
BOOL CCspContext::_ImportKeySimpleBlob(ALG_ID algid, const BYTE* key, DWORD length, HCRYPTKEY* phKey) {
    if (!key || !phKey)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_UID);
    const PlainKeyRule* rule = PlainKeyRuleOf(algid);
    if (!rule) {
        TRACE_ERROR("Error:_ImportKeySimpleBlob algid = 0x%08x", static_cast<unsigned>(algid));
        return CspFail(NTE_BAD_ALGID);
    }
    if (rule->keyType == CKK_RC2)
        m_rc2EffectiveKeyLength = 8 * length;
    if (length < rule->minimum || length > rule->maximum) {
        TRACE_ERROR("%s", rule->badLength);
        return CspFail(NTE_BAD_DATA);
    }
    // SSF33 and SCB2 keys are refused unless the token supports their key generation mechanism.
    // The other algorithms have 0 in the table and skip the question.
    if (rule->tokenMechanism != 0) {
        const CTokenBase* token = slot->GetToken();
        if (!token || !token->IsMechanismSupported(rule->tokenMechanism))
            return CspFail(NTE_BAD_ALGID);
    }
    uint32_t handle = 0;
    if (CreateSecretKey(*slot, this, rule->keyType, _ContainerNameA(), ByteView(key, length), &handle) != CKR_OK)
        return CspFail(NTE_FAIL);
    *phKey = handle;
    return TRUE;
}

} // namespace useal
