// What every GM/T 0016 export shares: its frame (trace scope, catch-all, failure line), the way from a PKCS#11 result
// to a GM/T 0016 code, the handle encodings, the slot's device session, and the prologues that turn a device,
// application, container or session-key handle into a locked slot before the work runs:
//
//     ULONG SKF_GetDevInfo(DEVHANDLE device, DEVINFO* info) {
//         return SkfExport("SKF_GetDevInfo", [&] { return _SKF_GetDevInfo(device, info); });
//     }
//     ...
//     return OnDevice(device, [&](DeviceCall& call) { return call.slot.GetToken()->...; });
//
// The work runs under the slot lock, taken and released by the prologue; it never sees a CK_RV escape, since every
// prologue answers a GM/T 0016 code and the work is expected to map what it gets through SarFrom.
#pragma once

#include "foundation/cryptoki.h"
#include "foundation/out_buffer.h"
#include "foundation/p11_names.h"
#include "foundation/trace.h"
#include "p11/environment.h"
#include "p11/session.h"
#include "slots/slot.h"

#include <useal_skf.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace useal {

// ---- The export frames ----

void TraceSkfException(const char* name);
void TraceSkfFailure(const char* name, ULONG result);

// An exception that leaves the work becomes SAR_UNKNOWNERR in every kind of frame: no exception may reach a caller
// that was written in C. An access violation is no exception here, which is why the inner functions check their
// pointers first.
template <class Call>
ULONG SkfCatching(const char* name, Call& call) {
    try {
        return call();
    } catch (...) {
        TraceSkfException(name);
        return SAR_UNKNOWNERR;
    }
}

// Trace scope, catch-all and a failure line for every result but SAR_OK.
template <class Call>
ULONG SkfExport(const char* name, Call call) {
    TRACE_SCOPE(name);
    const ULONG result = SkfCatching(name, call);
    TraceSkfFailure(name, result);
    return result;
}

// The same frame; the name says that the export only writes the failure line, and catches no more than every export
// must.
template <class Call>
ULONG SkfExportFailureLogged(const char* name, Call call) {
    return SkfExport(name, call);
}

// Trace scope only: a failure is the caller's to report.
template <class Call>
ULONG SkfExportScoped(const char* name, Call call) {
    TRACE_SCOPE(name);
    return SkfCatching(name, call);
}

// ---- Results of the lower layers ----

struct CkrToSar {
    CK_RV from;
    ULONG to;
};

// What a PIN change or unblock answers that the caller must tell apart.
inline constexpr CkrToSar kPinChangeResults[] = {
    {CKR_PIN_INCORRECT, SAR_PIN_INCORRECT},
    {CKR_PIN_INVALID, SAR_PIN_INVALID},
    {CKR_PIN_LOCKED, SAR_PIN_LOCKED},
};
// The slot-event wait, once waits have been cancelled.
inline constexpr CkrToSar kEventWaitResults[] = {
    {CKR_CRYPTOKI_NOT_INITIALIZED, SAR_NOTINITIALIZEERR},
};

constexpr bool IsSarCode(CK_RV value) {
    return (value & 0xFFFFFF00u) == 0x0A000000u;
}

// CKR_OK is SAR_OK; a GM/T 0016 code that a lower layer answered passes unchanged; a value of `particular` becomes
// its code; every other CK_RV is SAR_FAIL.
constexpr ULONG SarFrom(CK_RV value, std::span<const CkrToSar> particular = {}) {
    if (value == CKR_OK)
        return SAR_OK;
    if (IsSarCode(value))
        return static_cast<ULONG>(value);
    for (const CkrToSar& row : particular)
        if (row.from == value)
            return row.to;
    return SAR_FAIL;
}

// ---- Handles ----

// A container or session-key handle: the slot id in bits 16 to 23 over the object handle, whose bits 16 to 23 are
// clear (the slot hands out no other).
inline constexpr uint32_t kHandleSlotShift = 16;
inline constexpr uint32_t kHandleSlotBits = 0x00FF0000;

struct ObjectHandleParts {
    uint32_t slotId;
    uint32_t object; // 0, which names no object, for a value wider than 32 bits
};

// Null when the two do not fit the encoding.
constexpr HANDLE EncodeObjectHandle(uint32_t slotId, uint32_t object) {
    if (slotId > (kHandleSlotBits >> kHandleSlotShift) || (object & kHandleSlotBits) != 0 || object == 0)
        return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((slotId << kHandleSlotShift) | object));
}

inline ObjectHandleParts SplitObjectHandle(HANDLE handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    const auto low = static_cast<uint32_t>(value);
    const uint32_t object = value > UINT32_MAX ? 0 : low & ~kHandleSlotBits;
    return {(low & kHandleSlotBits) >> kHandleSlotShift, object};
}

// An application handle is the 32-bit handle of a session of the environment.
inline HAPPLICATION ApplicationHandleOf(uint32_t session) {
    return reinterpret_cast<HAPPLICATION>(static_cast<uintptr_t>(session));
}
// Empty for a value that no session handle can be.
std::optional<uint32_t> SessionHandleOf(HAPPLICATION application);

