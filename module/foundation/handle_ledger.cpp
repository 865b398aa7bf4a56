#include "foundation/handle_ledger.h"

#include "foundation/ledger_bits.h"

#include <cstdint>

namespace useal {
namespace {

// Handle values are multiples of four, the lowest free one given first. A handle whose value lies beyond these (a
// process with more than a quarter of a million handles open) is not kept, and so never closed here.
constexpr size_t kHandleCount = size_t{1} << 18;
constexpr unsigned kValueShift = 2;

// Plain data, ready before any constructor: the runtime makes its first handles in the DLL's entry, before the DLL's
// static objects are made, and closes its last ones after those are gone.
SRWLOCK g_lock = SRWLOCK_INIT;
struct SystemFunctions {
    CreateEventAFunction createEventA;
    CreateSemaphoreAFunction createSemaphoreA;
    DuplicateHandleFunction duplicateHandle;
    CloseHandleFunction closeHandle;
};
SystemFunctions g_system = {};
// Made through the ledger and not yet closed.
constinit LedgerBits<kHandleCount> g_kept;
// Closed by the ledger at the unload: the DLL's own close of one of them, from a thread still on its way out, is
// answered without closing a handle that may be another's by now.
constinit LedgerBits<kHandleCount> g_closedAtUnload;

template <class Function>
Function Lookup(HMODULE kernel, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

// Under the lock.
bool ResolveSystem() {
    if (g_system.createEventA && g_system.createSemaphoreA && g_system.duplicateHandle && g_system.closeHandle)
        return true;
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return false;
    g_system = {
        .createEventA = Lookup<CreateEventAFunction>(kernel, "CreateEventA"),
        .createSemaphoreA = Lookup<CreateSemaphoreAFunction>(kernel, "CreateSemaphoreA"),
        .duplicateHandle = Lookup<DuplicateHandleFunction>(kernel, "DuplicateHandle"),
        .closeHandle = Lookup<CloseHandleFunction>(kernel, "CloseHandle"),
    };
    return g_system.createEventA && g_system.createSemaphoreA && g_system.duplicateHandle && g_system.closeHandle;
}

// The handle's place in the ledger, or kHandleCount for one that is not kept (null, a pseudo-handle, too high).
size_t IndexOf(HANDLE handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    const uintptr_t index = value >> kValueShift;
    return value != 0 && index < kHandleCount ? static_cast<size_t>(index) : kHandleCount;
}

void Keep(HANDLE handle) {
    const size_t index = IndexOf(handle);
    if (index == kHandleCount)
        return;
    g_kept.Put(index, true);
    g_closedAtUnload.Put(index, false);
}

void StrikeOff(HANDLE handle) {
    const size_t index = IndexOf(handle);
    if (index != kHandleCount)
        g_kept.Put(index, false);
}

bool IsThisProcess(HANDLE process) {
    return process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId();
}

} // namespace

// Each system call and the ledger's entry change under one lock: a handle closed by one thread and whose value is
// at once given to another is kept, never struck off after it was made.
HANDLE WINAPI LedgerCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) {
    const SrwExclusive lock(g_lock);
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const HANDLE event = g_system.createEventA(security, manualReset, initialState, name);
    Keep(event);
    return event;
}

HANDLE WINAPI LedgerCreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
                                     LPCSTR name) {
    const SrwExclusive lock(g_lock);
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const HANDLE semaphore = g_system.createSemaphoreA(security, initialCount, maximumCount, name);
    Keep(semaphore);
    return semaphore;
}

BOOL WINAPI LedgerDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                  DWORD access, BOOL inherit, DWORD options) {
    const SrwExclusive lock(g_lock);
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    const bool closesOwnSource = (options & DUPLICATE_CLOSE_SOURCE) && IsThisProcess(sourceProcess);
    const BOOL duplicated =
        g_system.duplicateHandle(sourceProcess, source, targetProcess, target, access, inherit, options);
    // The source is closed even when the duplicate could not be made.
    if (closesOwnSource)
        StrikeOff(source);
    if (duplicated && target && IsThisProcess(targetProcess))
        Keep(*target);
    return duplicated;
}

BOOL WINAPI LedgerCloseHandle(HANDLE handle) {
    const size_t index = IndexOf(handle);
    CloseHandleFunction close = nullptr;
    {
        const SrwExclusive lock(g_lock);
        if (!ResolveSystem()) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return FALSE;
        }
        close = g_system.closeHandle;
        if (index != kHandleCount && g_closedAtUnload.Has(index)) {
            g_closedAtUnload.Put(index, false);
            return TRUE;
        }
        // Struck off whatever the system answers: a handle that it would not close is left to leak rather than
        // closed at the unload under a value that may be another's by then.
        if (index != kHandleCount && g_kept.Has(index)) {
            g_kept.Put(index, false);
            return close(handle);
        }
    }
    // Not the ledger's, and while it is open its value can be given to no handle of the ledger: the lock is not
    // held for the system's close of the DLL's own files, mappings and threads.
    return close(handle);
}

bool StartHandleLedger() {
    const SrwExclusive lock(g_lock);
    return ResolveSystem();
}

void CloseHandlesLeftByTheDll() {
    const SrwExclusive lock(g_lock);
    if (!g_system.closeHandle)
        return;
    g_kept.TakeAll([](size_t index) {
        g_system.closeHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(index) << kValueShift));
        g_closedAtUnload.Put(index, true);
    });
}

} // namespace useal
