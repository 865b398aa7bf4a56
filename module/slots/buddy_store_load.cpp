// Loading the stored records into the slot's object map: each process keeps its own objects, and whenever an
// object file's shared image changed (in any process) the records are turned into objects again, refreshing those
// that exist so that the handles that sessions hold stay valid.
#include "slots/buddy_store.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/obj_dh_key.h"
#include "objects/obj_ecc_key.h"
#include "objects/obj_rsa_key.h"
#include "objects/obj_secret_key.h"
#include "objects/obj_token_secret_key.h"
#include "objects/storage_objects.h"
#include "objects/stored_record.h"
#include "slots/slot.h"

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace useal {

namespace {

using MakeObject = std::unique_ptr<CP11ObjBase> (*)(uint32_t slotId);

template <class Object, auto... Arguments>
std::unique_ptr<CP11ObjBase> Make(uint32_t slotId) {
    return std::make_unique<Object>(slotId, Arguments...);
}

// No second attribute: the class alone selects the object.
inline constexpr CK_ATTRIBUTE_TYPE kNoKindAttribute = kUnsetAttributeType;

// The object that a stored record of a class (and, for keys and certificates, of a type) makes.
struct ObjectKind {
    CK_OBJECT_CLASS objectClass;
    CK_ATTRIBUTE_TYPE kindAttribute;
    CK_ULONG kindValue;
    MakeObject make;
};

// Loaded RSA keys take their key index from CKA_REAL_KEY_INDEX; EC and DH keys start without one.
inline constexpr ObjectKind kObjectKinds[] = {
    {CKO_DATA, kNoKindAttribute, 0, Make<CP11Obj_Data>},
    {CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKC_X_509, Make<CP11Obj_Cert>},
    {CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_RSA, Make<CP11Obj_RSAPubKey, uint8_t{0}>},
    {CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_DH, Make<CDHObject, true>},
    {CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_EC, Make<CP11Obj_ECCPubKey, kNoKeyIndex>},
    {CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_RSA, Make<CP11Obj_RSAPrvKey, uint8_t{0}>},
    {CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_DH, Make<CDHObject, false>},
    {CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_EC, Make<CP11Obj_ECCPrvKey, kNoKeyIndex>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_GENERIC_SECRET, Make<CGenericSKObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_RC2, Make<CRC2KeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_RC4, Make<CRC4KeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES, Make<CDESKeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES3, Make<C3DESKeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_AES, Make<CAESKeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_SSF33, Make<CSSF33KeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_SCB2, Make<CSCB2KeyObj>},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_SMS4, Make<CSMS4KeyObj>},
    {CKO_MECHANISM, kNoKindAttribute, 0, Make<CP11Obj_Mech>},
};

// What a record of a class with a second attribute does when that attribute is missing or names no row.
enum class Unmatched : uint8_t { Fail, Skip, SkipTraced };

struct ClassRule {
    CK_OBJECT_CLASS objectClass;
    CK_ATTRIBUTE_TYPE kindAttribute;
    Unmatched unknownKind; // a missing second attribute always fails the load
};

inline constexpr ClassRule kClassRules[] = {
    {CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, Unmatched::Skip},
    {CKO_PUBLIC_KEY, CKA_KEY_TYPE, Unmatched::Fail},
    {CKO_PRIVATE_KEY, CKA_KEY_TYPE, Unmatched::Fail},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, Unmatched::SkipTraced},
};

const ClassRule* RuleOf(CK_OBJECT_CLASS objectClass) {
    for (const ClassRule& rule : kClassRules) {
        if (rule.objectClass == objectClass)
            return &rule;
    }
    return nullptr;
}

const ObjectKind* KindOf(CK_OBJECT_CLASS objectClass, std::optional<uint32_t> kindValue) {
    for (const ObjectKind& kind : kObjectKinds) {
        if (kind.objectClass == objectClass &&
            (kind.kindAttribute == kNoKindAttribute || (kindValue && *kindValue == kind.kindValue)))
            return &kind;
    }
    return nullptr;
}

// Whether an object of the map is of the kind that a record makes, so that refreshing it keeps its class right.
bool IsOfKind(const CP11ObjBase& object, CK_OBJECT_CLASS objectClass, const ClassRule* rule,
              std::optional<uint32_t> kindValue) {
    if (object.GetUlong(CKA_CLASS) != objectClass)
        return false;
    return !rule || object.GetUlong(rule->kindAttribute) == kindValue;
}

void SetLocation(CP11ObjBase& object, uint32_t offset, uint32_t length) {
    if (const auto& location = object.GetStoreLocation())
        object.SetStoreLocation(CBuddyPath{offset, location->size});
    else
        object.SetStoreLocation(CBuddyPath{offset, length});
}

