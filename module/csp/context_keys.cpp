// The keys of a context: the key pairs of its container and the session keys that it made, with their parameters.
//
// A pair lives on the token, filed in the container at fixed positions, and the caller names it by a pair handle. A
// session key is a session object of the slot with a record in the context's map; a handle without a record is not a
// key of this context, whatever object of the slot it may name.
#include "csp/context.h"

#include "crypto/random.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/object_base.h"
#include "slots/slot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace useal {
namespace {

// A session algorithm: the PKCS#11 key type, the value length (0: the caller's bits / 8) and the generator.
struct SessionAlgorithm {
    ALG_ID algid;
    CK_KEY_TYPE keyType;
    uint32_t valueBytes;
    CK_MECHANISM_TYPE generator;
};

constexpr SessionAlgorithm kSessionAlgorithms[] = {
    {CALG_DES, CKK_DES, 8, CKM_DES_KEY_GEN},        {CALG_RC2, CKK_RC2, 0, CKM_RC2_KEY_GEN},
    {CALG_3DES, CKK_DES3, 24, CKM_DES3_KEY_GEN},    {kCalgIdea, CKK_IDEA, 16, CKM_IDEA_KEY_GEN},
    {CALG_AES_128, CKK_AES, 0, CKM_AES_KEY_GEN},    {CALG_AES_192, CKK_AES, 0, CKM_AES_KEY_GEN},
    {CALG_AES_256, CKK_AES, 0, CKM_AES_KEY_GEN},    {kCalgScb2Old, CKK_SCB2, 16, CKM_SCB2_KEY_GEN},
    {kCalgSsf33, CKK_SSF33, 16, CKM_SSF33_KEY_GEN}, {kCalgScb2, CKK_SCB2, 16, CKM_SCB2_KEY_GEN},
    {CALG_RC4, CKK_RC4, 0, CKM_RC4_KEY_GEN},
};

// The key length that OnGenKey takes when the flags name none. SMS4 has a default but no generator here.
struct DefaultBits {
    ALG_ID algid;
    uint32_t bits;
};

constexpr DefaultBits kDefaultBits[] = {
    {CALG_DES, 64},      {CALG_RC2, 40},      {CALG_3DES, 168},    {kCalgIdea, 128},
    {CALG_AES_128, 128}, {CALG_AES_192, 192}, {CALG_AES_256, 256}, {kCalgScb2Old, 128},
    {kCalgSsf33, 128},   {kCalgScb2, 256},    {CALG_RC4, 40},      {kCalgSms4, 128},
};

const SessionAlgorithm* FindSessionAlgorithm(ALG_ID algid) {
    const auto* row = std::ranges::find(kSessionAlgorithms, algid, &SessionAlgorithm::algid);
    return row == std::end(kSessionAlgorithms) ? nullptr : row;
}

std::optional<uint32_t> DefaultBitsOf(ALG_ID algid) {
    const auto* row = std::ranges::find(kDefaultBits, algid, &DefaultBits::algid);
    return row == std::end(kDefaultBits) ? std::nullopt : std::optional<uint32_t>(row->bits);
}

// What the parameters of a session key answer for its key type.
struct KeyTypeFacts {
    CK_KEY_TYPE keyType;
    ALG_ID algid;       // KP_ALGID; 0 where the value length decides (AES)
    uint32_t blockBits; // KP_BLOCKLEN
    uint32_t ivBytes;   // KP_IV; 0 for a stream cipher
    bool salted;        // the key value may end in a salt
};

constexpr KeyTypeFacts kKeyTypeFacts[] = {
    {CKK_RC2, CALG_RC2, 64, 8, true},        {CKK_RC4, CALG_RC4, 0, 0, false},      {CKK_DES, CALG_DES, 64, 8, false},
    {CKK_DES3, CALG_3DES, 64, 8, false},     {CKK_IDEA, kCalgIdea, 64, 16, false},  {CKK_AES, 0, 128, 16, false},
    {CKK_SSF33, kCalgSsf33, 128, 16, false}, {CKK_SCB2, kCalgScb2, 128, 16, false},
};

const KeyTypeFacts* FactsOf(uint32_t keyType) {
    const auto* row = std::ranges::find(kKeyTypeFacts, keyType, &KeyTypeFacts::keyType);
    return row == std::end(kKeyTypeFacts) ? nullptr : row;
}

bool IsSaltedType(uint32_t keyType) {
    return keyType == CKK_RC2 || keyType == CKK_RC4;
}

// AES keys tell their algorithm by their length.
constexpr std::pair<uint32_t, ALG_ID> kAesByLength[] = {{16, CALG_AES_128}, {24, CALG_AES_192}, {32, CALG_AES_256}};

// The salt lives in the record's 11 bytes and, with the key, in at most 16 bytes of value.
constexpr uint32_t kMaxSaltedValue = 16;
constexpr uint32_t kMaxSalt = sizeof(CspKeyRecord::salt);
static_assert(kMaxSalt == 11);

// The scratch room that ends a cipher whose key goes.
constexpr size_t kFinalScratch = 260;

// The pair kinds of the generation templates: an exchange pair, a signature pair, and an exchange pair that signs.
constexpr uint32_t kKindExchange = 1;
constexpr uint32_t kKindSignature = 2;
constexpr uint32_t kKindBoth = 3;

constexpr uint32_t kDefaultModulusBits = 1024;
constexpr uint8_t kPublicExponent65537[] = {0x00, 0x01, 0x00, 0x01};
constexpr CK_KEY_TYPE kSm2KeyType = CKK_EC;
constexpr DWORD kSm2KeyObjLength = 64;

constexpr CK_BBOOL kYes = CK_TRUE;
constexpr CK_BBOOL kNo = CK_FALSE;

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}
template <class T>
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const T& value) {
    return Entry(type, &value, sizeof value);
}
const CK_BBOOL& Flag(bool on) {
    return on ? kYes : kNo;
}

