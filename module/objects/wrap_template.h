// CKA_WRAP_TEMPLATE and CKA_UNWRAP_TEMPLATE. A caller gives them as an array of CK_ATTRIBUTE whose pointers live only
// for the call, so an object keeps them as a copy of the entries' values, in the stored record's entry form: the
// restriction survives the call, the process and a reload, and no pointer is ever followed later.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

namespace useal {

class CP11ObjBase;

inline bool IsTemplateAttr(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE;
}

// A caller's CK_ATTRIBUTE array (`length` bytes) as the kept form. CKR_ATTRIBUTE_VALUE_INVALID for a length that is
// not a whole number of entries, an entry with a length but no value, or a nested template.
CK_RV CopyTemplateValue(const void* value, uint32_t length, Bytes& kept);

// C_GetAttributeValue of a kept template into the caller's CK_ATTRIBUTE array: a null array asks for its length;
// each entry is a size query, a copy or too small, as for a plain attribute.
CK_RV PutTemplateValue(ByteView kept, CK_ATTRIBUTE& out);

// Whether `key` has every attribute of `holder`'s kept template `which` with the same value: CKR_OK when the holder
// has no such template or an empty one, CKR_OBJECT_HANDLE_INVALID on a difference, CKR_GENERAL_ERROR for a
// damaged one.
CK_RV CheckWrapTemplate(const CP11ObjBase& holder, CK_ATTRIBUTE_TYPE which, const CP11ObjBase& key);

} // namespace useal
