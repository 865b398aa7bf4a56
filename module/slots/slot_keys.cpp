// Key generation in a slot: secret keys with host-side random values, RSA pairs on the token or in software, SM2
// pairs on the token and Diffie-Hellman pairs in software; and the key indexes of the token's key storage.
#include "crypto/random.h"
#include "foundation/p11_names.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/obj_dh_key.h"
#include "objects/obj_ecc_key.h"
#include "objects/obj_rsa_key.h"
#include "objects/obj_secret_key.h"
#include "objects/obj_token_secret_key.h"
#include "slots/slot.h"
#include "slots/slot_environment.h"
#include "slots/slot_event_notifier.h"

#include <array>
#include <map>
#include <memory>
#include <optional>

namespace useal {
namespace {

using ObjectPtr = std::unique_ptr<CP11ObjBase>;

template <class Key>
ObjectPtr MakeSecretKey(uint32_t slotId) {
    return std::make_unique<Key>(slotId);
}

// One key generator of GenerateKey: the key it makes, the length without CKA_VALUE_LEN and the lengths it takes.
struct SecretKeyGenerator {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    ObjectPtr (*make)(uint32_t slotId);
    uint32_t defaultLength;
    uint32_t minLength;
    uint32_t maxLength;
    uint32_t lengthStep;
    // The card's own ciphers need the card's mechanism.
    bool needsTokenMechanism;
};

// RC2 takes keys of up to 128 bytes (RFC 2268); the generic secret and RC4 up to 256.
inline constexpr std::array<SecretKeyGenerator, 9> kSecretKeyGenerators{{
    {CKM_RC2_KEY_GEN, CKK_RC2, MakeSecretKey<CRC2KeyObj>, 5, 0, 128, 1, false},
    {CKM_RC4_KEY_GEN, CKK_RC4, MakeSecretKey<CRC4KeyObj>, 5, 1, 256, 1, false},
    {CKM_DES_KEY_GEN, CKK_DES, MakeSecretKey<CDESKeyObj>, 8, 8, 8, 1, false},
    {CKM_DES3_KEY_GEN, CKK_DES3, MakeSecretKey<C3DESKeyObj>, 24, 24, 24, 1, false},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, MakeSecretKey<CGenericSKObj>, 64, 1, 256, 1, false},
    {CKM_AES_KEY_GEN, CKK_AES, MakeSecretKey<CAESKeyObj>, 16, 16, 32, 8, false},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, MakeSecretKey<CSSF33KeyObj>, 16, 16, 16, 1, true},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, MakeSecretKey<CSCB2KeyObj>, 16, 16, 16, 1, true},
    // The SKF layer's session keys.
    {CKM_SMS4_KEY_GEN, CKK_SMS4, MakeSecretKey<CSMS4KeyObj>, 16, 16, 16, 1, false},
}};

const SecretKeyGenerator* FindGenerator(CK_MECHANISM_TYPE mechanism) {
    for (const SecretKeyGenerator& row : kSecretKeyGenerators)
        if (row.mechanism == mechanism)
            return &row;
    return nullptr;
}

bool Accepts(const SecretKeyGenerator& row, uint32_t length) {
    return length >= row.minLength && length <= row.maxLength && (length - row.minLength) % row.lengthStep == 0;
}

// The public exponent that the card takes when the caller gives none.
constexpr uint8_t kDefaultPublicExponent[] = {0x00, 0x01, 0x00, 0x01};
// The card's answers: RSA numbers of at most 2048 bits, an SM2 point of X and Y with room for a prefix.
constexpr uint32_t kRsaNumberRoom = 256;
constexpr uint32_t kSm2PointRoom = 67;
constexpr uint32_t kSm2PointSize = 64;
constexpr uint32_t kSm2KeyBits = 256;
// The kind of key generation that the driver is told of.
constexpr uint32_t kKeyGenerationKind = 0x20000;
// The upper bound of EC key indexes, whatever the driver reports.
constexpr uint8_t kMaxEccKeyIndex = 11;
// Diffie-Hellman private values of this many bits.
constexpr uint32_t kMinDhBits = 128;
constexpr uint32_t kMaxDhBits = 2048;

constexpr uint8_t kTrue = CK_TRUE;

// What the container step answers when the key names no container or has no key type.
constexpr CK_RV kSarObjErr = 0x0A00000D;