// A device handle is the address of its slot; only one that is the address of a slot of the environment is used.
inline DEVHANDLE DeviceHandleOf(CSlot& slot) {
    return &slot;
}
CSlot* FindDevice(const KSCSP11Env& env, DEVHANDLE device);

// ---- The device session ----

// The slot's device session while it is open; null once a PKCS#11 caller or a token initialisation closed it.
CP11Session* DeviceSession(const KSCSP11Env& env, const CSlot& slot);
// Opens a device session for the slot unless it has one that is open; false when none could be opened.
bool EnsureDeviceSession(KSCSP11Env& env, CSlot& slot);

// ---- The slot lock ----

// Runs the work holding the slot lock: SAR_UNKNOWNERR when it cannot be taken. While this process holds the device
// through SKF_LockDev, the work runs on the thread that holds the slot lock for it (see BeginDeviceLock). SKF code
// takes the slot lock only through here: CSlot::Lock itself would wait for SKF_UnlockDev.
ULONG UnderSlotLock(CSlot& slot, const std::function<ULONG()>& work);

// SKF_LockDev and SKF_UnlockDev. The card transaction of SKF_LockDev alone would let another process take the slot
// lock and then wait for the card inside it, so that this process's next call waited for that lock for ever. So the
// device lock holds the slot lock too, on a thread of its own that runs this process's SKF calls on the slot until
// the last SKF_UnlockDev; other processes wait for the slot lock holding nothing. Calls of the other interfaces of
// this process wait for SKF_UnlockDev like those of any other process.
// SAR_OK; SAR_UNKNOWNERR when the slot lock cannot be taken; SAR_DEVICE_REMOVED without a token driver; SAR_FAIL
// when the card transaction fails.
ULONG BeginDeviceLock(CSlot& slot);
// SAR_FAIL when this process does not hold the device, or the card transaction does not end.
ULONG EndDeviceLock(CSlot& slot);

// ---- Prologues ----

struct DeviceCall {
    KSCSP11Env& env;
    CSlot& slot;
};

// The device-handle prologue: a null handle is SAR_INVALIDPARAMERR, one that names no slot SAR_INVALIDHANDLEERR, a
// slot without its token SAR_DEVICE_REMOVED; under the slot lock, a slot without a token driver SAR_DEVICE_REMOVED.
// The function's own argument tests come first.
ULONG OnDevice(DEVHANDLE device, const std::function<ULONG(DeviceCall&)>& work);

struct ApplicationCall {
    KSCSP11Env& env;
    CSlot& slot;
    CP11Session& session;
    KSApplication& application;
    // What selecting the application's directory answered; the PIN, file and container functions go on whatever it
    // is, the others stop on a failure where they say so.
    uint32_t selected;
};

// The application-handle prologue: no session is SAR_OBJERR, no slot SAR_DEVICE_REMOVED, a slot lock that cannot be
// taken SAR_UNKNOWNERR, no application of the session's slot SAR_INVALIDHANDLEERR. The token driver is the work's to
// test, since functions answer its absence differently.
ULONG OnApplication(HAPPLICATION application, const std::function<ULONG(ApplicationCall&)>& work);

enum class LoginNeed { kNone, kUser };

// The slot's container object of that handle; null for none or an object of another class.
CP11Obj_Container* ContainerOf(CSlot& slot, uint32_t handle);

struct ContainerCall {
    KSCSP11Env& env;
    CSlot& slot;
    CP11Obj_Container& container;
    KSApplication& application;
};

// The object-handle prologue for a container: a zero handle is SAR_INVALIDPARAMERR, no slot SAR_DEVICE_REMOVED, a
// lock that cannot be taken SAR_UNKNOWNERR, a missing user login (where needed) SAR_USER_NOT_LOGGED_IN, no container
// of that handle SAR_OBJERR, no application for it SAR_APPLICATION_NOT_EXISTS; a failed selection of the
// application answers as selection does.
ULONG OnContainer(HCONTAINER container, LoginNeed login, const std::function<ULONG(ContainerCall&)>& work);

struct SessionKeyCall {
    KSCSP11Env& env;
    CSlot& slot;
    CP11ObjBase& key;
};

// The same for a session key, whose absence, or an object that is no secret key, is SAR_INVALIDHANDLEERR.
ULONG OnSessionKey(HANDLE key, LoginNeed login, const std::function<ULONG(SessionKeyCall&)>& work);

// ---- Text and lists ----

// Names cross the interface in the system's ANSI code page.
std::string NarrowName(const std::wstring& name);
std::wstring WideName(const char* name);

// The caller's buffer of the size-query convention: no buffer asks for the length, a short one is told it.
using SkfOutBuffer = OutBuffer<SAR_BUFFER_TOO_SMALL>;

// A list of names, each followed by a zero byte, with one more at the end. A null list gets the size and SAR_OK, a
// size below the list's the size and SAR_BUFFER_TOO_SMALL; otherwise the list and its length.
ULONG PutNameList(const std::vector<std::string>& names, char* list, ULONG* size);

} // namespace useal
