// The GM/T 0016 devices: a device is a slot whose reader holds a token, named by its reader. Listing, connecting,
// state and information, the label, the event wait, exclusive access, and InitKey, which personalises the only token
// present with the build's default PINs for installers.
#include "foundation/branding.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "p11/extension_functions.h"
#include "skf/skf_frame.h"
#include "slots/slot_event.h"
#include "slots/slot_event_notifier.h"
#include "token/token_records.h"

#include <build_settings.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace useal {
namespace {

// The slot-id list that the slot manager fills: more slots than readers a machine has.
constexpr size_t kMaxSlots = 1280;
constexpr uint32_t kMaxLabelLength = 32;
// The PC/SC reader-state bit of a present card.
constexpr DWORD kReaderPresent = 0x20;

constexpr ULONG kSymmetricCapabilities = 0x00000701;  // SM1, SSF33, SMS4
constexpr ULONG kAsymmetricCapabilities = 0x00030000; // RSA, SM2
constexpr ULONG kHashCapabilities = 0x00000007;       // SM3, SHA-1, SHA-256
constexpr uint32_t kSpaceInfoSize = 9;
constexpr size_t kSpaceTotalKiB = 3;
constexpr size_t kSpaceFreeKiB = 4;

// The token's device-authentication algorithm byte and the algorithm id it stands for; any other byte is SM1.
struct DevAuthAlgorithm {
    uint8_t cardByte;
    ULONG algorithm;
};
constexpr DevAuthAlgorithm kDevAuthAlgorithms[] = {
    {0x00, SGD_SMS4_ECB},
    {0x84, SGD_SMS4_ECB},
    {0x83, SGD_SSF33_ECB},
};

constexpr ULONG DevAuthAlgorithmOf(uint8_t cardByte) {
    for (const DevAuthAlgorithm& row : kDevAuthAlgorithms)
        if (row.cardByte == cardByte)
            return row.algorithm;
    return SGD_SM1_ECB;
}

// What InitKey lays down besides the PINs: the record of a ready token as the extension's initialisation takes it.
constexpr char kInitKeyTokenLabel[] = "uSeal Token";
constexpr uint8_t kDefaultPinRetries = 10;
constexpr uint8_t kAsymmetricKeyIndexes = 6;
constexpr uint32_t kPublicObjectFileSize = 16300;
constexpr uint32_t kPrivateObjectFileSize = 10200;
// The store compares no device-identification value.
constexpr uint8_t kNoDeviceIdCheck = 3;

template <size_t N>
void CopyText(CHAR (&field)[N], const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// The present devices' names, read once, so that counting and writing see the same list.
ULONG PresentDeviceNames(KSCSP11Env& env, std::vector<std::string>& names) {
    std::array<CK_SLOT_ID, kMaxSlots> ids{};
    CK_ULONG count = ids.size();
    if (env.m_slotMgr.GetSlotIdList(true, ids.data(), &count) != CKR_OK)
        return SAR_UNKNOWNERR;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CSlot* slot = env.m_slotMgr.GetSlot(static_cast<uint32_t>(ids[i]));
        if (!slot)
            return SAR_UNKNOWNERR;
        if (slot->IsTokenPresent())
            names.push_back(NarrowName(slot->GetSlotName()));
    }
    return SAR_OK;
}

// The DEVINFO fields that the token answers, in the order given; a failed query ends the fill.
ULONG FillFromToken(CTokenBase& token, DEVINFO& info) {
    uint8_t algorithm = 0;
    if (token.GetDevAuthAlgId(&algorithm) != CKR_OK)
        return SAR_DEVICE_REMOVED;
    info.DevAuthAlgId = DevAuthAlgorithmOf(algorithm);

    uint8_t version[2] = {};
    if (token.GetCosVer(version) != CKR_OK)
        return SAR_DEVICE_REMOVED;
    info.FirmwareVersion = {version[0], version[1]};

    uint8_t label[kMaxLabelLength] = {};
    if (token.GetLabel(label) != CKR_OK)
        return SAR_DEVICE_REMOVED;
    const auto labelEnd = std::find(std::begin(label), std::end(label), 0);
    std::copy(std::begin(label), labelEnd, info.Label);

    uint8_t serial[8] = {};
    if (token.GetSerialNumber(serial) != CKR_OK)
        return SAR_DEVICE_REMOVED;
    char hex[2 * sizeof serial + 1] = {};
    CGenUtil::BinToHex(hex, serial, sizeof serial);
    std::memcpy(info.SerialNumber, hex, 2 * sizeof serial);

    uint8_t space[kSpaceInfoSize] = {};
    if (token.GetSpaceInfo(space) != CKR_OK)
        return SAR_DEVICE_REMOVED;
    info.TotalSpace = static_cast<ULONG>(space[kSpaceTotalKiB]) * 1024;
    info.FreeSpace = static_cast<ULONG>(space[kSpaceFreeKiB]) * 1024;
    return SAR_OK;
}

} // namespace

