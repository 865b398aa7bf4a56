// The SKF applications of a device: directories of the card, each with its own PINs and files, listed in the card's
// application list. An open application is a read-write PKCS#11 session on the slot.
#include "skf/skf_frame.h"

#include "foundation/branding.h"
#include "foundation/trace.h"
#include "p11/environment.h"
#include "slots/slot.h"
#include "slots/store_format.h"
#include "token/card_layout.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace useal {
namespace {

// The fields of a new application's token-information record that are no reading of the card: its object files are
// the store's usual ones, the ids of its key slots those of the card.
constexpr uint32_t kObjectFileSize = 15000;
constexpr uint8_t kAsymmetricKeyIndexes = 6;
constexpr uint8_t kHighestEccKeyIndex = 11;

bool NameFits(const char* name) {
    const size_t length = strnlen(name, kApplicationNameSize);
    return length >= 1 && length <= kApplicationNameSize - 1;
}

bool PinFits(const char* pin, uint32_t minimum, uint32_t maximum) {
    const size_t length = strnlen(pin, maximum + 1);
    return length >= minimum && length <= maximum;
}

// A copy of a list entry, since every rebuild of the list frees its elements.
struct ApplicationEntry {
    uint32_t id = 0;
    std::array<char, kApplicationNameSize> name{};
};

ApplicationEntry CopyOf(const KSApplication& application) {
    ApplicationEntry entry{.id = application.handle};
    std::memcpy(entry.name.data(), application.name, kApplicationNameSize);
    entry.name.back() = '\0';
    return entry;
}

// The token-information record of a new application: the card's identity, the module's PIN limits and the layout of
// an empty store.
uint32_t BuildTokenInfoRecord(CTokenBase& token, TokenInfoRecord& record) {
    record = {};
    std::array<uint8_t, kLabelSize> label{};
    if (token.GetLabel(label.data()) != CKR_OK)
        return SAR_FAIL;
    std::memcpy(record.label, label.data(), sizeof record.label);
    token.GetOEM_ID(record.deviceId);
    // The driver writes its model text without being told the room: give it plenty.
    std::array<uint8_t, 64> model{};
    model.fill(' ');
    token.GetTokenModel(model.data());
    std::memcpy(record.model, model.data(), sizeof record.model);
    uint8_t serial[8]{};
    if (token.GetSerialNumber(serial) != CKR_OK)
        return SAR_FAIL;
    char digits[2 * sizeof serial + 1];
    BinToHexA(digits, serial, sizeof serial);
    std::memcpy(record.serialNumber, digits, sizeof record.serialNumber);
    record.maxPinLen = branding::MaxUserPinLength();
    record.minPinLen = branding::MinUserPinLength();
    record.publicSize = kObjectFileSize;
    record.privateSize = kObjectFileSize;
    record.publicDirCount = kPublicDirEntries;
    record.privateDirCount = kPrivateDirEntries;
    record.maxRsaKeyIndex = kAsymmetricKeyIndexes;
    record.hardwareVersion[0] = 1;
    record.firmwareVersion[0] = 1;
    record.maxEccKeyIndex = kHighestEccKeyIndex;
    return SAR_OK;
}

// An application handle: a new read-write session on the slot.
uint32_t OpenApplicationSession(DeviceCall& call, HAPPLICATION* handle) {
    uint32_t session = 0;
    if (call.env.m_sessionMgr.OpenSession(call.slot.GetSlotID(), CKF_RW_SESSION | CKF_SERIAL_SESSION, &session) !=
        CKR_OK)
        return SAR_FAIL;
    TRACE("the happ is %0x", session);
    *handle = ApplicationHandleOf(session);
    return SAR_OK;
}

struct NewApplication {
    const char* name;
    const char* adminPin;
    uint8_t adminRetries;
    const char* userPin;
    uint8_t userRetries;
    uint32_t createFileRights;
};

uint32_t CreateApplication(DeviceCall& call, const NewApplication& wanted, HAPPLICATION* handle) {
    CSlot& slot = call.slot;
    CTokenBase& token = *slot.GetToken();
    // The card's own list: the name that the processes share stands for one application under id 1, whatever the
    // card holds, and would hide both the free places and the ids that are taken.
    slot.ReloadApplicationList();
    if (slot.Applications().Size() == 0)
        return SAR_FAIL;
    if (slot.GetApplication(wanted.name))
        return SAR_APPLICATION_EXISTS;
    const KSApplication* free = slot.GetApplication(nullptr);
    if (!free)
        return SAR_NO_ROOM;
    const uint32_t id = free->handle;

    if (token.UpdateAppList(static_cast<uint8_t>(id), wanted.name, 1) != CKR_OK ||
        token.guomi_CreateApplication(FID_APP_DF_BASE + id, wanted.name, wanted.adminPin, wanted.adminRetries,
                                      wanted.userPin, wanted.userRetries, wanted.createFileRights) != CKR_OK ||
        token.CreateFileDirectory(kAppFileEntries, wanted.createFileRights) != CKR_OK)
        return SAR_FAIL;

    TokenInfoRecord record{};
    if (const uint32_t built = BuildTokenInfoRecord(token, record); built != SAR_OK)
        return built;
    CStoreBase* store = slot.GetStore();
    if (token.WriteTokenInfoRecord(reinterpret_cast<const uint8_t*>(&record)) != CKR_OK || !store ||
        store->ReInitToken(record) != CKR_OK)
        return SAR_FAIL;

    slot.ReloadApplicationList();
    const KSApplication* created = slot.GetApplication(wanted.name);
    if (!created)
        return SAR_APPLICATION_EXISTS;
    if (const uint32_t selected = slot.SelectApplication(created); selected != 0)
        return selected;
    return OpenApplicationSession(call, handle);
}

// The name that the processes share stands for one application, the last that some process listed: another one of
// the card is looked for in the card's own list. That list is read only then, since reading it leaves the
// application, and with it the card's login.
uint32_t OpenApplication(DeviceCall& call, const char* name, HAPPLICATION* handle) {
    CSlot& slot = call.slot;
    slot.GetApplicationList();
    const KSApplication* application = slot.GetApplication(name);
    if (!application && slot.ReloadApplicationList() != 0)
        application = slot.GetApplication(name);
    if (!application)
        return SAR_APPLICATION_NOT_EXISTS;
    if (const uint32_t selected = slot.SelectApplication(application); selected != 0)
        return selected;
    return OpenApplicationSession(call, handle);
}

uint32_t EnumApplication(CSlot& slot, char* list, ULONG* size) {
    slot.GetApplicationList();
    std::vector<std::string> names;
    const auto& applications = slot.Applications();
    for (const KSApplication* a = applications.First(); a; a = applications.Next(a))
        if (a->handle != 0)
            names.emplace_back(a->name, strnlen(a->name, kApplicationNameSize - 1));
    return PutNameList(names, list, size);
}

uint32_t DeleteApplication(CSlot& slot, const char* name) {
    // The card's own list, as for a creation: under the shared name every application would be id 1, and the
    // directory deleted could be another application's.
    slot.ReloadApplicationList();
    const KSApplication* application = slot.GetApplication(name);
    if (!application)
        return SAR_APPLICATION_NOT_EXISTS;
    const ApplicationEntry entry = CopyOf(*application);

    std::vector<uint32_t> handles;
    for (const auto& [objectHandle, object] : slot.GetObjects())
        handles.push_back(objectHandle);
    for (const uint32_t objectHandle : handles)
        slot.RemoveObject(objectHandle);

    CTokenBase& token = *slot.GetToken();
    if (token.cmdDeleteFile(FILE_KIND_DF, static_cast<uint16_t>(FID_APP_DF_BASE + entry.id)) != CKR_OK ||
        token.UpdateAppList(static_cast<uint8_t>(entry.id), entry.name.data(), 0) != CKR_OK)
        return SAR_FAIL;
    slot.ReloadApplicationList();
    return SAR_OK;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                   LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication) {
    return SkfExportScoped("SKF_CreateApplication", [&]() -> ULONG {
        // The retry counts must fit the card's counter before anything is written: a refusal half-way would leave
        // a listed application without its directory.
        if (!hDev || !szAppName || !szAdminPin || !szUserPin || !phApplication || !NameFits(szAppName) ||
            !PinFits(szAdminPin, branding::MinSoPinLength(), branding::MaxSoPinLength()) ||
            !PinFits(szUserPin, branding::MinUserPinLength(), branding::MaxUserPinLength()) ||
            dwAdminPinRetryCount > kMaxRetries || dwUserPinRetryCount > kMaxRetries)
            return SAR_INVALIDPARAMERR;
        const NewApplication wanted{szAppName,
                                    szAdminPin,
                                    static_cast<uint8_t>(dwAdminPinRetryCount),
                                    szUserPin,
                                    static_cast<uint8_t>(dwUserPinRetryCount),
                                    dwCreateFileRights};
        return OnDevice(hDev, [&](DeviceCall& call) { return CreateApplication(call, wanted, phApplication); });
    });
}

ULONG WINAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return SkfExportScoped("SKF_OpenApplication", [&]() -> ULONG {
        if (!hDev || !szAppName || !phApplication)
            return SAR_INVALIDPARAMERR;
        return OnDevice(hDev, [&](DeviceCall& call) { return OpenApplication(call, szAppName, phApplication); });
    });
}

