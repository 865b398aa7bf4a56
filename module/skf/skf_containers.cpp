// The named key containers of an SKF application: the container objects of the slot's store, the same that the
// PKCS#11 and provider interfaces see. A container handle carries the slot id over the container's object handle.
#include "skf/skf_frame.h"

#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace useal {
namespace {

constexpr size_t kMaxNameLength = 64; // characters

// The caller's name as wide text when it has 1 to 64 characters. No more than a name's longest narrow form is read
// before the length is known.
std::optional<std::wstring> ContainerName(const char* name) {
    constexpr size_t kLongestNarrow = kMaxNameLength * 2; // a double-byte code page's characters
    const size_t bytes = strnlen(name, kLongestNarrow + 1);
    if (bytes == 0 || bytes > kLongestNarrow)
        return std::nullopt;
    std::wstring wide = WideName(std::string(name, bytes).c_str());
    if (wide.empty() || wide.size() > kMaxNameLength)
        return std::nullopt;
    return wide;
}

unsigned HandleTrace(const void* handle) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

// The handle that names the container to the caller; SAR_FAIL when its object handle does not fit the encoding.
ULONG PutContainerHandle(const CSlot& slot, const CP11Obj_Container& container, HCONTAINER* handle) {
    *handle = EncodeObjectHandle(slot.GetSlotID(), container.GetObjID());
    return *handle ? SAR_OK : SAR_FAIL;
}

// The application prologue of the functions that look a container up by name; the slot's objects are brought up
// to date first unless `refresh` says the function does that itself.
ULONG OnApplicationContainers(HAPPLICATION application, bool refresh,
                              const std::function<ULONG(ApplicationCall&)>& work) {
    return OnApplication(application, [&](ApplicationCall& call) -> ULONG {
        // A refresh that failed (the token went during it) leaves the slot without its containers: a list of them
        // would leave out what the card holds, and a creation would not find the container that it should open.
        if (refresh)
            if (const CK_RV refreshed = call.slot.CheckUpdate(); refreshed != CKR_OK)
                return SarFrom(refreshed);
        return work(call);
    });
}

ULONG CreateContainer(ApplicationCall& call, const std::wstring& name, HCONTAINER* handle) {
    if (CP11Obj_Container* existing = call.slot.GetContainer_strName(name))
        return PutContainerHandle(call.slot, *existing, handle);
    if (call.slot.GetLoginState() != LOGIN_USER)
        return SAR_USER_NOT_LOGGED_IN;
    CP11Obj_Container* created = nullptr;
    if (call.slot.CreateContainer(name, &created) != CKR_OK || !created)
        return SAR_FAIL;
    // The application it belongs to, by which the key and certificate functions select the card's directory.
    const uint32_t applicationId = call.application.handle;
    if (call.slot.GetObjAppHandle(created) != applicationId &&
        (created->SetAttrValue(CKA_APP_HANDLE, &applicationId, sizeof applicationId) != CKR_OK ||
         call.slot.UpdateObject(created) != CKR_OK)) {
        TRACE_ERROR("Can not record the application of the new container.");
        // No container is left that would select another application.
        call.slot.DestroyContainer(name);
        return SAR_FAIL;
    }
    return PutContainerHandle(call.slot, *created, handle);
}

std::vector<std::string> ContainerNames(CSlot& slot) {
    std::vector<std::string> names;
    // The slot's list is ordered by the wide names.
    for (const auto& [name, container] : slot.GetContainerList())
        names.push_back(NarrowName(name));
    return names;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return SkfExport("SKF_CreateContainer", [&]() -> ULONG {
        if (!hApplication || !szContainerName || !phContainer)
            return SAR_INVALIDPARAMERR;
        const std::optional<std::wstring> name = ContainerName(szContainerName);
        if (!name)
            return SAR_NAMELENERR;
        TRACE("pszContainer is %s", szContainerName);
        return OnApplicationContainers(
            hApplication, true, [&](ApplicationCall& call) { return CreateContainer(call, *name, phContainer); });
    });
}

ULONG WINAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return SkfExport("SKF_OpenContainer", [&]() -> ULONG {
        if (!hApplication || !szContainerName || !phContainer)
            return SAR_INVALIDPARAMERR;
        const std::optional<std::wstring> name = ContainerName(szContainerName);
        if (!name)
            return SAR_NAMELENERR;
        TRACE("the happ is %0x", HandleTrace(hApplication));
        TRACE("the szCon is %s", szContainerName);
        *phContainer = nullptr;
        return OnApplicationContainers(hApplication, true, [&](ApplicationCall& call) -> ULONG {
            CP11Obj_Container* found = call.slot.GetContainer_strName(*name);
            return found ? PutContainerHandle(call.slot, *found, phContainer) : SAR_FAIL;
        });
    });
}

ULONG WINAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return SkfExport("SKF_DeleteContainer", [&]() -> ULONG {
        if (!hApplication || !szContainerName)
            return SAR_INVALIDPARAMERR;
        const std::optional<std::wstring> name = ContainerName(szContainerName);
        if (!name)
            return SAR_NAMELENERR;
        TRACE("the szCon is %s", szContainerName);
        return OnApplicationContainers(hApplication, false, [&](ApplicationCall& call) -> ULONG {
            if (call.slot.GetLoginState() != LOGIN_USER)
                return SAR_USER_NOT_LOGGED_IN;
            call.slot.CheckUpdate();
            CP11Obj_Container* found = call.slot.GetContainer_strName(*name);
            if (!found)
                return SAR_OBJERR;
            return call.slot.DestroyContainer(*name) == CKR_OK ? SAR_OK : SAR_FAIL;
        });
    });
}

ULONG WINAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return SkfExport("SKF_EnumContainer", [&]() -> ULONG {
        if (!hApplication || !pulSize)
            return SAR_INVALIDPARAMERR;
        return OnApplicationContainers(hApplication, true, [&](ApplicationCall& call) {
            // Counted in the bytes that are written, and never written past the caller's size.
            return PutNameList(ContainerNames(call.slot), szContainerName, pulSize);
        });
    });
}

ULONG WINAPI SKF_CloseContainer(HCONTAINER hContainer) {
    return SkfExportScoped("SKF_CloseContainer", [&]() -> ULONG {
        // A container handle holds nothing that closing could release.
        return hContainer ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG WINAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return SkfExportScoped("SKF_GetContainerType", [&]() -> ULONG {
        if (!hContainer || !pulContainerType)
            return SAR_INVALIDPARAMERR;
        return OnContainer(hContainer, LoginNeed::kNone, [&](ContainerCall& call) -> ULONG {
            uint32_t keyType = 0;
            if (const CK_RV rv = call.slot.GetContainerKeyType(&call.container, &keyType); rv != CKR_OK)
                return SarFrom(rv);
            *pulContainerType = keyType == CKK_RSA ? 1 : keyType == CKK_EC ? 2 : 0;
            return SAR_OK;
        });
    });
}

} // extern "C"