// The block holds nothing of the card: never filled, or reset after a failed write-back.
bool IsUnfilled(CShareMemory& block) {
    if (block.Lock() != kIpcOk)
        return false;
    const LockShareMemoryHolder held(&block.GetMutex());
    return block.GetVersion() == 0;
}

struct StoredRecord {
    uint32_t offset;
    const SecureBytes& bytes;
};

// Turns the records of one file into objects of the slot; `containers` selects the pass.
class FileLoader {
public:
    FileLoader(CSlot& slot, bool isPublic) : m_slot(slot), m_isPublic(isPublic) {}

    CK_RV Containers(const std::map<uint32_t, SecureBytes>& records) {
        for (const auto& [offset, bytes] : records)
            RETURN_IF_FAILED(_Container({offset, bytes}));
        return CKR_OK;
    }

    CK_RV Others(const std::map<uint32_t, SecureBytes>& records) {
        for (const auto& [offset, bytes] : records)
            RETURN_IF_FAILED(_Other({offset, bytes}));
        return CKR_OK;
    }

private:
    CK_RV _Container(const StoredRecord& record) {
        const auto objectClass = FindUlongInBlock(record.bytes, CKA_CLASS);
        if (!objectClass)
            return CKR_TEMPLATE_INCONSISTENT;
        uint32_t id = 0;
        if (*objectClass != CKO_CONTAINER || !_Id(record, id))
            return CKR_OK;
        if (CP11ObjBase* held = m_slot.GetObject(id)) {
            if (dynamic_cast<CP11Obj_Container*>(held)) {
                _Refresh(*held, record);
                return CKR_OK;
            }
            m_slot.RemoveObject(id);
        }
        std::unique_ptr<CP11ObjBase> container = std::make_unique<CP11Obj_Container>(m_slot.GetSlotID());
        // A container that cannot be made from its record is passed over; the rest of the file still loads.
        if (container->SetDefaultAttrs() != CKR_OK || _Fill(*container, record) != CKR_OK)
            return CKR_OK;
        return _Add(std::move(container), record);
    }

    CK_RV _Other(const StoredRecord& record) {
        const auto objectClass = FindUlongInBlock(record.bytes, CKA_CLASS);
        if (!objectClass)
            return CKR_TEMPLATE_INCONSISTENT;
        uint32_t id = 0;
        if (*objectClass == CKO_CONTAINER || !_Id(record, id))
            return CKR_OK;
        const ClassRule* rule = RuleOf(*objectClass);
        const std::optional<uint32_t> kindValue =
            rule ? FindUlongInBlock(record.bytes, rule->kindAttribute) : std::nullopt;
        if (CP11ObjBase* held = m_slot.GetObject(id)) {
            if (IsOfKind(*held, *objectClass, rule, kindValue)) {
                _Refresh(*held, record);
                return CKR_OK;
            }
            m_slot.RemoveObject(id);
        }
        if (rule && !kindValue)
            return CKR_TEMPLATE_INCONSISTENT;
        const ObjectKind* kind = KindOf(*objectClass, kindValue);
        if (!kind)
            return _Unknown(*objectClass, rule, kindValue.value_or(0));
        std::unique_ptr<CP11ObjBase> object = kind->make(m_slot.GetSlotID());
        RETURN_IF_FAILED(object->SetDefaultAttrs());
        RETURN_IF_FAILED(_Fill(*object, record));
        return _Add(std::move(object), record);
    }

    // A record that makes no object: passed over, traced or failing the load, as its class says.
    static CK_RV _Unknown(CK_OBJECT_CLASS objectClass, const ClassRule* rule, uint32_t kindValue) {
        if (!rule) {
            TRACE("unknown object class: 0x%08X", static_cast<uint32_t>(objectClass));
            return CKR_OK;
        }
        if (rule->unknownKind == Unmatched::Fail)
            return CKR_TEMPLATE_INCONSISTENT;
        if (rule->unknownKind == Unmatched::SkipTraced)
            TRACE("unknown object KeyType: 0x%08X", kindValue);
        return CKR_OK;
    }

