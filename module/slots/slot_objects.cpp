#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/asym_key_defaults.h"
#include "objects/obj_ecc_key.h"
#include "objects/obj_rsa_key.h"
#include "objects/obj_secret_key.h"
#include "objects/obj_token_secret_key.h"
#include "objects/storage_objects.h"
#include "slots/slot.h"
#include "slots/slot_environment.h"
#include "slots/slot_event_notifier.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace useal {
namespace {

// The space that a token object's template asks of the object file: 16 bytes per entry and its value.
uint64_t TemplateSize(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    uint64_t size = uint64_t{count} * sizeof(CK_ATTRIBUTE);
    for (CK_ULONG i = 0; i < count; ++i)
        size += attributes[i].ulValueLen;
    return size;
}

// The first entry of the type that carries a value at least `size` bytes long.
const void* FindValue(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG size) {
    if (!attributes)
        return nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type != type)
            continue;
        if (!attributes[i].pValue || attributes[i].ulValueLen < size)
            return nullptr;
        return attributes[i].pValue;
    }
    return nullptr;
}

// A factory's object: allocated with the slot id, its defaults set and the caller's template applied.
template <typename Object, typename... Arguments>
CK_RV MakeObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** out, uint32_t slotId,
                 Arguments... arguments) {
    try {
        auto object = std::make_unique<Object>(slotId, arguments...);
        RETURN_IF_FAILED(object->SetDefaultAttrs());
        RETURN_IF_FAILED(object->CreateModify(attributes, count));
        *out = object.release();
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
}

// What every factory checks first: an output, cleared, and a template whose class, when it names one, is the
// factory's (the rules of an object follow its class).
CK_RV BeginFactory(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object, CK_OBJECT_CLASS expected) {
    if (!object)
        return CKR_ARGUMENTS_BAD;
    *object = nullptr;
    uint32_t objectClass = 0;
    if (GetObjAttrULong(attributes, count, CKA_CLASS, &objectClass) && objectClass != expected)
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

// The type that chooses a factory's object; a template without it is inconsistent.
CK_RV RequiredType(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, uint32_t* value) {
    return GetObjAttrULong(attributes, count, type, value) ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// A key factory's first checks, and the key type that chooses its object.
CK_RV BeginKeyFactory(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object, CK_OBJECT_CLASS expected,
                      uint32_t* keyType) {
    RETURN_IF_FAILED(BeginFactory(attributes, count, object, expected));
    return RequiredType(attributes, count, CKA_KEY_TYPE, keyType);
}

// The factory of each class that CreateObject makes.
struct FactoryRow {
    CK_OBJECT_CLASS objectClass;
    CK_RV (CSlot::*make)(const CK_ATTRIBUTE*, CK_ULONG, CP11ObjBase**);
};
constexpr FactoryRow kFactories[] = {
    {CKO_DATA, &CSlot::_NewDataObject},
    {CKO_CERTIFICATE, &CSlot::_NewCertObject},
    {CKO_PUBLIC_KEY, &CSlot::_NewPublicKeyObject},
    {CKO_PRIVATE_KEY, &CSlot::_NewPrivateKeyObject},
    {CKO_SECRET_KEY, &CSlot::_NewSecretKeyObject},
    {CKO_MECHANISM, &CSlot::_NewMechanismObject},
};

} // namespace

uint32_t SessionHandleAtOrAfter(uint32_t candidate) {
    constexpr uint32_t kSlotIdBits = 0x00FF0000;
    constexpr uint32_t kLastTokenId = 0xFFFF;
    constexpr uint32_t kTopByteStep = 0x01000000;
    // Up to the next value of the top byte, with the bits below it clear; 0 after the last.
    if (candidate & kSlotIdBits)
        candidate = (candidate | (kTopByteStep - 1)) + 1;
    if (candidate <= kLastTokenId)
        candidate = kTopByteStep;
    return candidate;
}

bool GetObjAttrULong(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, uint32_t* out) {
    if (!out)
        return false;
    const void* value = FindValue(attributes, count, type, sizeof(uint32_t));
    if (!value)
        return false;
    std::memcpy(out, value, sizeof(uint32_t));
    return true;
}

bool GetObjAttrBool(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, uint8_t* out) {
    if (!out)
        return false;
    const void* value = FindValue(attributes, count, type, 1);
    if (!value)
        return false;
    *out = *static_cast<const uint8_t*>(value);
    return true;
}

CK_RV CSlot::CheckUpdate() {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (m_pStore) {
        // The interfaces go on with the objects of the last refresh that worked.
        const CK_RV refreshed = m_pStore->CheckUpdate();
        if (refreshed != CKR_OK && refreshed != CKR_TOKEN_NOT_PRESENT)
            TRACE_ERROR("CSlot::CheckUpdate() failed. got 0x%08X", static_cast<uint32_t>(refreshed));
    }
    // No open provider context may keep a container object that the refresh replaced.
    return GetSlotEnvironment().RefreshContainers(m_slotId);
}

CP11ObjBase* CSlot::GetObject(uint32_t handle) {
    const auto found = m_objs.find(handle);
    return found == m_objs.end() ? nullptr : found->second;
}

bool CSlot::AddObject(CP11ObjBase* object) {
    if (!object)
        return false;
    if (object->GetObjID() == 0) {
        if (object->IsToken()) {
            if (!m_pStore || m_pStore->AllocObjectId(object) != CKR_OK || object->GetObjID() == 0)
                return false;
        } else {
            // Never the handle of an object that is still there, after the handles have gone round.
            m_nextSessionHandle = SessionHandleAtOrAfter(m_nextSessionHandle);
            while (m_objs.contains(m_nextSessionHandle))
                m_nextSessionHandle = SessionHandleAtOrAfter(m_nextSessionHandle + 1);
            if (object->SetObjID(m_nextSessionHandle) != CKR_OK)
                return false;
            ++m_nextSessionHandle;
        }
    }
    const uint32_t handle = object->GetObjID();
    if (const auto found = m_objs.find(handle); found != m_objs.end())
        // The object already there stays; another object under its handle is not taken, and stays the caller's.
        return found->second == object;
    TRACE("object id = %x\n", handle);
    try {
        m_objs.emplace(handle, object);
    } catch (const std::bad_alloc&) {
        return false;
    }
    object->Dump();
    return true;
}

void CSlot::RemoveObject(uint32_t handle) {
    const auto found = m_objs.find(handle);
    if (found == m_objs.end())
        return;
    const std::unique_ptr<CP11ObjBase> object(found->second);
    m_objs.erase(found);
}

void CSlot::_DeleteAllObjects() {
    ObjectMap objects;
    objects.swap(m_objs);
    for (const auto& [handle, object] : objects)
        delete object;
}

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, uint32_t* handle,
                          const ISlotSession* session) {
    TRACE("********CSlot::CreateObject pTemplate ********");
    if (!handle || (!attributes && count != 0))
        return CKR_ARGUMENTS_BAD;
    CGenUtil::DumpTemplate(attributes, count);
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore)
        return CKR_TOKEN_NOT_RECOGNIZED;

    uint32_t objectClass = 0;
    if (!GetObjAttrULong(attributes, count, CKA_CLASS, &objectClass))
        return CKR_TEMPLATE_INCONSISTENT;
    uint8_t token = 0;
    GetObjAttrBool(attributes, count, CKA_TOKEN, &token);
    if (session && !session->IsReadWrite() && token)
        return CKR_SESSION_READ_ONLY;
    uint8_t isPrivate = 0;
    GetObjAttrBool(attributes, count, CKA_PRIVATE, &isPrivate);
    if (isPrivate && m_LoginState != LOGIN_USER)
        return CKR_USER_NOT_LOGGED_IN;

    if (token) {
        CK_TOKEN_INFO info{};
        if (m_pStore->GetTokenInfo(&info) != CKR_OK) {
            TRACE("m_pStore->GetTokenInfo error");
            return CKR_DEVICE_ERROR;
        }
        const uint64_t size = TemplateSize(attributes, count);
        const auto size64 = static_cast<unsigned long long>(size);
        const auto left = static_cast<unsigned long>(isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory);
        if (size > left) {
            if (isPrivate)
                TRACE("ulObjSize = [%llu], tokenInfo.ulFreePrivateMemory = [%lu]", size64, left);
            else
                TRACE("ulObjSize = [%llu], tokenInfo.ulFreePublicMemory = [%lu]", size64, left);
            return CKR_DEVICE_MEMORY;
        }
    }

    const auto factory = std::ranges::find(kFactories, objectClass, &FactoryRow::objectClass);
    if (factory == std::end(kFactories))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CP11ObjBase* created = nullptr;
    RETURN_IF_FAILED((this->*factory->make)(attributes, count, &created));
    std::unique_ptr<CP11ObjBase> object(created);
    TRACE("********CSlot::CreateObject DisplayObjectAttribute ********");
    object->Dump();

    if (object->IsToken()) {
        if (!AddObject(object.get()))
            return CKR_GENERAL_ERROR;
        CP11ObjBase* const added = object.release();
        if (const CK_RV stored = m_pStore->CreateObject(added); stored != CKR_OK) {
            RemoveObject(added->GetObjID());
            return stored;
        }
        *handle = added->GetObjID();
        return CKR_OK;
    }
    if (session)
        object->SetSessionHandle(session->GetHandle());
    if (!AddObject(object.get()))
        return CKR_GENERAL_ERROR;
    *handle = object.release()->GetObjID();
    return CKR_OK;
}