// The caller's key handle as an object handle: its upper half is 0.
std::optional<uint32_t> ObjectHandleOf(HCRYPTKEY hKey) {
    if (static_cast<uint64_t>(hKey) > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<uint32_t>(hKey);
}

BOOL PutUlong(uint32_t value, BYTE* pbData, DWORD* pcbData) {
    return CspPutAnswer(ByteView(reinterpret_cast<const uint8_t*>(&value), sizeof value), pbData, pcbData);
}

// An answer that leaves the caller's length as it was when it is too small.
BOOL PutKeepingLength(ByteView answer, BYTE* pbData, DWORD* pcbData) {
    const auto size = static_cast<DWORD>(answer.size());
    if (pbData && *pcbData < size)
        return CspFail(ERROR_MORE_DATA);
    if (pbData && size != 0)
        std::memcpy(pbData, answer.data(), size);
    *pcbData = size;
    return TRUE;
}

// The new value of an RC2 or RC4 key: its base bytes followed by `salt`, recorded as the key's salt. The lengths were
// checked by the caller.
BOOL StoreSalt(CP11ObjAttr& value, CspKeyRecord& record, uint32_t baseLength, ByteView salt) {
    SecureBytes salted(value.Bytes().begin(), value.Bytes().begin() + baseLength);
    salted.insert(salted.end(), salt.begin(), salt.end());
    if (value.SetValue(salted.data(), static_cast<uint32_t>(salted.size())) != CKR_OK)
        return CspFail(NTE_FAIL);
    std::ranges::fill(record.salt, uint8_t{0});
    std::ranges::copy(salt, record.salt);
    record.saltLength = static_cast<uint32_t>(salt.size());
    return TRUE;
}

// What the salt step knows of a key before it reads the caller's salt.
struct SaltTarget {
    CP11ObjAttr* value = nullptr;
    CspKeyRecord* record = nullptr;
    uint32_t baseLength = 0;
};

BOOL FindSaltTarget(CCspContext& context, std::optional<uint32_t> handle, SaltTarget& target) {
    target.record = handle ? context._FindKeyRecord(*handle) : nullptr;
    if (!target.record)
        return CspFail(NTE_BAD_KEY);
    CSlot* slot = context._GetSlot();
    CP11ObjBase* object = slot ? slot->GetObject(*handle) : nullptr;
    if (!object)
        return CspFail(NTE_BAD_UID);
    target.value = object->GetAttr(CKA_VALUE);
    if (!target.value || target.value->Length() > kMaxSaltedValue)
        return CspFail(NTE_FAIL);
    if (!IsSaltedType(context._GetKeyType(*handle)))
        return CspFail(NTE_BAD_KEY);
    // A record never holds more salt than the value; the guard keeps a damaged one from reaching past the value.
    target.baseLength = target.value->Length() - std::min(target.record->saltLength, target.value->Length());
    return TRUE;
}

bool SaltFits(const SaltTarget& target, uint32_t saltLength) {
    if (saltLength > kMaxSalt || target.baseLength + saltLength > kMaxSaltedValue) {
        TRACE_ERROR("Error:Salt length is too long 0x%08x", saltLength);
        return false;
    }
    return true;
}

// The salt fills what the key leaves of 16 bytes, up to the record's 11; a key of 16 bytes or more has none.
BOOL CreateSalt(CCspContext& context, uint32_t handle) {
    CSlot* slot = context._GetSlot();
    const CP11ObjBase* object = slot ? slot->GetObject(handle) : nullptr;
    const CP11ObjAttr* value = object ? object->GetAttr(CKA_VALUE) : nullptr;
    if (value && value->Length() >= kMaxSaltedValue)
        return TRUE;
    SaltTarget target;
    if (!FindSaltTarget(context, handle, target))
        return FALSE;
    const uint32_t saltLength = std::min(kMaxSalt, kMaxSaltedValue - target.baseLength);
    std::array<uint8_t, kMaxSalt> salt{};
    if (GenerateRandomBytes(salt.data(), saltLength) != saltLength)
        return CspFail(NTE_FAIL);
    return StoreSalt(*target.value, *target.record, target.baseLength, ByteView(salt).first(saltLength));
}

} // namespace

