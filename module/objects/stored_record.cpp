#include "objects/stored_record.h"

#include "foundation/byte_reader.h"
#include "objects/attribute.h"

namespace useal {

std::optional<StoredAttr> StoredAttrReader::Next() {
    if (m_rest.empty() || m_damaged)
        return std::nullopt;
    ByteReader reader(m_rest);
    const auto header = reader.Read<StoredAttrHeader>();
    const ByteView value = reader.Take(header.length);
    if (!reader.Ok()) {
        m_damaged = true;
        m_rest = {};
        return std::nullopt;
    }
    m_rest = reader.TakeRest();
    return StoredAttr{header.type, value};
}

bool FindAttrInTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
    if (!attributes || !out || count == 0)
        return false;
    for (const CK_ATTRIBUTE& attribute : std::span(attributes, count)) {
        if (attribute.type == type) {
            *out = attribute;
            return true;
        }
    }
    return false;
}

bool GetObjIdFromBlock(const uint8_t* record, uint32_t length, uint32_t* objectId) {
    if (!record || !objectId || length < sizeof(StoredRecordHeader))
        return false;
    *objectId = ByteReader({record, length}).Read<StoredRecordHeader>().objectId;
    return true;
}

namespace {

std::optional<StoredAttr> FindStored(ByteView record, CK_ATTRIBUTE_TYPE type) {
    if (record.size() < sizeof(StoredRecordHeader))
        return std::nullopt;
    StoredAttrReader entries(record.subspan(sizeof(StoredRecordHeader)));
    while (const auto entry = entries.Next()) {
        if (entry->type == type)
            return entry;
    }
    return std::nullopt;
}

} // namespace

bool FindAttrInBlock(const uint8_t* record, uint32_t length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
    if (!out)
        return false;
    *out = {};
    if (!record)
        return false;
    const auto entry = FindStored({record, length}, type);
    if (!entry)
        return false;
    out->type = entry->type;
    out->pValue = entry->value.empty() ? nullptr : const_cast<uint8_t*>(entry->value.data());
    out->ulValueLen = static_cast<CK_ULONG>(entry->value.size());
    return true;
}

std::optional<uint32_t> FindUlongInBlock(ByteView record, CK_ATTRIBUTE_TYPE type) {
    const auto entry = FindStored(record, type);
    return entry ? UlongValue(entry->value) : std::nullopt;
}

} // namespace useal
