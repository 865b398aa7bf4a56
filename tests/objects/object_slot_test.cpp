// The slot interface must read the same whatever the platform headers did before or after it.
#include "objects/object_slot.h"

#include <windows.h>

#include "objects/object_base.h"

#include <gtest/gtest.h>

#ifdef GetObject
#error "the platform's GetObject macro would rename the slot's GetObject"
#endif

namespace useal::test {
namespace {

// Knows a single object, under handle 7. Were the platform's GetObject macro active here, the
// method below would be renamed and, overriding nothing, would not compile.
class OneObjectSlot final : public IObjectSlot {
public:
    explicit OneObjectSlot(CP11ObjBase* object) : m_object(object) {}
    CTokenBase* GetToken() override { return nullptr; }
    uint32_t GetLoginState() override { return LOGIN_GUEST; }
    const ObjectMap& GetObjects() override { return m_objects; }
    CP11ObjBase* GetObject(uint32_t handle) override { return handle == 7 ? m_object : nullptr; }
    CP11Obj_Container* GetContainer_ulObjID(uint32_t) override { return nullptr; }
    bool GetRSAKeyIndexByID(ByteView, uint8_t*) override { return false; }
    CK_RV GetFreeAsyKeyIndex(uint8_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }

private:
    // Borrowed, so the object must outlive the slot; the test declares it first.
    CP11ObjBase* m_object;
    ObjectMap m_objects;
};

TEST(ObjectSlot, GetObjectKeepsItsNameAfterThePlatformHeaders) {
    CP11ObjBase object(1);
    OneObjectSlot slot(&object);
    // Calling through the interface uses the name as object_slot.h declared it before the platform
    // headers came in, and reaches the override by virtual dispatch.
    IObjectSlot& asSeen = slot;
    EXPECT_EQ(asSeen.GetObject(7), &object);
    EXPECT_EQ(asSeen.GetObject(8), nullptr);
}

} // namespace
} // namespace useal::test
