// The container key resolution that every key call of the interface runs before it touches a key.
#include "skf/skf_container_keys.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/key_object.h"
#include "slots/slot.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace useal {
namespace {

// The slot refuses container names of 260 characters or more, so a longer stored name is a damaged record.
constexpr size_t kContainerNameBuffer = 260;

ULONG TestLogin(CSlot& slot, const ContainerSteps& steps) {
    if (steps.login == LoginNeed::kUser && slot.GetLoginState() != LOGIN_USER)
        return SAR_USER_NOT_LOGGED_IN;
    return SAR_OK;
}

ULONG ResolveLocked(KSCSP11Env& env, CSlot& slot, uint32_t handle, const ContainerSteps& steps,
                    const std::function<ULONG(ContainerKeys&)>& work) {
    if (!steps.loginAfterSession)
        RETURN_IF_FAILED(TestLogin(slot, steps));
    if (!steps.loginAfterSession)
        slot.CheckUpdate();

    CP11Obj_Container* object = handle ? ContainerOf(slot, handle) : nullptr;
    if (!object)
        return SAR_OBJERR;

    KSApplication* application = nullptr;
    if (steps.application != ApplicationStep::kNone) {
        application = slot.FindApplication(slot.GetObjAppHandle(object));
        if (!application)
            return SAR_APPLICATION_NOT_EXISTS;
        if (steps.application == ApplicationStep::kSelect) {
            RETURN_IF_FAILED(slot.SelectApplication(application));
        } else if (steps.application == ApplicationStep::kSelectIgnoringResult) {
            slot.SelectApplication(application);
        }
    }
    if (steps.afterSelection) {
        RETURN_IF_FAILED(steps.afterSelection(slot));
        // A login refreshes the slot, which may replace its objects.
        object = ContainerOf(slot, handle);
        if (!object)
            return SAR_OBJERR;
    }

    CP11Session* session = nullptr;
    if (steps.deviceSession) {
        session = DeviceSession(env, slot);
        if (!session)
            return SAR_INVALIDHANDLEERR;
    }

    if (steps.loginAfterSession) {
        RETURN_IF_FAILED(TestLogin(slot, steps));
        slot.CheckUpdate();
        // A refresh may replace the slot's objects.
        object = ContainerOf(slot, handle);
        if (!object)
            return SAR_OBJERR;
    }

    std::optional<std::string> name = StoredNameOf(*object);
    if (!name)
        return SAR_OBJERR;
    CP11Obj_Container* byName = slot.GetContainer_strName(WideName(name->c_str()));
    if (!byName) {
        TRACE_ERROR("not find Con");
        return steps.containerNotFound;
    }
    ContainerKeys call{env, slot, *byName, application, session, std::move(*name)};
    return work(call);
}

} // namespace

std::optional<std::string> StoredNameOf(const CP11Obj_Container& container) {
    const CP11ObjAttr* name = container.GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return std::nullopt;
    const std::string_view text = BytesText(name->Bytes());
    const std::string_view stored = text.substr(0, text.find('\0'));
    if (stored.size() >= kContainerNameBuffer)
        return std::nullopt;
    return std::string(stored);
}

ULONG OnContainerKeys(HCONTAINER container, const ContainerSteps& steps,
                      const std::function<ULONG(ContainerKeys&)>& work) {
    if (!container)
        return SAR_INVALIDPARAMERR;
    KSCSP11Env& env = *GetKSCSP11Env();
    const ObjectHandleParts parts = SplitObjectHandle(container);
    CSlot* slot = env.m_slotMgr.GetSlot(parts.slotId);
    if (!slot)
        return SAR_DEVICE_REMOVED;
    return UnderSlotLock(*slot, [&] { return ResolveLocked(env, *slot, parts.object, steps, work); });
}

std::optional<uint8_t> TokenKeyIndexOf(const CP11ObjBase& key) {
    const CP11ObjAttr* index = key.GetAttr(CKA_REAL_KEY_INDEX);
    if (!index || index->Length() != 1 || index->Bytes()[0] == kNoKeyIndex)
        return std::nullopt;
    return index->Bytes()[0];
}