// A template's CKA_CLASS and CKA_KEY_TYPE may only restate the kind of object that is being made.
CK_RV CheckKind(const CP11ObjBase& object, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
    return object.GetUlong(CKA_CLASS) == objectClass && object.GetUlong(CKA_KEY_TYPE) == keyType
               ? CKR_OK
               : CKR_TEMPLATE_INCONSISTENT;
}

// How a key pair's template is applied: by the class's own rules, or by the base rules alone for a key that is being
// generated and must not go to the token by the import path of its class.
enum class TemplateRules : uint8_t { OfTheClass, Base };

// Defaults, then the caller's template, then the test that the template kept the object's kind.
CK_RV BuildFromTemplate(CP11ObjBase& object, const CK_ATTRIBUTE* attributes, CK_ULONG count, TemplateRules rules,
                        CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
    RETURN_IF_FAILED(object.SetDefaultAttrs());
    RETURN_IF_FAILED(rules == TemplateRules::Base ? object.CP11ObjBase::CreateModify(attributes, count)
                                                  : object.CreateModify(attributes, count));
    return CheckKind(object, objectClass, keyType);
}

// Both halves of a key pair from their templates; `local` for a pair that the token or the host makes itself.
CK_RV BuildPair(CP11ObjBase& publicKey, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                CP11ObjBase& privateKey, const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                TemplateRules rules, CK_KEY_TYPE keyType, bool local) {
    RETURN_IF_FAILED(BuildFromTemplate(publicKey, publicTemplate, publicCount, rules, CKO_PUBLIC_KEY, keyType));
    RETURN_IF_FAILED(BuildFromTemplate(privateKey, privateTemplate, privateCount, rules, CKO_PRIVATE_KEY, keyType));
    if (!local)
        return CKR_OK;
    RETURN_IF_FAILED(publicKey.SetAttrValue(CKA_LOCAL, &kTrue, 1));
    return privateKey.SetAttrValue(CKA_LOCAL, &kTrue, 1);
}

// What every generation on the card needs first: the user, a free key index, the slot's store and the driver's
// leave. The index search sees the private keys only while the user is logged in; without them it could hand out
// the place of a key that the token holds, and the generation would overwrite that key.
CK_RV PrepareTokenGeneration(CSlot& slot, uint32_t keyType, uint8_t* keyIndex) {
    if (slot.GetLoginState() != LOGIN_USER)
        return CKR_USER_NOT_LOGGED_IN;
    RETURN_IF_FAILED(slot.GetFreeAsyKeyIndex(keyIndex, keyType));
    TRACE("GetFreeAsyKeyIndex ucKeyIndex = 0x%08x", *keyIndex);
    if (!slot.GetStore() || slot.GetStore()->GetStoreType() != kBuddyStoreType)
        return CKR_GENERAL_ERROR;
    return slot.GetToken()->BeginKeyGeneration(kKeyGenerationKind);
}

// The key index that the key really has on the token, whatever the caller's template said: the private operations
// find the key pair by it.
CK_RV SetKeyIndex(CP11ObjBase& key, uint8_t keyIndex) {
    auto* asymmetric = dynamic_cast<CP11AsymKeyObj*>(&key);
    if (!asymmetric)
        return CKR_GENERAL_ERROR;
    asymmetric->SetKeyIndex(keyIndex, false);
    return key.GetAttr(CKA_REAL_KEY_INDEX) ? key.SetAttrValue(CKA_REAL_KEY_INDEX, &keyIndex, 1) : CKR_OK;
}

CK_RV SetBytes(CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, ByteView value) {
    return object.SetAttrValue(type, value.data(), static_cast<uint32_t>(value.size()));
}

// The value of an attribute that must be there, or nothing.
std::optional<ByteView> Present(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = object.GetAttr(type);
    if (!attr || attr->IsEmpty())
        return std::nullopt;
    return attr->Bytes();
}

// A CKA_MODULUS_BITS of exactly four bytes.
std::optional<uint32_t> ModulusBits(const CP11ObjBase& publicKey) {
    const CP11ObjAttr* bits = publicKey.GetAttr(CKA_MODULUS_BITS);
    if (!bits || bits->Length() != sizeof(uint32_t))
        return std::nullopt;
    return bits->Ulong();
}

// The index of the token's key pair that a key object stands for. CKA_REAL_KEY_INDEX travels with the stored record;
// a key loaded from the store takes it into its own index only when it is first used, so the attribute comes first.
std::optional<uint8_t> StoredKeyIndex(const CP11ObjBase& key) {
    if (const CP11ObjAttr* index = key.GetAttr(CKA_REAL_KEY_INDEX); index && !index->IsEmpty())
        return index->Bytes()[0];
    if (const auto* asymmetric = dynamic_cast<const CP11AsymKeyObj*>(&key))
        return asymmetric->GetKeyIndex();
    return std::nullopt;
}