// ---- Generation

BOOL CCspContext::OnGenKey(ALG_ID algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    TRACE("OnGenKey: Algid = 0x%08X,dwFlags= 0x%08X", algid, static_cast<unsigned>(dwFlags));
    TRACE("OnGenKey: CALG_RSA_KEYX = 0x%08X", CALG_RSA_KEYX);
    TRACE("OnGenKey: CALG_RSA_SIGN= 0x%08X", CALG_RSA_SIGN);
    TRACE("OnGenKey: CALG_SM2_SIGNATURE= 0x%08X", kCalgSm2Signature);
    TRACE("OnGenKey: CALG_SM2_EXCHANGE = 0x%08X", kCalgSm2Exchange);
    TRACE("OnGenKey: CALG_SM2_ENCRYPT = 0x%08X", kCalgSm2Encrypt);

    switch (algid) {
    case AT_KEYEXCHANGE:
    case CALG_RSA_KEYX:
        if (!_GenRSAKeyPair(algid, dwFlags))
            return FALSE;
        *phKey = kExchangePairHandle;
        return TRUE;
    case AT_SIGNATURE:
    case CALG_RSA_SIGN:
        if (!_GenRSAKeyPair(algid, dwFlags))
            return FALSE;
        *phKey = kSignaturePairHandle;
        return TRUE;
    case kCalgSm2Signature:
        TRACE("OnGenKey CALG_SM2_SIGNATURE");
        if (!_GenSM2KeyPair(algid, dwFlags))
            return FALSE;
        *phKey = kSignaturePairHandle;
        return TRUE;
    case kCalgSm2Exchange:
    case kCalgSm2Encrypt:
        if (algid == kCalgSm2Exchange)
            TRACE("OnGenKey CALG_SM2_EXCHANGE");
        else
            TRACE("OnGenKey CALG_SM2_ENCRYPT");
        if (!_GenSM2KeyPair(algid, dwFlags))
            return FALSE;
        *phKey = kExchangePairHandle;
        return TRUE;
    default:
        break;
    }

    const std::optional<uint32_t> defaultBits = DefaultBitsOf(algid);
    if (!defaultBits) {
        TRACE_ERROR("CCspContext::OnGenKey no support Algid = 0x%08X", algid);
        return CspFail(NTE_BAD_ALGID);
    }
    const uint32_t bits = (dwFlags >> 16) != 0 ? dwFlags >> 16 : *defaultBits;
    HCRYPTKEY made = 0;
    if (!_GenerateKey((dwFlags & CRYPT_EXPORTABLE) != 0, algid, bits, &made))
        return FALSE;
    if (algid == CALG_RC2 || algid == CALG_RC4) {
        CspKeyRecord* record = _FindKeyRecord(static_cast<uint32_t>(made));
        record->saltLength = 0;
        std::ranges::fill(record->salt, uint8_t{0});
        if ((dwFlags & CRYPT_CREATE_SALT) != 0 && !CreateSalt(*this, static_cast<uint32_t>(made))) {
            // A key without the salt that the caller asked for is not handed out.
            const uint32_t error = GetCspLastError();
            OnDestroyKey(made);
            return CspFail(error);
        }
    }
    *phKey = made;
    return TRUE;
}