CK_RV CSlot::DestroyObject(uint32_t handle, const ISlotSession* session, bool containerCleanUp) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const auto found = m_objs.find(handle);
    if (found == m_objs.end())
        return CKR_OBJECT_HANDLE_INVALID;
    CP11ObjBase* const object = found->second;
    if (!object) {
        m_objs.erase(found);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (session && !session->IsReadWrite() && object->IsToken())
        return CKR_SESSION_READ_ONLY;
    if (object->IsPrivate() && m_LoginState != LOGIN_USER)
        return CKR_USER_NOT_LOGGED_IN;

    if (object->IsToken()) {
        if (!m_pStore)
            return CKR_TOKEN_NOT_RECOGNIZED;
        RETURN_IF_FAILED(m_pStore->DestroyObject(object, containerCleanUp));
        { const CSlotEventNotifier destroyed(m_slotId, KS_EVENT_OBJECT_DESTROYED, handle); }
        TRACE("m_objs num = %d", static_cast<int>(m_objs.size()));
        // An RSA private key gives its key slot on the card back.
        object->GenerateOnToken();
        RemoveObject(handle);
        return CKR_OK;
    }
    try {
        RemoveObject(handle);
    } catch (...) {
        // A session object's end cannot fail the caller's destruction.
    }
    return CKR_OK;
}