ULONG FindContainerKey(const ContainerKeys& call, const KeyNeeds& needs, ContainerKey& key) {
    const uint32_t handle = call.container.GetHandle(needs.index);
    if (handle == 0)
        return needs.noHandle;
    CP11ObjBase* object = call.slot.GetObject(handle);
    if (!object)
        return needs.noObject;
    const std::optional<uint32_t> type = object->GetUlong(CKA_KEY_TYPE);
    if (needs.keyType && type != *needs.keyType)
        return needs.wrongType;
    if (needs.usage != 0 && object->GetFlag(needs.usage) != true)
        return needs.wrongUsage;
    const std::optional<uint8_t> keyIndex = TokenKeyIndexOf(*object);
    if (!keyIndex)
        return needs.noKeyIndex;
    key = {object, *keyIndex, type.value_or(CKK_RSA)};
    return SAR_OK;
}

namespace {

// Destroys the pair that a failed completion leaves and gives the container's places back what they held before,
// or nothing where that is gone. The container is written back even where it ends up empty, so that it stays.
void TakeBackNewPair(const ContainerKeys& call, ContainerIndex publicIndex, ContainerIndex privateIndex,
                     uint32_t oldPublic, uint32_t oldPrivate) {
    const uint32_t madePublic = call.container.GetHandle(publicIndex);
    const uint32_t madePrivate = call.container.GetHandle(privateIndex);
    for (const uint32_t handle : {madePublic, madePrivate})
        if (handle != 0 && handle != oldPublic && handle != oldPrivate && call.slot.GetObject(handle) &&
            call.slot.DestroyObject(handle, call.session, false) != CKR_OK)
            TRACE_ERROR("Can not destroy the new key 0x%08X.", static_cast<unsigned>(handle));
    const auto still = [&](uint32_t handle) { return handle != 0 && call.slot.GetObject(handle) ? handle : 0; };
    if (call.container.SetHandle(publicIndex, still(oldPublic)) != CKR_OK ||
        call.container.SetHandle(privateIndex, still(oldPrivate)) != CKR_OK ||
        call.slot.UpdateObject(&call.container) != CKR_OK || !call.slot.GetStore() ||
        call.slot.GetStore()->FlushDirtyMemToToken() != CKR_OK)
        TRACE_ERROR("Can not give the container its old key pair back.");
}

} // namespace

ULONG ReplaceKeyPair(const ContainerKeys& call, ContainerIndex publicIndex, ContainerIndex privateIndex,
                     const std::function<CK_RV()>& generate, const std::function<ULONG()>& complete) {
    const uint32_t oldPublic = call.container.GetHandle(publicIndex);
    const uint32_t oldPrivate = call.container.GetHandle(privateIndex);
    std::vector<uint32_t> old;
    for (const uint32_t handle : {oldPublic, oldPrivate})
        if (handle != 0 && call.slot.GetObject(handle))
            old.push_back(handle);
    const auto dropOld = [&] {
        for (const uint32_t handle : old)
            if (call.slot.GetObject(handle) && call.slot.DestroyObject(handle, call.session, false) != CKR_OK)
                // The new pair is in place (or the old one stands where no new one could be made); a key that could
                // not be dropped only takes room.
                TRACE_ERROR("Can not destroy the old key 0x%08X.", static_cast<unsigned>(handle));
    };

    CK_RV made = generate();
    if (made == CKR_DEVICE_MEMORY && !old.empty()) {
        TRACE_WARN("No room for two key pairs, the old one goes first.");
        dropOld();
        made = generate();
        if (made != CKR_OK) {
            // The places name nothing now; left as they are, they would name whatever object gets a freed id next.
            bool changed = false;
            for (const ContainerIndex index : {publicIndex, privateIndex})
                if (const uint32_t handle = call.container.GetHandle(index);
                    handle != 0 && std::ranges::find(old, handle) != old.end() && !call.slot.GetObject(handle))
                    changed = call.container.SetHandle(index, 0) == CKR_OK || changed;
            if (changed && (call.slot.UpdateObject(&call.container) != CKR_OK || !call.slot.GetStore() ||
                            call.slot.GetStore()->FlushDirtyMemToToken() != CKR_OK))
                TRACE_ERROR("Can not clear the places of the dropped key pair.");
        }
        old.clear();
    }
    if (made != CKR_OK)
        return SAR_FAIL;
    if (complete) {
        if (const ULONG completed = complete(); completed != SAR_OK) {
            TakeBackNewPair(call, publicIndex, privateIndex, oldPublic, oldPrivate);
            return completed;
        }
    }
    dropOld();
    return SAR_OK;
}

std::string ContainerNameValue(const ContainerKeys& call) {
    std::string value = call.name;
    value.push_back('\0');
    return value;
}

} // namespace useal