BOOL CCspContext::_GenerateKey(bool exportable, ALG_ID algid, uint32_t bits, HCRYPTKEY* phKey) {
    TRACE("CCspContext::_GenerateKey: keyType = 0x%08x, keyLen = %d", algid, static_cast<int>(bits));
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_UID);
    if (!phKey)
        return CspFail(ERROR_INVALID_PARAMETER);
    const SessionAlgorithm* algorithm = FindSessionAlgorithm(algid);
    if (!algorithm)
        return CspFail(NTE_BAD_ALGID);

    const CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    const CK_KEY_TYPE keyType = algorithm->keyType;
    const CK_ULONG valueLength = algorithm->valueBytes != 0 ? algorithm->valueBytes : bits / 8;
    // Fewer than 8 bits make a key without a byte, which would encipher with nothing secret; the slot takes such an
    // RC2 length, so it is refused here as the other lengths that no cipher takes are.
    if (valueLength == 0)
        return CspFail(NTE_FAIL);
    // CKA_TOKEN stays at the class default: a session object, gone with the context or the token.
    const CK_ATTRIBUTE attributes[] = {
        Entry(CKA_CLASS, secretKey),
        Entry(CKA_KEY_TYPE, keyType),
        Entry(CKA_PRIVATE, kNo),
        Entry(CKA_ENCRYPT, kYes),
        Entry(CKA_DECRYPT, kYes),
        Entry(CKA_VALUE_LEN, valueLength),
        Entry(CKA_EXTRACTABLE, Flag(exportable)),
    };
    const CK_MECHANISM mechanism{algorithm->generator, nullptr, 0};
    uint32_t handle = 0;
    if (const CK_RV rv = slot->GenerateKey(&mechanism, attributes, std::size(attributes), &handle, this); rv != CKR_OK)
        return CspFail(rv == CKR_MECHANISM_INVALID ? NTE_BAD_ALGID : NTE_FAIL);
    m_sessionKeys[handle] = CspKeyRecord{};
    *phKey = handle;
    return TRUE;
}

namespace {

// What both pair generators share once their templates are made: the container and the gate before, the old pair's
// removal after. The new pair is made before the old one goes, so that a failed generation leaves the old one.
template <class MakeTemplates>
BOOL ReplacePair(CCspContext& context, uint32_t kind, CK_MECHANISM_TYPE mechanismType, MakeTemplates&& makeTemplates) {
    if (!context.m_containerObject && !context._LoadContainerObj())
        return CspFail(NTE_BAD_KEYSET);
    CSlot* slot = context._GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_UID);
    if (!context._LoginWithUIMgr())
        return FALSE;
    if (kind != kKindExchange && kind != kKindSignature && kind != kKindBoth)
        return CspFail(NTE_BAD_ALGID);
    const std::string name = context._ContainerNameA();
    if (name.empty())
        return CspFail(NTE_FAIL);

    const PairPositions& positions = kind == kKindSignature ? kSignaturePositions : kExchangePositions;
    const uint32_t oldPublic = context.m_containerObject->GetHandle(static_cast<int32_t>(positions.publicKey));
    const uint32_t oldPrivate = context.m_containerObject->GetHandle(static_cast<int32_t>(positions.privateKey));

    // Both values carry their terminating zero byte.
    const std::string id = name + std::to_string(kind);
    const ByteView idBytes(reinterpret_cast<const uint8_t*>(id.c_str()), id.size() + 1);
    const ByteView nameBytes(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1);
    const CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    uint32_t madePublic = 0;
    uint32_t madePrivate = 0;
    const CK_RV made =
        makeTemplates(idBytes, nameBytes,
                      [&](std::span<const CK_ATTRIBUTE> publicTemplate, std::span<const CK_ATTRIBUTE> privateTemplate) {
                          return slot->GenerateKeyPair(&mechanism, publicTemplate.data(), publicTemplate.size(),
                                                       privateTemplate.data(), privateTemplate.size(), &madePublic,
                                                       &madePrivate, &context);
                      });
    if (made != CKR_OK) {
        TRACE_ERROR("GenerateKeyPair failed: 0x%08X", static_cast<unsigned>(made));
        return CspFail(SCARD_E_NO_MEMORY);
    }
    slot->_DeleteKeySetDataObj(context.m_containerObject->GetName());

    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
        return CspFail(NTE_BAD_UID);
    for (const uint32_t old : {oldPublic, oldPrivate})
        if (old != 0 && old != madePublic && old != madePrivate && slot->GetObject(old) &&
            slot->DestroyObject(old, nullptr, false) != CKR_OK)
            return CspFail(NTE_FAIL);
    return TRUE;
}

} // namespace

