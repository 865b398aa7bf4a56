#include "objects/wrap_template.h"

#include "objects/object_base.h"
#include "objects/stored_record.h"

#include <new>

namespace useal {

CK_RV CopyTemplateValue(const void* value, uint32_t length, Bytes& kept) {
    kept.clear();
    if (length == 0)
        return CKR_OK;
    if (!value || length % sizeof(CK_ATTRIBUTE) != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    try {
        for (const CK_ATTRIBUTE& entry :
             std::span(static_cast<const CK_ATTRIBUTE*>(value), length / sizeof(CK_ATTRIBUTE))) {
            if (IsTemplateAttr(entry.type) || (entry.ulValueLen != 0 && !entry.pValue))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            // A kept template must fit a stored record.
            if (entry.ulValueLen > kMaxStoredRecordSize ||
                kept.size() + sizeof(StoredAttrHeader) + entry.ulValueLen > kMaxStoredRecordSize)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            AppendStoredAttr(kept, entry.type, {static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen});
        }
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV PutTemplateValue(ByteView kept, CK_ATTRIBUTE& out) {
    std::vector<StoredAttr> entries;
    StoredAttrReader reader(kept);
    while (const auto entry = reader.Next())
        entries.push_back(*entry);
    if (reader.Damaged()) {
        out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_GENERAL_ERROR;
    }
    const auto size = static_cast<CK_ULONG>(entries.size() * sizeof(CK_ATTRIBUTE));
    if (!out.pValue) {
        out.ulValueLen = size;
        return CKR_OK;
    }
    if (out.ulValueLen < size) {
        out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV result = CKR_OK;
    auto* targets = static_cast<CK_ATTRIBUTE*>(out.pValue);
    for (size_t i = 0; i < entries.size(); ++i) {
        CK_ATTRIBUTE& target = targets[i];
        const ByteView value = entries[i].value;
        target.type = entries[i].type;
        if (!target.pValue) {
            target.ulValueLen = static_cast<CK_ULONG>(value.size());
        } else if (target.ulValueLen < value.size()) {
            target.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            std::ranges::copy(value, static_cast<uint8_t*>(target.pValue));
            target.ulValueLen = static_cast<CK_ULONG>(value.size());
        }
    }
    out.ulValueLen = size;
    return result;
}

CK_RV CheckWrapTemplate(const CP11ObjBase& holder, CK_ATTRIBUTE_TYPE which, const CP11ObjBase& key) {
    const CP11ObjAttr* kept = holder.GetAttr(which);
    if (!kept || kept->IsEmpty())
        return CKR_OK;
    StoredAttrReader entries(kept->Bytes());
    while (const auto entry = entries.Next()) {
        const CP11ObjAttr* attribute = key.GetAttr(entry->type);
        if (!attribute || !SameBytes(attribute->Bytes(), entry->value))
            return CKR_OBJECT_HANDLE_INVALID;
    }
    return entries.Damaged() ? CKR_GENERAL_ERROR : CKR_OK;
}

} // namespace useal