// The key index of the first token key of the type whose attribute holds the value; a key without a place in the
// token's key storage names none.
CK_RV KeyIndexByAttr(const ObjectMap& objects, uint32_t slotId, CK_ATTRIBUTE_TYPE type, CK_KEY_TYPE keyType,
                     const uint8_t* value, uint32_t length, uint8_t* keyIndex) {
    if (!keyIndex || (!value && length != 0))
        return CKR_ARGUMENTS_BAD;
    CP11ObjBase search(slotId);
    CK_ATTRIBUTE wanted{type, const_cast<uint8_t*>(value), length};
    RETURN_IF_FAILED(search.ResetAttrs(&wanted, 1));
    for (const auto& [handle, object] : objects) {
        if (!object || !object->IsToken() || !object->MatchTemplateObj(search))
            continue;
        const std::optional<uint32_t> objectClass = object->GetUlong(CKA_CLASS);
        if ((objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY) ||
            object->GetUlong(CKA_KEY_TYPE) != keyType)
            continue;
        if (const std::optional<uint8_t> index = StoredKeyIndex(*object); index && *index != kNoKeyIndex) {
            *keyIndex = *index;
            return CKR_OK;
        }
    }
    return CKR_KEY_HANDLE_INVALID;
}

} // namespace

CK_RV CSlot::_NewSecretKeyByMechanism(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                      CP11ObjBase** object) {
    if (!mechanism || !object)
        return CKR_ARGUMENTS_BAD;
    *object = nullptr;
    const SecretKeyGenerator* row = FindGenerator(mechanism->mechanism);
    if (!row)
        return CKR_MECHANISM_INVALID;
    ObjectPtr key = row->make(m_slotId);
    if (!key)
        return CKR_HOST_MEMORY;
    if (key->SetDefaultAttrs() != CKR_OK || key->CreateModify(attributes, count) != CKR_OK)
        return CKR_GENERAL_ERROR;
    RETURN_IF_FAILED(CheckKind(*key, CKO_SECRET_KEY, row->keyType));

    uint32_t length = row->defaultLength;
    if (const CP11ObjAttr* valueLength = key->GetAttr(CKA_VALUE_LEN); valueLength && valueLength->Length() == 4)
        length = *valueLength->Ulong();
    if (!Accepts(*row, length))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    SecureBytes value(length);
    // A key value that the platform's generator did not fill is no key.
    if (length != 0 && GenerateRandomBytes(value.data(), length) != length)
        return CKR_GENERAL_ERROR;
    if (!key->GetAttr(CKA_VALUE))
        return CKR_TEMPLATE_INCONSISTENT;
    RETURN_IF_FAILED(SetBytes(*key, CKA_VALUE, value));
    *object = key.release();
    return CKR_OK;
}

CK_RV CSlot::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                         uint32_t* handle, const ISlotSession* session) {
    if (!mechanism || !handle)
        return CKR_ARGUMENTS_BAD;
    TRACE("GenerateKey->Mechanishm: %s", P11_CKMTypeToStr(mechanism->mechanism));
    if (const SecretKeyGenerator* row = FindGenerator(mechanism->mechanism);
        row && row->needsTokenMechanism && (!m_pToken || !m_pToken->IsMechanismSupported(row->mechanism)))
        return CKR_MECHANISM_INVALID;

    CP11ObjBase* made = nullptr;
    RETURN_IF_FAILED(_NewSecretKeyByMechanism(mechanism, attributes, count, &made));
    ObjectPtr key(made);
    if (key->IsPrivate() && m_LoginState != LOGIN_USER)
        return CKR_USER_NOT_LOGGED_IN;

    if (key->IsToken()) {
        if (session && !session->IsReadWrite())
            return CKR_SESSION_READ_ONLY;
        if (!m_pStore || !AddObject(key.get()))
            return CKR_GENERAL_ERROR;
        CP11ObjBase* added = key.release();
        if (const CK_RV rv = m_pStore->CreateObject(added); rv != CKR_OK) {
            RemoveObject(added->GetObjID());
            TRACE_ERROR("can not store GenKey.");
            return rv;
        }
        *handle = added->GetObjID();
        return CKR_OK;
    }
    if (session)
        key->SetSessionHandle(session->GetHandle());
    if (!AddObject(key.get()))
        return CKR_GENERAL_ERROR;
    *handle = key.release()->GetObjID();
    return CKR_OK;
}

CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                             const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, uint32_t* publicHandle,
                             uint32_t* privateHandle, const ISlotSession* session) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!mechanism || !publicHandle || !privateHandle)
        return CKR_ARGUMENTS_BAD;
    *publicHandle = *privateHandle = 0;

    CP11ObjBase* madePublic = nullptr;
    CP11ObjBase* madePrivate = nullptr;
    CK_RV rv = CKR_MECHANISM_INVALID;
    switch (mechanism->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        rv = _GenerateRSAKeyPair(publicTemplate, publicCount, privateTemplate, privateCount, &madePublic, &madePrivate);
        break;
    case CKM_DH_PKCS_KEY_PAIR_GEN:
        rv = _GenerateDHKeyPair(publicTemplate, publicCount, privateTemplate, privateCount, &madePublic, &madePrivate);
        break;
    case CKM_EC_KEY_PAIR_GEN:
        rv = _GenerateECCKeyPair(publicTemplate, publicCount, privateTemplate, privateCount, &madePublic, &madePrivate);
        break;
    default:
        break;
    }
    ObjectPtr publicKey(madePublic);
    ObjectPtr privateKey(madePrivate);
    if (rv != CKR_OK)
        return rv;
    if (!publicKey || !privateKey)
        return CKR_GENERAL_ERROR;

    for (CP11ObjBase* key : {publicKey.get(), privateKey.get()})
        if (!key->IsToken() && session)
            key->SetSessionHandle(session->GetHandle());
    if (!AddObject(privateKey.get()))
        return CKR_GENERAL_ERROR;
    CP11ObjBase* privateAdded = privateKey.release();
    if (!AddObject(publicKey.get())) {
        RemoveObject(privateAdded->GetObjID());
        return CKR_GENERAL_ERROR;
    }
    CP11ObjBase* publicAdded = publicKey.release();
    const uint32_t publicId = publicAdded->GetObjID();
    const uint32_t privateId = privateAdded->GetObjID();

    const bool publicOnToken = publicAdded->IsToken();
    const bool privateOnToken = privateAdded->IsToken();
    if (!publicOnToken && !privateOnToken) {
        *publicHandle = publicId;
        *privateHandle = privateId;
        return CKR_OK;
    }

    // What the containers hold before the pair is filed. From here a failure takes the pair out of the map and gives
    // every container its table and key type back: a key that a container listed in a place that the pair took
    // stays listed, and nothing of the failed pair stays where a caller could find it.
    struct Filed {
        std::array<uint32_t, kContainerPlaces> handles{};
        Bytes keyType;
    };
    std::map<uint32_t, Filed> filedBefore;
    for (const auto& [id, object] : m_objs) {
        const auto* container = dynamic_cast<const CP11Obj_Container*>(object);
        if (!container)
            continue;
        Filed& filed = filedBefore[id];
        for (int32_t index = 1; index <= kContainerPlaces; ++index)
            filed.handles[index - 1] = container->GetHandle(index);
        if (const CP11ObjAttr* keyType = container->GetAttr(CKA_KEY_TYPE))
            filed.keyType = ToBytes(keyType->Bytes());
    }
    const auto discard = [&](CK_RV failure) {
        bool restored = false;
        for (const auto& [id, object] : m_objs) {
            auto* container = dynamic_cast<CP11Obj_Container*>(object);
            if (!container)
                continue;
            const auto filed = filedBefore.find(id);
            bool changed = false;
            for (int32_t index = 1; index <= kContainerPlaces; ++index) {
                // A place that holds a key of the pair, or that the store emptied when it took a stored half back.
                const uint32_t handle = container->GetHandle(index);
                const uint32_t previous = filed != filedBefore.end() ? filed->second.handles[index - 1] : 0;
                if (handle != previous && (handle == publicId || handle == privateId || handle == 0))
                    changed = container->SetHandle(index, previous) == CKR_OK || changed;
            }
            if (filed != filedBefore.end()) {
                const CP11ObjAttr* keyType = container->GetAttr(CKA_KEY_TYPE);
                const Bytes& previous = filed->second.keyType;
                if (keyType && !SameBytes(keyType->Bytes(), previous))
                    changed = SetBytes(*container, CKA_KEY_TYPE, previous) == CKR_OK || changed;
            }
            if (changed && UpdateObject(container) == CKR_OK)
                restored = true;
        }
        // The generation answers its own failure either way; a write-back that fails traces itself and takes the
        // images back to what the card holds.
        if (restored && m_pStore)
            static_cast<void>(m_pStore->FlushDirtyMemToToken());
        RemoveObject(publicId);
        RemoveObject(privateId);
        return failure;
    };

    // The container that the pair names is made first, so that it learns the pair's key type with the pair.
    if (const CP11ObjAttr* name = publicAdded->GetAttr(CKA_CONTAINER_NAME); name && !name->IsEmpty()) {
        const std::string_view text = BytesText(name->Bytes());
        const std::wstring wideName = StringToWString(std::string(text.substr(0, text.find('\0'))), 0);
        CP11Obj_Container* created = nullptr;
        if (!wideName.empty() && !GetContainer_strName(wideName) && CreateContainer(wideName, &created) != CKR_OK)
            return discard(CKR_GENERAL_ERROR);
    }
    if (const CK_RV attached = _AttachPublicKeyToContainer(publicAdded); attached != CKR_OK)
        // The container's answer is in SKF codes; this caller speaks PKCS#11.
        return discard(attached == kSarObjErr ? CKR_TEMPLATE_INCOMPLETE : CKR_GENERAL_ERROR);
    for (CP11ObjBase* key : {publicAdded, privateAdded})
        if (key->IsToken() && !_AttachKeyToContainer(key))
            return discard(CKR_GENERAL_ERROR);

    if (!m_pStore)
        return discard(CKR_GENERAL_ERROR);
    if (publicOnToken) {
        if (const CK_RV stored = m_pStore->CreateObject(publicAdded); stored != CKR_OK)
            return discard(stored);
    }
    if (privateOnToken) {
        if (const CK_RV stored = m_pStore->CreateObject(privateAdded); stored != CKR_OK) {
            if (publicOnToken)
                static_cast<void>(m_pStore->DestroyObject(publicAdded, true));
            return discard(stored);
        }
    }
    *publicHandle = publicId;
    *privateHandle = privateId;
    TRACE("hPublicKey = %x,hPrivateKey = %x", publicId, privateId);
    return CKR_OK;
}