BOOL CCspContext::_GenRSAKeyPair(ALG_ID algid, DWORD dwFlags) {
    TRACE("CCspContext::_GenRSAKeyPair: algid = 0x%08x, dwFlags = 0x%08x", algid, static_cast<unsigned>(dwFlags));
    const CK_ULONG bits = dwFlags > 0xFFFF ? dwFlags >> 16 : kDefaultModulusBits;
    const uint32_t kind = algid == CALG_RSA_KEYX ? kKindExchange : algid == CALG_RSA_SIGN ? kKindSignature : algid;
    const bool exchange = kind == kKindExchange || kind == kKindBoth;
    return ReplacePair(*this, kind, CKM_RSA_PKCS_KEY_PAIR_GEN, [&](ByteView id, ByteView name, auto generate) {
        const CK_ATTRIBUTE publicTemplate[] = {
            Entry(CKA_TOKEN, kYes),
            Entry(CKA_ENCRYPT, Flag(exchange)),
            Entry(CKA_VERIFY, kYes),
            Entry(CKA_VERIFY_RECOVER, kYes),
            Entry(CKA_WRAP, kYes),
            Entry(CKA_MODULUS_BITS, bits),
            Entry(CKA_ID, id.data(), id.size()),
            Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
            Entry(CKA_PUBLIC_EXPONENT, kPublicExponent65537),
        };
        const CK_ATTRIBUTE privateTemplate[] = {
            Entry(CKA_TOKEN, kYes),
            Entry(CKA_PRIVATE, kYes),
            Entry(CKA_SENSITIVE, kYes),
            Entry(CKA_DECRYPT, Flag(exchange)),
            Entry(CKA_SIGN, kYes),
            Entry(CKA_SIGN_RECOVER, kYes),
            Entry(CKA_UNWRAP, kYes),
            Entry(CKA_ID, id.data(), id.size()),
            Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
        };
        return generate(publicTemplate, privateTemplate);
    });
}

BOOL CCspContext::_GenSM2KeyPair(ALG_ID algid, DWORD dwFlags) {
    TRACE("CCspContext::_GenSM2KeyPair: algid = 0x%08x, dwFlags = 0x%08x", algid, static_cast<unsigned>(dwFlags));
    const uint32_t kind = algid == kCalgSm2Encrypt || algid == kCalgSm2Exchange ? kKindExchange
                          : algid == kCalgSm2Signature                          ? kKindSignature
                                                                                : algid;
    const bool exchange = kind == kKindExchange || kind == kKindBoth;
    const bool signature = kind == kKindSignature || kind == kKindBoth;
    return ReplacePair(*this, kind, CKM_EC_KEY_PAIR_GEN, [&](ByteView id, ByteView name, auto generate) {
        const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        const CK_ATTRIBUTE publicTemplate[] = {
            Entry(CKA_CLASS, publicClass),
            Entry(CKA_KEY_TYPE, kSm2KeyType),
            Entry(CKA_TOKEN, kYes),
            Entry(CKA_PRIVATE, kNo),
            Entry(CKA_ENCRYPT, Flag(exchange)),
            Entry(CKA_VERIFY, Flag(signature)),
            Entry(CKA_ID, id.data(), id.size()),
            Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
        };
        const CK_ATTRIBUTE privateTemplate[] = {
            Entry(CKA_CLASS, privateClass),
            Entry(CKA_KEY_TYPE, kSm2KeyType),
            Entry(CKA_TOKEN, kYes),
            Entry(CKA_PRIVATE, kYes),
            Entry(CKA_DECRYPT, Flag(exchange)),
            Entry(CKA_SIGN, Flag(signature)),
            Entry(CKA_ID, id.data(), id.size()),
            Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
        };
        return generate(publicTemplate, privateTemplate);
    });
}

// ---- Destruction

BOOL CCspContext::OnDestroyKey(HCRYPTKEY hKey) {
    // Pairs are replaced only by generation and import.
    if (IsPairHandle(hKey))
        return TRUE;
    // Only a key of this context: any other object of the slot, a token object or another context's key, is not
    // the caller's to destroy.
    const std::optional<uint32_t> handle = ObjectHandleOf(hKey);
    if (!handle || !_FindKeyRecord(*handle))
        return CspFail(NTE_BAD_KEY);
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_FAIL);
    // An imported SM2 public key is a token object, which the context's read-only session may not destroy; it is
    // this context's key all the same, and would otherwise stay on the token for good.
    const CP11ObjBase* object = slot->GetObject(*handle);
    const ISlotSession* session = object && object->IsToken() ? nullptr : this;
    if (slot->DestroyObject(*handle, session, false) != CKR_OK)
        return CspFail(NTE_FAIL);
    m_sessionKeys.erase(*handle);

    std::array<uint8_t, kFinalScratch> scratch{};
    CK_ULONG scratchLength = scratch.size();
    if (*handle == m_encryptKeyHandle) {
        m_keyEncrypt = 0x80000000;
        m_encryptKeyHandle = 0;
        static_cast<void>(EncryptFinal(scratch.data(), &scratchLength));
    } else if (*handle == m_decryptKeyHandle) {
        m_keyDecrypt = 0x80000000;
        m_decryptKeyHandle = 0;
        static_cast<void>(DecryptFinal(scratch.data(), &scratchLength));
    }
    Wipe(scratch.data(), scratch.size());
    return TRUE;
}

