#include "foundation/tls_ledger.h"

#include "foundation/ledger_bits.h"

#include <windows.h>

#include <utility>

namespace useal {
namespace {

// A process has 64 slots and 1024 more on demand; a slot beyond them is not kept, and so never freed here.
constexpr DWORD kSlotCount = 64 + 1024;

// Plain data, ready before any constructor: the runtime's thread callbacks take slots before the DLL's static
// objects are made, and free theirs after those are gone.
SRWLOCK g_lock = SRWLOCK_INIT;
TlsAllocFunction g_systemAlloc = nullptr;
TlsFreeFunction g_systemFree = nullptr;
constinit LedgerBits<kSlotCount> g_taken;
// A slot taken ahead for the DLL's next TlsAlloc, already in the ledger.
DWORD g_reserved = TLS_OUT_OF_INDEXES;

// The system's own functions, looked up once under the lock. The DLL's import of them is the ledger itself.
bool ResolveSystem() {
    if (g_systemAlloc && g_systemFree)
        return true;
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return false;
    g_systemAlloc = reinterpret_cast<TlsAllocFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, "TlsAlloc")));
    g_systemFree = reinterpret_cast<TlsFreeFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, "TlsFree")));
    return g_systemAlloc && g_systemFree;
}

} // namespace

// The system call and the ledger's entry change under one lock: a slot freed by one thread and at once taken again
// by another is marked taken, never lost from the ledger.
DWORD WINAPI LedgerTlsAlloc() {
    const SrwExclusive lock(g_lock);
    if (g_reserved != TLS_OUT_OF_INDEXES)
        return std::exchange(g_reserved, TLS_OUT_OF_INDEXES);
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return TLS_OUT_OF_INDEXES;
    }
    const DWORD slot = g_systemAlloc();
    if (slot != TLS_OUT_OF_INDEXES)
        g_taken.Put(slot, true);
    return slot;
}

BOOL WINAPI LedgerTlsFree(DWORD slot) {
    const SrwExclusive lock(g_lock);
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    const BOOL freed = g_systemFree(slot);
    if (freed)
        g_taken.Put(slot, false);
    return freed;
}

bool ReserveSlot() {
    const SrwExclusive lock(g_lock);
    if (g_reserved != TLS_OUT_OF_INDEXES)
        return true;
    if (!ResolveSystem())
        return false;
    g_reserved = g_systemAlloc();
    if (g_reserved == TLS_OUT_OF_INDEXES)
        return false;
    g_taken.Put(g_reserved, true);
    return true;
}

void FreeSlotsLeftByTheDll() {
    const SrwExclusive lock(g_lock);
    if (!g_systemFree)
        return;
    g_taken.TakeAll([](size_t slot) { g_systemFree(static_cast<DWORD>(slot)); });
    g_reserved = TLS_OUT_OF_INDEXES;
}

} // namespace useal