CK_RV CSlot::_GenerateRSAKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                 const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CP11ObjBase** publicKey,
                                 CP11ObjBase** privateKey) {
    TRACE_SCOPE("_GenerateRSAKeyPair");
    if (!publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    auto publicObject = std::make_unique<CP11Obj_RSAPubKey>(m_slotId, kNoKeyIndex);
    auto privateObject = std::make_unique<CP11Obj_RSAPrvKey>(m_slotId, kNoKeyIndex);
    RETURN_IF_FAILED(BuildPair(*publicObject, publicTemplate, publicCount, *privateObject, privateTemplate,
                               privateCount, TemplateRules::Base, CKK_RSA, true));

    if (publicObject->IsToken() || privateObject->IsToken()) {
        // A pair is stored on the token as a whole.
        RETURN_IF_FAILED(publicObject->SetAttrValue(CKA_TOKEN, &kTrue, 1));
        RETURN_IF_FAILED(privateObject->SetAttrValue(CKA_TOKEN, &kTrue, 1));
        RETURN_IF_FAILED(_GenerateTokenRSAKeyPair(publicObject.get(), privateObject.get()));
        RETURN_IF_FAILED(m_pStore->BindObjectContainer(privateObject.get()));
        RETURN_IF_FAILED(m_pStore->BindObjectContainer(publicObject.get()));
    } else {
        RETURN_IF_FAILED(_GenerateSoftRSAKeyPair(publicObject.get(), privateObject.get()));
        RETURN_IF_FAILED(SetKeyIndex(*publicObject, kNoKeyIndex));
        RETURN_IF_FAILED(SetKeyIndex(*privateObject, kNoKeyIndex));
    }
    *publicKey = publicObject.release();
    *privateKey = privateObject.release();
    return CKR_OK;
}

CK_RV CSlot::_GenerateTokenRSAKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    const std::optional<uint32_t> bits = ModulusBits(*publicKey);
    if (!bits)
        return CKR_TEMPLATE_INCONSISTENT;
    if (!Present(*publicKey, CKA_PUBLIC_EXPONENT))
        RETURN_IF_FAILED(SetBytes(*publicKey, CKA_PUBLIC_EXPONENT, kDefaultPublicExponent));
    const ByteView exponent = *Present(*publicKey, CKA_PUBLIC_EXPONENT);
    uint8_t keyIndex = kNoKeyIndex;
    RETURN_IF_FAILED(PrepareTokenGeneration(*this, CKK_RSA, &keyIndex));

    CK_RV rv = CKR_OK;
    const CSlotEventNotifier announce(m_slotId, KS_EVENT_KEYPAIR_GEN_BEGIN, 0, &rv, KS_EVENT_KEYPAIR_GEN_END, 0,
                                      KS_EVENT_KEYPAIR_GEN_FAILED, 0);
    rv = m_pToken->RSAGenerateKeyPair(keyIndex, keyIndex, *bits, exponent.data(),
                                      static_cast<uint32_t>(exponent.size()), nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    std::array<uint8_t, kRsaNumberRoom> modulus{};
    std::array<uint8_t, kRsaNumberRoom> publicExponent{};
    uint32_t modulusLength = kRsaNumberRoom;
    uint32_t exponentLength = kRsaNumberRoom;
    rv = m_pToken->RSAReadPubKey(keyIndex, modulus.data(), &modulusLength, publicExponent.data(), &exponentLength, 0);
    if (rv == CKR_OK && (modulusLength > kRsaNumberRoom || exponentLength > kRsaNumberRoom || modulusLength == 0))
        rv = CKR_DEVICE_ERROR;
    for (CP11ObjBase* key : {publicKey, privateKey}) {
        if (rv == CKR_OK)
            rv = SetBytes(*key, CKA_MODULUS, ByteView(modulus).first(modulusLength));
        if (rv == CKR_OK)
            rv = SetBytes(*key, CKA_PUBLIC_EXPONENT, ByteView(publicExponent).first(exponentLength));
        if (rv == CKR_OK)
            rv = SetKeyIndex(*key, keyIndex);
    }
    return rv;
}

CK_RV CSlot::_GenerateSoftRSAKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey) {
    auto* publicRsa = dynamic_cast<CP11Obj_RSAPubKey*>(publicKey);
    auto* privateRsa = dynamic_cast<CP11Obj_RSAPrvKey*>(privateKey);
    if (!publicRsa || !privateRsa)
        return CKR_ARGUMENTS_BAD;
    const std::optional<uint32_t> bits = ModulusBits(*publicRsa);
    if (!bits || !publicRsa->GetAttr(CKA_PUBLIC_EXPONENT))
        return CKR_TEMPLATE_INCONSISTENT;
    CP11Obj_RSAPrvKey generated(m_slotId, kNoKeyIndex);
    if (!generated.GenerateKeyPairSoft(*bits))
        return CKR_HOST_MEMORY;

    Bytes number;
    if (!generated.GetModulus(number))
        return CKR_HOST_MEMORY;
    for (CP11RSAKeyObj* key : {static_cast<CP11RSAKeyObj*>(publicRsa), static_cast<CP11RSAKeyObj*>(privateRsa)}) {
        RETURN_IF_FAILED(SetBytes(*key, CKA_MODULUS, number));
        key->LoadModulus(key->GetAttr(CKA_MODULUS));
    }
    if (!generated.GetPublicExponent(number))
        return CKR_HOST_MEMORY;
    for (CP11RSAKeyObj* key : {static_cast<CP11RSAKeyObj*>(publicRsa), static_cast<CP11RSAKeyObj*>(privateRsa)}) {
        RETURN_IF_FAILED(SetBytes(*key, CKA_PUBLIC_EXPONENT, number));
        key->LoadPublicExponent(key->GetAttr(CKA_PUBLIC_EXPONENT));
    }

    struct PrivatePart {
        CK_ATTRIBUTE_TYPE type;
        bool (CP11Obj_RSAPrvKey::*get)(SecureBytes&) const;
        bool (CP11Obj_RSAPrvKey::*load)(const CP11ObjAttr*);
    };
    static constexpr std::array<PrivatePart, 6> kPrivateParts{{
        {CKA_PRIVATE_EXPONENT, &CP11Obj_RSAPrvKey::GetPrivateExponent, &CP11Obj_RSAPrvKey::LoadPrivateExponent},
        {CKA_PRIME_1, &CP11Obj_RSAPrvKey::GetPrime1, &CP11Obj_RSAPrvKey::LoadPrime1},
        {CKA_PRIME_2, &CP11Obj_RSAPrvKey::GetPrime2, &CP11Obj_RSAPrvKey::LoadPrime2},
        {CKA_EXPONENT_1, &CP11Obj_RSAPrvKey::GetExponent1, &CP11Obj_RSAPrvKey::LoadExponent1},
        {CKA_EXPONENT_2, &CP11Obj_RSAPrvKey::GetExponent2, &CP11Obj_RSAPrvKey::LoadExponent2},
        {CKA_COEFFICIENT, &CP11Obj_RSAPrvKey::GetCoefficient, &CP11Obj_RSAPrvKey::LoadCoefficient},
    }};
    for (const PrivatePart& part : kPrivateParts) {
        SecureBytes secret;
        if (!(generated.*part.get)(secret))
            return CKR_HOST_MEMORY;
        RETURN_IF_FAILED(SetBytes(*privateRsa, part.type, secret));
        (privateRsa->*part.load)(privateRsa->GetAttr(part.type));
    }
    return CKR_OK;
}