CK_RV CSlot::UpdateObject(CP11ObjBase* object) {
    if (!object)
        return CKR_ARGUMENTS_BAD;
    if (!m_pStore)
        return CKR_TOKEN_NOT_RECOGNIZED;
    return m_pStore->UpdateObject(object);
}

CK_RV CSlot::_NewDataObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object) {
    RETURN_IF_FAILED(BeginFactory(attributes, count, object, CKO_DATA));
    return MakeObject<CP11Obj_Data>(attributes, count, object, m_slotId);
}

CK_RV CSlot::_NewMechanismObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object) {
    RETURN_IF_FAILED(BeginFactory(attributes, count, object, CKO_MECHANISM));
    return MakeObject<CP11Obj_Mech>(attributes, count, object, m_slotId);
}

CK_RV CSlot::_NewCertObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object) {
    RETURN_IF_FAILED(BeginFactory(attributes, count, object, CKO_CERTIFICATE));
    uint32_t certificateType = 0;
    RETURN_IF_FAILED(RequiredType(attributes, count, CKA_CERTIFICATE_TYPE, &certificateType));
    if (certificateType != CKC_X_509)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    TRACE("create x509 certificate object.");
    return MakeObject<CP11Obj_Cert>(attributes, count, object, m_slotId);
}

