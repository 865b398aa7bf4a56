// The object search of a session. It starts from the handles of the slot's objects at its start and looks each one
// up again in the slot's current objects as it goes: an object destroyed meanwhile, here or by another process, is
// skipped, and one created meanwhile is not found.
#include "foundation/result.h"
#include "objects/object_base.h"
#include "p11/environment.h"
#include "p11/session.h"

#include <new>

namespace useal {
namespace {

// The module's own bookkeeping objects, which only a template that names a class finds.
bool IsHiddenClass(const CP11ObjBase& object) {
    const auto objectClass = object.GetUlong(CKA_CLASS);
    return objectClass == CKO_CONTAINER || objectClass == CKO_MECHANISM;
}

} // namespace

CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    FindObjectsFinal();
    if (m_opFlags != 0)
        return CKR_OPERATION_ACTIVE;
    CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    // An empty template matches every object. A repeated type ends the template there: the entries before it stand.
    if (attributes && count != 0) {
        if (const CK_RV taken = m_findTemplate.ResetAttrs(attributes, count); taken == CKR_HOST_MEMORY)
            return taken;
    } else {
        m_findTemplate.ClearAttrs();
    }
    RETURN_IF_FAILED(slot->CheckUpdate());
    try {
        for (const auto& [handle, object] : slot->GetObjects())
            m_findMap.push_back(handle);
    } catch (const std::bad_alloc&) {
        m_findMap.clear();
        return CKR_HOST_MEMORY;
    }
    m_findCursor = 0;
    m_opFlags |= OP_FIND;
    return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum, CK_ULONG* count) {
    if (!(m_opFlags & OP_FIND))
        return CKR_OPERATION_NOT_INITIALIZED;
    // A caller that offers no room has no first element to clear.
    if (handles && maximum != 0)
        handles[0] = 0;
    if (count)
        *count = 0;
    if (maximum == 0)
        return CKR_OK;
    if (!handles || !count)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    RETURN_IF_FAILED(slot->CheckUpdate());
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;

    const bool userLoggedIn = slot->GetLoginState() == LOGIN_USER;
    const bool namesClass = m_findTemplate.GetAttr(CKA_CLASS) != nullptr;
    while (m_findCursor < m_findMap.size()) {
        const uint32_t handle = m_findMap[m_findCursor++];
        const CP11ObjBase* object = slot->GetObject(handle);
        if (!object || (object->IsPrivate() && !userLoggedIn) || !object->MatchTemplateObj(m_findTemplate) ||
            (!namesClass && IsHiddenClass(*object)))
            continue;
        handles[(*count)++] = handle;
        if (*count == maximum)
            break;
    }
    return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
    m_findMap.clear();
    m_findCursor = 0;
    m_opFlags &= ~OP_FIND;
    return CKR_OK;
}

} // namespace useal