CK_RV CSlot::_GenerateECCKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                 const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CP11ObjBase** publicKey,
                                 CP11ObjBase** privateKey) {
    TRACE_SCOPE("_GenerateECCKeyPair");
    if (!publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    auto publicObject = std::make_unique<CP11Obj_ECCPubKey>(m_slotId, kNoKeyIndex);
    auto privateObject = std::make_unique<CP11Obj_ECCPrvKey>(m_slotId, kNoKeyIndex);
    // The class refuses a private value: the token makes the key and never takes one in clear.
    RETURN_IF_FAILED(BuildPair(*publicObject, publicTemplate, publicCount, *privateObject, privateTemplate,
                               privateCount, TemplateRules::OfTheClass, CKK_EC, true));

    // EC key pairs exist only on the token.
    if (!publicObject->IsToken() || !privateObject->IsToken())
        return CKR_TEMPLATE_INCONSISTENT;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t keyIndex = kNoKeyIndex;
    RETURN_IF_FAILED(PrepareTokenGeneration(*this, CKK_EC, &keyIndex));

    CK_RV rv = CKR_OK;
    const CSlotEventNotifier announce(m_slotId, KS_EVENT_KEYPAIR_GEN_BEGIN, 0, &rv, KS_EVENT_KEYPAIR_GEN_END, 0,
                                      KS_EVENT_KEYPAIR_GEN_FAILED, 0);
    rv = m_pToken->ECCGenerateKeyPair(keyIndex, keyIndex, 1, kSm2KeyBits);
    std::array<uint8_t, kSm2PointRoom> point{};
    uint32_t pointLength = kSm2PointRoom;
    if (rv == CKR_OK)
        rv = m_pToken->ECCReadPubKey(keyIndex, point.data(), &pointLength);
    if (rv == CKR_OK && pointLength != kSm2PointSize)
        rv = CKR_GENERAL_ERROR;
    // X followed by Y, as the SKF layer's key blobs take it.
    for (CP11ObjBase* key :
         {static_cast<CP11ObjBase*>(publicObject.get()), static_cast<CP11ObjBase*>(privateObject.get())}) {
        if (rv == CKR_OK)
            rv = key->GetAttr(CKA_EC_POINT) ? SetBytes(*key, CKA_EC_POINT, ByteView(point).first(kSm2PointSize))
                                            : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = SetKeyIndex(*key, keyIndex);
    }
    if (rv != CKR_OK)
        return rv;
    *publicKey = publicObject.release();
    *privateKey = privateObject.release();
    return CKR_OK;
}

CK_RV CSlot::_GenerateDHKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CP11ObjBase** publicKey,
                                CP11ObjBase** privateKey) {
    TRACE_SCOPE("_GenerateDHKeyPair");
    if (!publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    auto publicObject = std::make_unique<CDHObject>(m_slotId, true);
    auto privateObject = std::make_unique<CDHObject>(m_slotId, false);
    RETURN_IF_FAILED(BuildPair(*publicObject, publicTemplate, publicCount, *privateObject, privateTemplate,
                               privateCount, TemplateRules::OfTheClass, CKK_DH, false));

    const std::optional<ByteView> prime = Present(*publicObject, CKA_PRIME);
    const std::optional<ByteView> base = Present(*publicObject, CKA_BASE);
    const std::optional<uint32_t> bits = privateObject->GetUlong(CKA_VALUE_BITS);
    if (!prime || !base || !bits)
        return CKR_TEMPLATE_INCONSISTENT;
    if (*bits < kMinDhBits || *bits > kMaxDhBits)
        return CKR_MECHANISM_PARAM_INVALID;

    CDHObject generated(m_slotId, true);
    if (!generated.GenerateKeyPair(base->data(), static_cast<uint32_t>(base->size()), prime->data(),
                                   static_cast<uint32_t>(prime->size())))
        return CKR_GENERAL_ERROR;
    Bytes primeValue;
    Bytes baseValue;
    Bytes publicValue;
    SecureBytes privateValue;
    if (!generated.GetPrime(primeValue) || !generated.GetBase(baseValue) || !generated.GetPublicValue(publicValue) ||
        !generated.GetPrivateValue(privateValue))
        return CKR_GENERAL_ERROR;
    for (CDHObject* key : {publicObject.get(), privateObject.get()}) {
        RETURN_IF_FAILED(SetBytes(*key, CKA_PRIME, primeValue));
        RETURN_IF_FAILED(SetBytes(*key, CKA_BASE, baseValue));
    }
    RETURN_IF_FAILED(SetBytes(*publicObject, CKA_VALUE, publicValue));
    RETURN_IF_FAILED(SetBytes(*privateObject, CKA_VALUE, privateValue));
    *publicKey = publicObject.release();
    *privateKey = privateObject.release();
    return CKR_OK;
}

CK_RV CSlot::GetFreeAsyKeyIndex(uint8_t* keyIndex, uint32_t keyType) {
    TRACE_SCOPE("GetFreeAsyKeyIndex");
    if (!keyIndex)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t minIndex = 0;
    uint8_t maxIndex = 0;
    if (keyType == CKK_RSA) {
        minIndex = m_pToken->GetMinRSAKeyIndex();
        maxIndex = m_pToken->GetMaxRSAKeyIndex();
    } else if (keyType == CKK_EC) {
        minIndex = m_pToken->GetMinECCKeyIndex();
        maxIndex = kMaxEccKeyIndex;
    } else {
        return CKR_ARGUMENTS_BAD;
    }

    std::array<bool, 256> used{};
    for (const auto& [handle, object] : m_objs) {
        if (!object || !object->IsToken())
            continue;
        const CP11ObjAttr* type = object->GetAttr(CKA_KEY_TYPE);
        if (!type || type->Length() != 4 || type->Ulong() != keyType)
            continue;
        const CP11ObjAttr* objectClass = object->GetAttr(CKA_CLASS);
        if (!objectClass || objectClass->Length() != 4)
            return CKR_TEMPLATE_INCONSISTENT;
        if (objectClass->Ulong() != CKO_PUBLIC_KEY && objectClass->Ulong() != CKO_PRIVATE_KEY)
            continue;
        const CP11ObjAttr* index = object->GetAttr(CKA_REAL_KEY_INDEX);
        if (index && !index->IsEmpty() && index->Bytes()[0] >= 1 && index->Bytes()[0] <= maxIndex)
            used[index->Bytes()[0]] = true;
    }
    for (uint32_t candidate = minIndex; candidate <= maxIndex; ++candidate) {
        if (!used[candidate]) {
            *keyIndex = static_cast<uint8_t>(candidate);
            TRACE("ucFreeKeyIndex = %d,ucMaxKeyIndex = %d", candidate, maxIndex);
            return CKR_OK;
        }
    }
    TRACE_ERROR("ucFreeKeyIndex >= ucMaxKeyIndex : %d", maxIndex);
    return CKR_DEVICE_MEMORY;
}

// The RSA key objects' own questions: the index of their pair, or a free one for a key that they import.
bool CSlot::GetRSAKeyIndexByID(ByteView modulus, uint8_t* keyIndex) {
    return GetRSAKeyIndexByID(modulus.data(), static_cast<uint32_t>(modulus.size()), keyIndex) == CKR_OK;
}

CK_RV CSlot::GetFreeAsyKeyIndex(uint8_t* keyIndex) {
    return GetFreeAsyKeyIndex(keyIndex, CKK_RSA);
}

CK_RV CSlot::GetRSAKeyIndexByID(const uint8_t* modulus, uint32_t length, uint8_t* keyIndex) {
    return KeyIndexByAttr(m_objs, m_slotId, CKA_MODULUS, CKK_RSA, modulus, length, keyIndex);
}

CK_RV CSlot::GetECCKeyIndexByID(const uint8_t* id, uint32_t length, uint8_t* keyIndex) {
    return KeyIndexByAttr(m_objs, m_slotId, CKA_ID, CKK_EC, id, length, keyIndex);
}

} // namespace useal