// ---- Parameters

BOOL CCspContext::OnGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD) {
    TRACE("dwParam = [oct]%d,hKey = 0x%08X\n", static_cast<int>(dwParam), static_cast<unsigned>(hKey));
    if (IsPairHandle(hKey))
        return _GetKeyPairParam(hKey == kExchangePairHandle ? AT_KEYEXCHANGE : AT_SIGNATURE, dwParam, pbData, pcbData);
    const std::optional<uint32_t> handle = ObjectHandleOf(hKey);
    CspKeyRecord* record = handle ? _FindKeyRecord(*handle) : nullptr;
    if (!record)
        return CspFail(NTE_BAD_KEY);
    const uint32_t keyType = _GetKeyType(*handle);
    const KeyTypeFacts* facts = FactsOf(keyType);
    const bool blockCipher = facts && facts->ivBytes != 0;
    const auto valueLength = [&]() -> uint32_t {
        CSlot* slot = _GetSlot();
        const CP11ObjBase* object = slot ? slot->GetObject(*handle) : nullptr;
        const CP11ObjAttr* value = object ? object->GetAttr(CKA_VALUE) : nullptr;
        return value ? value->Length() : 0;
    };

    switch (dwParam) {
    case KP_IV:
        if (!blockCipher)
            return CspFail(NTE_BAD_ALGID);
        return CspPutAnswer(ByteView(record->iv).first(facts->ivBytes), pbData, pcbData);
    case KP_SALT:
        if (!IsSaltedType(keyType))
            return CspFail(NTE_BAD_ALGID);
        if (pbData && *pcbData < record->saltLength)
            TRACE("_GetParamSalt need buffer len = 0x%08x,but only have 0x%08x", record->saltLength,
                  static_cast<unsigned>(*pcbData));
        return CspPutAnswer(ByteView(record->salt).first(std::min(record->saltLength, kMaxSalt)), pbData, pcbData);
    case KP_MODE:
        if (!blockCipher)
            return CspFail(NTE_BAD_ALGID);
        // The mode that the ciphers use: ECB when it was asked for, CBC for every other value.
        return PutUlong(m_cipherMode == CRYPT_MODE_ECB ? CRYPT_MODE_ECB : CRYPT_MODE_CBC, pbData, pcbData);
    case KP_PERMISSIONS:
        return PutUlong(CRYPT_ENCRYPT | CRYPT_DECRYPT, pbData, pcbData);
    case KP_ALGID: {
        if (!facts)
            return CspFail(NTE_BAD_ALGID);
        ALG_ID algid = facts->algid;
        if (keyType == CKK_AES) {
            const uint32_t length = valueLength();
            const auto* row = std::ranges::find(kAesByLength, length, &std::pair<uint32_t, ALG_ID>::first);
            if (row == std::end(kAesByLength))
                return CspFail(NTE_BAD_ALGID);
            algid = row->second;
        }
        return PutUlong(algid, pbData, pcbData);
    }
    case KP_BLOCKLEN:
        if (!facts)
            return CspFail(NTE_BAD_ALGID);
        return PutUlong(facts->blockBits, pbData, pcbData);
    case KP_KEYLEN: {
        if (keyType == CKK_RSA) {
            DWORD modulusLength = 0;
            if (!_GetKeyModulus(AT_KEYEXCHANGE, *handle, nullptr, &modulusLength))
                return FALSE;
            return PutUlong(modulusLength * 8, pbData, pcbData);
        }
        if (!facts)
            return CspFail(NTE_BAD_ALGID);
        const uint32_t length = valueLength();
        if (keyType == CKK_SCB2)
            return PutUlong(128, pbData, pcbData);
        if (IsSaltedType(keyType))
            return PutUlong((length - std::min(record->saltLength, length)) * 8, pbData, pcbData);
        return PutUlong(length * 8, pbData, pcbData);
    }
    case KP_EFFECTIVE_KEYLEN:
        if (keyType != CKK_RC2)
            return CspFail(NTE_BAD_ALGID);
        return PutUlong(m_rc2EffectiveKeyLength, pbData, pcbData);
    default:
        return CspFail(NTE_BAD_TYPE);
    }
}