ULONG _SKF_EnumDev(BOOL, LPSTR list, ULONG* size) {
    // Absent devices are never listed, whatever the caller asks.
    if (!size)
        return SAR_INVALIDPARAMERR;
    std::vector<std::string> names;
    RETURN_IF_FAILED(PresentDeviceNames(*GetKSCSP11Env(), names));
    return PutNameList(names, list, size);
}

ULONG _SKF_ConnectDev(LPSTR name, DEVHANDLE* device) {
    if (!name)
        return SAR_NAMELENERR;
    if (!device)
        return SAR_INVALIDPARAMERR;
    *device = nullptr;
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = env.m_slotMgr.GetSlotByName(WideName(name));
    if (!slot || !slot->IsTokenPresent())
        return SAR_DEVICE_REMOVED;
    // Also after a PKCS#11 caller or InitKey closed the one before. A failure shows in the functions that need it.
    if (!EnsureDeviceSession(env, *slot))
        TRACE_WARN("no device session for slot %u", slot->GetSlotID());
    *device = DeviceHandleOf(*slot);
    return SAR_OK;
}

ULONG _SKF_DisConnectDev(DEVHANDLE device) {
    // The device session stays: the slot keeps it for the life of the environment.
    return device ? SAR_OK : SAR_INVALIDPARAMERR;
}

ULONG _SKF_GetDevState(LPSTR name, ULONG* state) {
    if (!name || !state)
        return SAR_INVALIDPARAMERR;
    const std::wstring wanted = WideName(name);
    *state = DEV_ABSENT_STATE;
    // An empty name begins every reader's name; it names none of them.
    if (wanted.empty())
        return SAR_OK;
    for (const MonitorReaderState& reader : GetKSCSP11Env()->m_slotMgr.GetReaderStates())
        if (reader.reader.starts_with(wanted)) {
            *state = (reader.currentState & kReaderPresent) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
            break;
        }
    return SAR_OK;
}

ULONG _SKF_GetDevInfo(DEVHANDLE device, DEVINFO* info) {
    if (!info)
        return SAR_INVALIDPARAMERR;
    // A null device is a removed one here, not a bad argument; otherwise the device prologue.
    if (!device)
        return SAR_DEVICE_REMOVED;
    return OnDevice(device, [&](DeviceCall& call) -> ULONG {
        *info = {};
        CTokenBase* token = call.slot.GetToken();
        const std::string manufacturer = NarrowName(branding::TokenManufacturer());
        CopyText(info->Manufacturer, manufacturer);
        CopyText(info->Issuer, manufacturer);
        info->Version = {1, 0};
        info->HWVersion = {1, 0};
        info->AlgSymCap = kSymmetricCapabilities;
        info->AlgAsymCap = kAsymmetricCapabilities;
        info->AlgHashCap = kHashCapabilities;
        return FillFromToken(*token, *info);
    });
}

ULONG _SKF_SetLabel(DEVHANDLE device, LPSTR label) {
    if (!device || !label)
        return SAR_INVALIDPARAMERR;
    const size_t length = strnlen(label, kMaxLabelLength + 1);
    if (length == 0 || length > kMaxLabelLength)
        return SAR_NAMELENERR;
    // The device label only: the label of the PKCS#11 token information is a record of its own.
    return OnDevice(device, [&](DeviceCall& call) -> ULONG {
        return call.slot.GetToken()->SetLabel(label) == CKR_OK ? SAR_OK : SAR_FAIL;
    });
}

