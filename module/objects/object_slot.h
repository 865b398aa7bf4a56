// What an object needs of the slot that holds it: the token, the login state, its sibling objects, a container and a
// free key index. The slot layer serves this interface; objects never reach above it.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <cstdint>
#include <map>

// The platform headers define GetObject as a macro for their GDI call, which would rename the slot's GetObject below
// in every file that includes them before or after this one. Taking them in here first, once, and dropping the macro
// keeps the name the same whatever the include order; GDI's call stays reachable as GetObjectW.
#include <windows.h>
#undef GetObject

namespace useal {

class CP11ObjBase;
class CP11Obj_Container;
class CTokenBase;

// Ordered by handle: the order in which a slot's objects are searched.
using ObjectMap = std::map<uint32_t, CP11ObjBase*>;

// The login state of a slot, per process.
inline constexpr uint32_t LOGIN_GUEST = 10;
inline constexpr uint32_t LOGIN_SO = 13;
inline constexpr uint32_t LOGIN_USER = 15;

// Where the store keeps an object's block in its object file.
struct CBuddyPath {
    uint32_t offset = 0;
    uint32_t size = 0;
};

// One slot as its objects see it. Every call is made with the slot lock held.
class IObjectSlot {
public:
    // Null when the slot has no token, the token is not recognised or it has no driver.
    virtual CTokenBase* GetToken() = 0;
    virtual uint32_t GetLoginState() = 0;
    // The slot's own objects; what the map points to stays alive until the call ends.
    virtual const ObjectMap& GetObjects() = 0;
    virtual CP11ObjBase* GetObject(uint32_t handle) = 0;
    // The container whose handle table lists the object, or null.
    virtual CP11Obj_Container* GetContainer_ulObjID(uint32_t objectId) = 0;
    // The key index of the token RSA key object whose CKA_MODULUS is `modulus`; false when there is none.
    virtual bool GetRSAKeyIndexByID(ByteView modulus, uint8_t* keyIndex) = 0;
    virtual CK_RV GetFreeAsyKeyIndex(uint8_t* keyIndex) = 0;

protected:
    ~IObjectSlot() = default;
};

// The slots of the calling thread's terminal session, as the layer above serves them.
class IObjectSlots {
public:
    // Null when there is no such slot.
    virtual IObjectSlot* GetSlot(uint32_t slotId) = 0;
    // The object of `objectHandle` in the slot of the PKCS#11 session `sessionHandle`; null when either is missing.
    virtual CP11ObjBase* GetSessionObject(uint32_t sessionHandle, uint32_t objectHandle) = 0;

protected:
    ~IObjectSlots() = default;
};

// Installed once by the layer that owns the slots (and by tests); null removes it. Not thread-safe: set it before
// any object is used and clear it after the last.
void SetObjectSlots(IObjectSlots* slots);

// The slot of an object's slot id; null when no slots are installed or the slot is gone.
IObjectSlot* FindObjectSlot(uint32_t slotId);
CP11ObjBase* FindSessionObject(uint32_t sessionHandle, uint32_t objectHandle);

} // namespace useal