BOOL CCspContext::OnSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD) {
    TRACE("the dwParam is %0x", static_cast<unsigned>(dwParam));
    const bool pair = IsPairHandle(hKey);
    const std::optional<uint32_t> handle = pair ? std::nullopt : ObjectHandleOf(hKey);
    uint32_t keyType = 0x80000000;
    if (!pair) {
        if (!handle || !_FindKeyRecord(*handle))
            return CspFail(NTE_BAD_KEY);
        CSlot* slot = _GetSlot();
        if (!slot || !slot->GetObject(*handle))
            return CspFail(NTE_BAD_UID);
        keyType = _GetKeyType(*handle);
    }
    const auto readUlong = [&] {
        uint32_t value = 0;
        std::memcpy(&value, pbData, sizeof value);
        return value;
    };

    switch (dwParam) {
    case KP_IV: {
        CspKeyRecord* record = handle ? _FindKeyRecord(*handle) : nullptr;
        if (!record)
            return CspFail(NTE_BAD_KEY);
        const KeyTypeFacts* facts = FactsOf(keyType);
        if (!facts || facts->ivBytes == 0)
            return CspFail(NTE_BAD_KEY);
        std::memcpy(record->iv, pbData, facts->ivBytes);
        record->ivLength = facts->ivBytes;
        return TRUE;
    }
    case KP_SALT:
    case KP_SALT_EX: {
        SaltTarget target;
        if (!FindSaltTarget(*this, handle, target))
            return FALSE;
        if (dwParam == KP_SALT) {
            const uint32_t saltLength = kMaxSaltedValue - target.baseLength;
            if (!SaltFits(target, saltLength))
                return CspFail(NTE_FAIL);
            return StoreSalt(*target.value, *target.record, target.baseLength, ByteView(pbData, saltLength));
        }
        CRYPT_DATA_BLOB blob{};
        std::memcpy(&blob, pbData, sizeof blob);
        if (!SaltFits(target, blob.cbData))
            return CspFail(NTE_FAIL);
        if (blob.cbData != 0 && !blob.pbData)
            return CspFail(ERROR_INVALID_PARAMETER);
        return StoreSalt(*target.value, *target.record, target.baseLength, ByteView(blob.pbData, blob.cbData));
    }
    case KP_PADDING:
        return readUlong() == PKCS5_PADDING ? TRUE : CspFail(NTE_BAD_DATA);
    case KP_MODE:
        m_cipherMode = readUlong();
        return TRUE;
    case KP_MODE_BITS:
        return TRUE;
    case KP_EFFECTIVE_KEYLEN:
        if (keyType != CKK_RC2)
            return CspFail(NTE_BAD_FLAGS);
        m_rc2EffectiveKeyLength = readUlong();
        return TRUE;
    case KP_CERTIFICATE:
        TRACE("kp certificate......");
        if (!pair)
            return CspFail(NTE_BAD_KEY);
        if (!_LoginWithUIMgr())
            return FALSE;
        return _WriteCert2Token(hKey == kExchangePairHandle ? AT_KEYEXCHANGE : AT_SIGNATURE, pbData);
    default:
        return CspFail(NTE_BAD_TYPE);
    }
}

// ---- What the other key jobs build on

uint32_t CCspContext::_GetKeyType(uint32_t objectHandle) const {
    CSlot* slot = _GetSlot();
    const CP11ObjBase* object = slot ? slot->GetObject(objectHandle) : nullptr;
    const std::optional<uint32_t> type = object ? object->GetUlong(CKA_KEY_TYPE) : std::nullopt;
    return type.value_or(0x80000000);
}

