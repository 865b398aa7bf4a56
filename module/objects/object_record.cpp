// The object's side of its stored record: writing it, and reading it back into the object.
#include "foundation/byte_reader.h"
#include "foundation/result.h"
#include "objects/object_base.h"
#include "objects/stored_record.h"

#include <new>

namespace useal {

bool CP11ObjBase::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    return type == CKA_CLASS || type > CKA_PRIVATE;
}

bool CP11ObjBase::Serialize(const uint8_t** record, uint32_t* length) {
    if (!record || !length || !m_token || m_attrs.size() >= kMaxStoredAttrCount)
        return false;
    // Empty values count too: the limit is the one the store's blocks were sized by.
    size_t size = sizeof(StoredRecordHeader);
    for (const auto& [type, attribute] : m_attrs) {
        if (IsStoredAttr(type))
            size += sizeof(StoredAttrHeader) + attribute->Length();
    }
    if (size > kMaxStoredRecordSize)
        return false;
    try {
        m_record.clear();
        m_record.reserve(size);
        const StoredRecordHeader header{static_cast<uint16_t>(m_objId)};
        Append(m_record, RecordBytes(header));
        for (const auto& [type, attribute] : m_attrs) {
            if (!attribute->IsEmpty() && IsStoredAttr(type))
                AppendStoredAttr(m_record, type, attribute->Bytes());
        }
    } catch (const std::bad_alloc&) {
        m_record.clear();
        return false;
    }
    *record = m_record.data();
    *length = static_cast<uint32_t>(m_record.size());
    return true;
}

namespace {

// The record never holds CKA_TOKEN or CKA_PRIVATE (its file says them); a value of the wrong size for a class, key
// type or flag is damage, which ends the walk as a value running past the end does.
enum class EntryUse { Apply, Skip, Damaged };

EntryUse UseOfStoredEntry(const StoredAttr& entry) {
    if (entry.type == CKA_TOKEN || entry.type == CKA_PRIVATE)
        return EntryUse::Skip;
    CK_ATTRIBUTE asGiven{entry.type, const_cast<uint8_t*>(entry.value.data()),
                         static_cast<CK_ULONG>(entry.value.size())};
    return CP11ObjBase::CheckAttrSize(&asGiven) ? EntryUse::Apply : EntryUse::Damaged;
}

} // namespace

CK_RV CP11ObjBase::_ApplyStoredEntries(ByteView entryBytes, bool addUnknown) {
    StoredAttrReader entries(entryBytes);
    while (const auto entry = entries.Next()) {
        const EntryUse use = UseOfStoredEntry(*entry);
        if (use == EntryUse::Damaged)
            break;
        if (use == EntryUse::Skip)
            continue;
        if (const auto found = m_attrs.find(entry->type); found != m_attrs.end()) {
            RETURN_IF_FAILED(found->second->SetValue(entry->value.data(), static_cast<uint32_t>(entry->value.size())));
            continue;
        }
        // A stored value of an offered attribute becomes the object's, so that the next record still holds it.
        if (!addUnknown && !m_attrsExV220.contains(entry->type))
            return CKR_TEMPLATE_INCONSISTENT;
        RETURN_IF_FAILED(_Insert(m_attrs, entry->type, entry->value));
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::LoadUpdateObject(bool isPublic, const uint8_t* record, uint32_t length) {
    // A record too short for its id is damaged.
    if (!record || length < sizeof(StoredRecordHeader))
        return CKR_ARGUMENTS_BAD;
    const ByteView bytes{record, length};
    ByteReader reader(bytes);
    const uint32_t id = reader.Read<StoredRecordHeader>().objectId;
    CP11ObjAttr* token = GetAttr(CKA_TOKEN);
    if (!token)
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(token->SetByte(CK_TRUE));
    CP11ObjAttr* isPrivate = GetAttr(CKA_PRIVATE);
    if (!isPrivate)
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(isPrivate->SetByte(isPublic ? CK_FALSE : CK_TRUE));

    RETURN_IF_FAILED(_ApplyStoredEntries(reader.TakeRest(), true));
    RefreshFlags();
    return SetObjID(id);
}

CK_RV CP11ObjBase::UpdateFromRecords(const uint8_t* entryBytes, uint32_t length) {
    if (!entryBytes || length == 0)
        return CKR_ARGUMENTS_BAD;
    CP11ObjAttr* token = GetAttr(CKA_TOKEN);
    if (!token)
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(token->SetByte(CK_TRUE));
    if (!GetAttr(CKA_PRIVATE))
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(_ApplyStoredEntries({entryBytes, length}, false));
    RefreshFlags();
    return CKR_OK;
}

} // namespace useal
