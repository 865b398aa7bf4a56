#include "objects/object_slot.h"

namespace useal {

namespace {
IObjectSlots* g_objectSlots = nullptr;
}

void SetObjectSlots(IObjectSlots* slots) {
    g_objectSlots = slots;
}

IObjectSlot* FindObjectSlot(uint32_t slotId) {
    return g_objectSlots ? g_objectSlots->GetSlot(slotId) : nullptr;
}

CP11ObjBase* FindSessionObject(uint32_t sessionHandle, uint32_t objectHandle) {
    return g_objectSlots ? g_objectSlots->GetSessionObject(sessionHandle, objectHandle) : nullptr;
}

} // namespace useal