CK_RV CSlot::_NewPublicKeyObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object) {
    uint32_t keyType = 0;
    RETURN_IF_FAILED(BeginKeyFactory(attributes, count, object, CKO_PUBLIC_KEY, &keyType));
    switch (keyType) {
    case CKK_RSA:
        return MakeObject<CP11Obj_RSAPubKey>(attributes, count, object, m_slotId, kNoKeyIndex);
    case CKK_EC:
        return MakeObject<CP11Obj_ECCPubKey>(attributes, count, object, m_slotId, kNoKeyIndex);
    default:
        return CKR_TEMPLATE_INCONSISTENT;
    }
}

CK_RV CSlot::_NewPrivateKeyObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object) {
    uint32_t keyType = 0;
    RETURN_IF_FAILED(BeginKeyFactory(attributes, count, object, CKO_PRIVATE_KEY, &keyType));
    switch (keyType) {
    case CKK_RSA:
        return MakeObject<CP11Obj_RSAPrvKey>(attributes, count, object, m_slotId, kNoKeyIndex);
    case CKK_EC: {
        // The key slot that an EC private key signs with is the module's to give: a caller's index would sign
        // with the key pair of another container.
        std::vector<CK_ATTRIBUTE> own;
        for (CK_ULONG i = 0; i < count; ++i)
            if (attributes[i].type != CKA_REAL_KEY_INDEX)
                own.push_back(attributes[i]);
        return MakeObject<CP11Obj_ECCPrvKey>(own.data(), static_cast<CK_ULONG>(own.size()), object, m_slotId,
                                             kNoKeyIndex);
    }
    default:
        return CKR_TEMPLATE_INCONSISTENT;
    }
}

CK_RV CSlot::_NewSecretKeyObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object) {
    uint32_t keyType = 0;
    RETURN_IF_FAILED(BeginKeyFactory(attributes, count, object, CKO_SECRET_KEY, &keyType));
    switch (keyType) {
    case CKK_GENERIC_SECRET:
        return MakeObject<CGenericSKObj>(attributes, count, object, m_slotId);
    case CKK_RC2:
        return MakeObject<CRC2KeyObj>(attributes, count, object, m_slotId);
    case CKK_RC4:
        return MakeObject<CRC4KeyObj>(attributes, count, object, m_slotId);
    case CKK_DES:
        return MakeObject<CDESKeyObj>(attributes, count, object, m_slotId);
    case CKK_DES3:
        return MakeObject<C3DESKeyObj>(attributes, count, object, m_slotId);
    case CKK_AES:
        return MakeObject<CAESKeyObj>(attributes, count, object, m_slotId);
    case CKK_SSF33:
        if (!m_pToken || !m_pToken->IsMechanismSupported(CKM_SSF33_KEY_GEN))
            return CKR_DEVICE_ERROR;
        return MakeObject<CSSF33KeyObj>(attributes, count, object, m_slotId);
    case CKK_SCB2:
        if (!m_pToken || !m_pToken->IsMechanismSupported(CKM_SCB2_KEY_GEN))
            return CKR_DEVICE_ERROR;
        return MakeObject<CSCB2KeyObj>(attributes, count, object, m_slotId);
    case CKK_SMS4:
        return MakeObject<CSMS4KeyObj>(attributes, count, object, m_slotId);
    default:
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
}

} // namespace useal