ULONG _SKF_WaitForDevEvent(LPSTR name, ULONG* nameLength, ULONG* event) {
    if (!name || !nameLength || !event)
        return SAR_INVALIDPARAMERR;
    uint32_t slotId = 0, kind = 0, param = 0;
    // Blocks holding no lock. The event leaves the queue here, whatever follows.
    const CK_RV waited = _E_WaitForSlotEvent(0, &slotId, &kind, &param, nullptr);
    if (waited != CKR_OK)
        return SarFrom(waited, kEventWaitResults);
    const CSlot* slot = GetKSCSP11Env()->m_slotMgr.GetSlot(slotId);
    if (!slot)
        return SAR_OK;
    *event = kind;
    const std::string device = NarrowName(slot->GetSlotName());
    if (*nameLength < device.size() + 1) {
        *nameLength = static_cast<ULONG>(device.size() + 1);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::copy(device.begin(), device.end(), name);
    name[device.size()] = '\0';
    *nameLength = static_cast<ULONG>(device.size() + 1);
    return SAR_OK;
}

ULONG _SKF_CancelWaitForDevEvent() {
    KSCSP11Env& env = *GetKSCSP11Env();
    {
        const LockP11EnvHolder hold(env.m_p11Env);
        if (!env.m_p11Env.IsInitialized())
            return SAR_NOTINITIALIZEERR;
    }
    // The mark stays for the life of the environment's initialisation: every wait returns at once from now on.
    env.m_slotMgr.CancelWaitForSlotEvent();
    return SAR_OK;
}

ULONG _SKF_LockDev(DEVHANDLE device) {
    if (!device)
        return SAR_INVALIDPARAMERR;
    CSlot* slot = FindDevice(*GetKSCSP11Env(), device);
    return slot ? BeginDeviceLock(*slot) : SAR_INVALIDHANDLEERR;
}

ULONG _SKF_UnlockDev(DEVHANDLE device) {
    if (!device)
        return SAR_INVALIDPARAMERR;
    CSlot* slot = FindDevice(*GetKSCSP11Env(), device);
    return slot ? EndDeviceLock(*slot) : SAR_INVALIDHANDLEERR;
}

// Personalises the only present token anew. Null texts take the defaults; a retry count of 0 takes 10.
ULONG _InitKey(LPSTR soPin, ULONG soRetries, LPSTR userPin, ULONG userRetries, LPSTR, LPSTR tokenLabel) {
    KSCSP11Env& env = *GetKSCSP11Env();
    // With two tokens, which one an installer meant is unknown: neither is touched.
    CK_ULONG present = 0;
    if (env.m_slotMgr.GetSlotIdList(true, nullptr, &present) == CKR_OK && present >= 2) {
        TRACE("775");
        return SAR_FAIL;
    }
    ULONG size = 0;
    if (_SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK || size <= 1)
        return SAR_FAIL;
    std::string list(size, '\0');
    if (_SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK)
        return SAR_FAIL;
    DEVHANDLE device = nullptr;
    if (_SKF_ConnectDev(list.data(), &device) != SAR_OK)
        return SAR_FAIL;
    CSlot& slot = *static_cast<CSlot*>(device);
    if (!slot.IsTokenPresent())
        return SAR_DEVICE_REMOVED;

    LowLevelInitParams params{};
    params.versionMajor = 1;
    params.versionMinor = 1;
    params.label = tokenLabel ? tokenLabel : kInitKeyTokenLabel;
    params.soPin = soPin ? soPin : settings::kDefaultSoPin;
    params.userPin = userPin ? userPin : settings::kDefaultUserPin;
    // The record holds a byte: a count beyond it is the largest the card can keep.
    params.soPinRetries = soRetries == 0 ? kDefaultPinRetries : static_cast<uint8_t>(std::min<ULONG>(soRetries, 255));
    params.userPinRetries =
        userRetries == 0 ? kDefaultPinRetries : static_cast<uint8_t>(std::min<ULONG>(userRetries, 255));
    params.rsaKeyIndexCount = kAsymmetricKeyIndexes;
    params.publicSize = kPublicObjectFileSize;
    params.privateSize = kPrivateObjectFileSize;
    params.devIdCheckMode = kNoDeviceIdCheck;
    // The PKI application always takes the token driver's label, so the record carries none.

    return UnderSlotLock(slot, [&]() -> ULONG {
        CK_RV result = CKR_GENERAL_ERROR;
        {
            // The other processes drop their image of the store while it is laid down anew, and reload it after.
            const CSlotEventNotifier announce(slot.GetSlotID(), KS_EVENT_TOKEN_LOWINIT_BEGIN, 0, &result,
                                              KS_EVENT_TOKEN_LOWINIT_END, 0, KS_EVENT_TOKEN_LOWINIT_FAILED, 0);
            result = slot.LowLevelPKIInitToken(&params);
        }
        if (result != CKR_OK) {
            TRACE("848");
            return SAR_NOTINITIALIZEERR;
        }
        return SAR_OK;
    });
}

} // namespace useal