BOOL CCspContext::_GetRSAKeyObj(DWORD keySpec, DWORD* length) {
    TRACE("dwKeySpec = %x", static_cast<unsigned>(keySpec));
    if (!m_containerObject) {
        TRACE_ERROR("m_pContainerObj == NULL");
        return CspFail(NTE_FAIL);
    }
    if (!length)
        return CspFail(ERROR_INVALID_PARAMETER);
    const bool exchange = IsExchangeSpec(keySpec);
    if (!exchange && !IsSignatureSpec(keySpec)) {
        TRACE_ERROR("NULL_PTR == hRSAKey");
        return CspFail(NTE_BAD_KEYSET);
    }
    // The public key tells the length; without it a private key does, the signature pair's standing in for the
    // exchange pair's where the container has no exchange key.
    const PairPositions& positions = exchange ? kExchangePositions : kSignaturePositions;
    uint32_t handle = m_containerObject->GetHandle(static_cast<int32_t>(positions.publicKey));
    bool isPrivate = false;
    for (const uint32_t position : exchange ? std::array{kExchangePositions.privateKey, kSignaturePositions.privateKey}
                                            : std::array{kSignaturePositions.privateKey, 0u}) {
        if (handle != 0 || position == 0)
            break;
        handle = m_containerObject->GetHandle(static_cast<int32_t>(position));
        isPrivate = true;
    }
    if (handle == 0) {
        TRACE_ERROR("NULL_PTR == hRSAKey");
        return CspFail(NTE_BAD_KEYSET);
    }
    if (isPrivate) {
        TRACE("private");
        if (!_LoginWithUIMgr())
            return FALSE;
    }
    CSlot* slot = _GetSlot();
    if (!slot) {
        TRACE_ERROR("NULL == pSlot");
        return CspFail(NTE_BAD_UID);
    }
    const CP11ObjBase* object = slot->GetObject(handle);
    if (!object) {
        TRACE_ERROR("NULL == pObj");
        return CspFail(NTE_BAD_KEY);
    }
    const std::optional<uint32_t> type = object->GetUlong(CKA_KEY_TYPE);
    if (type == kSm2KeyType) {
        *length = kSm2KeyObjLength;
        return TRUE;
    }
    const CP11ObjAttr* modulus = type == CKK_RSA ? object->GetAttr(CKA_MODULUS) : nullptr;
    if (!modulus || modulus->Length() == 0) {
        TRACE_ERROR("GetModulus error");
        return CspFail(NTE_BAD_KEY);
    }
    *length = modulus->Length();
    return TRUE;
}

BOOL CCspContext::_GetCertValue(DWORD keySpec, BYTE* pbData, DWORD* pcbData) {
    if (!pcbData)
        return CspFail(ERROR_INVALID_PARAMETER);
    if (!m_containerObject && !_LoadContainerObj())
        return CspFail(NTE_BAD_KEYSET);
    if (!_GetSlot())
        return CspFail(NTE_BAD_KEYSET);
    const CP11ObjBase* certificate = _GetContainerObject(PositionsOf(keySpec).certificate);
    const CP11ObjAttr* value = certificate ? certificate->GetAttr(CKA_VALUE) : nullptr;
    if (!value || value->Length() == 0)
        return CspFail(NTE_BAD_TYPE);
    return PutKeepingLength(value->Bytes(), pbData, pcbData);
}

void CCspContext::_SetKeyPairLabel(DWORD keySpec, const uint8_t* label, uint32_t length) {
    CSlot* slot = _GetSlot();
    if (!m_containerObject || !slot || (!label && length != 0))
        return;
    const PairPositions& positions = PositionsOf(keySpec);
    CP11ObjBase* publicKey = _GetContainerObject(positions.publicKey);
    CP11ObjBase* privateKey = _GetContainerObject(positions.privateKey);
    if (!publicKey || !privateKey)
        return;
    // A label is an attribute change as C_SetAttributeValue makes it: the key's numbers on the card stay as they are.
    const CK_ATTRIBUTE entry = Entry(CKA_LABEL, label, length);
    if (publicKey->SetAttributeValue(&entry, 1) != CKR_OK || privateKey->SetAttributeValue(&entry, 1) != CKR_OK) {
        TRACE_ERROR("Can not label the key pair.");
        return;
    }
    if (slot->UpdateObject(publicKey) == CKR_OK && slot->UpdateObject(privateKey) == CKR_OK)
        if (CStoreBase* store = slot->GetStore())
            store->FlushDirtyMemToToken();
}

BOOL CCspContext::_GetKeyModulus(DWORD keySpec, uint32_t objectHandle, BYTE* pbData, DWORD* pcbData) {
    if (!pcbData)
        return CspFail(NTE_BAD_KEYSET);
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_KEYSET);
    const CP11ObjBase* object = nullptr;
    if (objectHandle == 0) {
        if (!m_containerObject && !_LoadContainerObj())
            return CspFail(NTE_BAD_KEYSET);
        object = _GetContainerObject(PositionsOf(keySpec).publicKey);
    } else {
        object = slot->GetObject(objectHandle);
    }
    const CP11ObjAttr* modulus = object ? object->GetAttr(CKA_MODULUS) : nullptr;
    if (!modulus || modulus->Length() == 0)
        return CspFail(NTE_NOT_FOUND);
    return PutKeepingLength(modulus->Bytes(), pbData, pcbData);
}

} // namespace useal