ULONG WINAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return SkfExportScoped("SKF_EnumApplication", [&]() -> ULONG {
        if (!hDev || !pulSize)
            return SAR_INVALIDPARAMERR;
        return OnDevice(hDev, [&](DeviceCall& call) { return EnumApplication(call.slot, szAppName, pulSize); });
    });
}

ULONG WINAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    return SkfExportScoped("SKF_CloseApplication", [&]() -> ULONG {
        if (!hApplication)
            return SAR_INVALIDPARAMERR;
        KSCSP11Env& env = *GetKSCSP11Env();
        const std::optional<uint32_t> session = SessionHandleOf(hApplication);
        const CP11Session* found = session ? env.m_sessionMgr.Find(*session) : nullptr;
        if (!found)
            return SAR_OBJERR;
        CSlot* slot = env.m_slotMgr.GetSlot(found->m_slotId);
        if (!slot)
            return SAR_DEVICE_REMOVED;
        // The handle is closed whatever the slot's list holds: one left open after a success would leak, and keep
        // the slot logged in when it was its last session.
        return UnderSlotLock(*slot, [&]() -> ULONG {
            env.m_sessionMgr.CloseSession(*session);
            return SAR_OK;
        });
    });
}

ULONG WINAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return SkfExportScoped("SKF_DeleteApplication", [&]() -> ULONG {
        if (!hDev || !szAppName)
            return SAR_INVALIDPARAMERR;
        return OnDevice(hDev, [&](DeviceCall& call) { return DeleteApplication(call.slot, szAppName); });
    });
}

} // extern "C"