using namespace useal;

ULONG WINAPI SKF_EnumDev(BOOL present, LPSTR list, ULONG* size) {
    return SkfExport("SKF_EnumDev", [&] { return _SKF_EnumDev(present, list, size); });
}

ULONG WINAPI SKF_ConnectDev(LPSTR name, DEVHANDLE* device) {
    return SkfExport("SKF_ConnectDev", [&] { return _SKF_ConnectDev(name, device); });
}

ULONG WINAPI SKF_DisConnectDev(DEVHANDLE device) {
    return SkfExportFailureLogged("SKF_DisConnectDev", [&] { return _SKF_DisConnectDev(device); });
}

ULONG WINAPI SKF_GetDevState(LPSTR name, ULONG* state) {
    return SkfExport("SKF_GetDevState", [&] { return _SKF_GetDevState(name, state); });
}

ULONG WINAPI SKF_GetDevInfo(DEVHANDLE device, DEVINFO* info) {
    return SkfExport("SKF_GetDevInfo", [&] { return _SKF_GetDevInfo(device, info); });
}

ULONG WINAPI SKF_SetLabel(DEVHANDLE device, LPSTR label) {
    return SkfExport("SKF_SetLabel", [&] { return _SKF_SetLabel(device, label); });
}

ULONG WINAPI SKF_WaitForDevEvent(LPSTR name, ULONG* nameLength, ULONG* event) {
    return SkfExport("SKF_WaitForDevEvent", [&] { return _SKF_WaitForDevEvent(name, nameLength, event); });
}

ULONG WINAPI SKF_CancelWaitForDevEvent() {
    return SkfExportScoped("SKF_CancelWaitForDevEvent", [] { return _SKF_CancelWaitForDevEvent(); });
}

ULONG WINAPI SKF_LockDev(DEVHANDLE device, ULONG) {
    // The wait for the card has no time-out: the call returns once the card is this process's.
    return SkfExport("SKF_LockDev", [&] { return _SKF_LockDev(device); });
}

ULONG WINAPI SKF_UnlockDev(DEVHANDLE device) {
    return SkfExport("SKF_UnlockDev", [&] { return _SKF_UnlockDev(device); });
}

ULONG WINAPI SKF_Transmit(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*) {
    // The module offers no raw command exchange with the card.
    return SkfExportScoped("SKF_Transmit", [] { return SAR_NOTSUPPORTYETERR; });
}

BOOL WINAPI InitKey(LPSTR userPin, ULONG userRetries, LPSTR soPin, ULONG soRetries) {
    // No trace scope of its own; the catch-all all the same, as for every export.
    ULONG result = SAR_UNKNOWNERR;
    try {
        result = _InitKey(soPin, soRetries, userPin, userRetries, nullptr, nullptr);
    } catch (...) {
        TraceSkfException("InitKey");
    }
    return result == SAR_OK ? TRUE : FALSE;
}