    static bool _Id(const StoredRecord& record, uint32_t& id) {
        return GetObjIdFromBlock(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()), &id);
    }

    CK_RV _Fill(CP11ObjBase& object, const StoredRecord& record) {
        return object.LoadUpdateObject(m_isPublic, record.bytes.data(), static_cast<uint32_t>(record.bytes.size()));
    }

    void _Refresh(CP11ObjBase& object, const StoredRecord& record) {
        if (const CK_RV rv = _Fill(object, record); rv != CKR_OK)
            TRACE_WARN("refreshing object %x from its record failed: 0x%08X", object.GetObjID(),
                       static_cast<uint32_t>(rv));
        SetLocation(object, record.offset, static_cast<uint32_t>(record.bytes.size()));
    }

    CK_RV _Add(std::unique_ptr<CP11ObjBase> object, const StoredRecord& record) {
        const uint32_t handle = object->GetObjID();
        // Two records of one id, or one that the map holds already: the map keeps the first.
        if (handle == 0 || m_slot.GetObject(handle))
            return CKR_GENERAL_ERROR;
        SetLocation(*object, record.offset, static_cast<uint32_t>(record.bytes.size()));
        if (!m_slot.AddObject(object.get()))
            return CKR_GENERAL_ERROR;
        object.release(); // the map owns it now
        return CKR_OK;
    }

    CSlot& m_slot;
    bool m_isPublic;
};

} // namespace

CK_RV CBuddyStore::CheckUpdate() {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const CK_RV rv = _LoadObjects();
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT)
        TRACE_ERROR("CBuddyStore::CheckUpdate() failed. got 0x%08X", static_cast<uint32_t>(rv));
    return rv;
}

void CBuddyStore::OnLogoff() {
    m_PrvReload = true;
}

CK_RV CBuddyStore::_LoadObjects() {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    if (!m_ShmInfo.IsOpen() || !m_ShmPub.IsOpen()) {
        RETURN_IF_FAILED(BuildPubInfo(true, false));
        m_PubReload = m_PrvReload = true;
    } else if (IsUnfilled(m_ShmInfo) || IsUnfilled(m_ShmPub)) {
        // A block at 0 holds nothing of the card yet (or was reset after a failed write-back): it is filled
        // before anything is taken in from it.
        RETURN_IF_FAILED(BuildPubInfo(false, false));
        m_PubReload = m_PrvReload = true;
    }
    // The private file is taken in only from an image that holds the card's bytes. One that cannot be filled now
    // (the card refuses or fails the read) is left for a later load, and keeps nothing else from loading.
    bool privateReadable = m_pSlot->GetLoginState() == LOGIN_USER && m_ShmPrv.IsOpen();
    if (privateReadable && IsUnfilled(m_ShmPrv)) {
        if (const CK_RV rv = BuildPrvInfo(); rv != CKR_OK) {
            TRACE_WARN("the private image cannot be filled now: 0x%08X", static_cast<uint32_t>(rv));
            privateReadable = false;
        } else {
            m_PrvReload = true;
        }
    }

    _LoadObjectBlobs(Image::TokenInfo);
    if (!_UsedBlocksFollowLimits() && m_ShmInfo.Lock() == kIpcOk) {
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        _UsedBlocksFromImage();
    }
    if (!IsTokenInfoValid())
        return CKR_TOKEN_NOT_RECOGNIZED;

    std::set<uint32_t> storedIds;
    const auto takeIds = [&storedIds](const std::map<uint32_t, SecureBytes>& records) {
        for (const auto& [offset, bytes] : records) {
            uint32_t id = 0;
            if (GetObjIdFromBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), &id))
                storedIds.insert(id);
        }
    };
    bool publicTaken = false;
    if (_LoadObjectBlobs(Image::Public) || m_PubReload) {
        m_PubReload = false;
        publicTaken = true;
        takeIds(m_PubBlobs);
    }
    // Without its image (a login whose build of it failed) the private file has no records to go by, and its
    // objects are not taken for destroyed.
    bool privateTaken = false;
    if (privateReadable && (_LoadObjectBlobs(Image::Private) || m_PrvReload)) {
        m_PrvReload = false;
        privateTaken = true;
        takeIds(m_PrvBlobs);
    }

    // Token objects that no record of a file taken in names any more were destroyed by another process.
    std::vector<uint32_t> stale;
    for (const auto& [handle, object] : m_pSlot->GetObjects()) {
        if (!object || storedIds.contains(handle) || !object->IsToken())
            continue;
        if (object->IsPrivate() ? privateTaken : publicTaken)
            stale.push_back(handle);
    }
    for (const uint32_t handle : stale)
        m_pSlot->RemoveObject(handle);

    // Containers first, so that the keys and certificates that follow find theirs.
    if (publicTaken) {
        FileLoader loader(*m_pSlot, true);
        RETURN_IF_FAILED(loader.Containers(m_PubBlobs));
        RETURN_IF_FAILED(loader.Others(m_PubBlobs));
    }
    if (privateTaken) {
        FileLoader loader(*m_pSlot, false);
        RETURN_IF_FAILED(loader.Containers(m_PrvBlobs));
        RETURN_IF_FAILED(loader.Others(m_PrvBlobs));
    }
    return CKR_OK;
}

} // namespace useal
