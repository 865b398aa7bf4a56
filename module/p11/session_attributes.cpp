// Reading and changing the attributes of an object of the session's slot. The object model holds the rules of each
// attribute; the session adds the login, read-only and token rules and writes a changed token object back to the
// card.
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/object_base.h"
#include "p11/environment.h"
#include "p11/object_functions.h"
#include "p11/session.h"

namespace useal {

CK_RV CSession::GetAttributeValue(uint32_t objectHandle, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    const CP11ObjBase* object = FindVisibleObject(*slot, objectHandle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    return object->GetAttrVal(attributes, count);
}

CK_RV CSession::SetAttributeValue(uint32_t objectHandle, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* object = FindVisibleObject(*slot, objectHandle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    if (object->IsToken() && !IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    RETURN_IF_FAILED(object->SetAttributeValue(attributes, count));
    if (!object->IsToken())
        return CKR_OK;
    RETURN_IF_FAILED(slot->UpdateObject(object));
    CStoreBase* store = slot->GetStore();
    if (!store)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (const CK_RV flushed = store->FlushDirtyMemToToken(); flushed != CKR_OK) {
        TRACE_ERROR("SetAttributeValue_FlushDirtyMemToToken return 0x%08X", static_cast<uint32_t>(flushed));
        return flushed;
    }
    return CKR_OK;
}

} // namespace useal
