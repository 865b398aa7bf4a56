#include "foundation/tls_ledger.h"

#include <windows.h>

#include <cstdint>
#include <utility>

namespace useal {
namespace {

// A process has 64 slots and 1024 more on demand; a slot beyond them is not kept, and so never freed here.
constexpr DWORD kSlotCount = 64 + 1024;
constexpr DWORD kWordBits = 64;

// Plain data, ready before any constructor: the runtime's thread callbacks take slots before the DLL's static
// objects are made, and free theirs after those are gone.
SRWLOCK g_lock = SRWLOCK_INIT;
TlsAllocFunction g_systemAlloc = nullptr;
TlsFreeFunction g_systemFree = nullptr;
uint64_t g_taken[kSlotCount / kWordBits] = {};
// A slot taken ahead for the DLL's next TlsAlloc, already in the ledger.
DWORD g_reserved = TLS_OUT_OF_INDEXES;

static_assert(kSlotCount % kWordBits == 0);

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

void Mark(DWORD slot, bool taken) {
    if (slot >= kSlotCount)
        return;
    const uint64_t bit = uint64_t{1} << (slot % kWordBits);
    if (taken)
        g_taken[slot / kWordBits] |= bit;
    else
        g_taken[slot / kWordBits] &= ~bit;
}

class Exclusive {
public:
    Exclusive() { AcquireSRWLockExclusive(&g_lock); }
    ~Exclusive() { ReleaseSRWLockExclusive(&g_lock); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
};

} // namespace

// The system call and the ledger's entry change under one lock: a slot freed by one thread and at once taken again
// by another is marked taken, never lost from the ledger.
DWORD WINAPI LedgerTlsAlloc() {
    const Exclusive lock;
    if (g_reserved != TLS_OUT_OF_INDEXES)
        return std::exchange(g_reserved, TLS_OUT_OF_INDEXES);
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return TLS_OUT_OF_INDEXES;
    }
    const DWORD slot = g_systemAlloc();
    if (slot != TLS_OUT_OF_INDEXES)
        Mark(slot, true);
    return slot;
}

BOOL WINAPI LedgerTlsFree(DWORD slot) {
    const Exclusive lock;
    if (!ResolveSystem()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    const BOOL freed = g_systemFree(slot);
    if (freed)
        Mark(slot, false);
    return freed;
}

bool ReserveSlot() {
    const Exclusive lock;
    if (g_reserved != TLS_OUT_OF_INDEXES)
        return true;
    if (!ResolveSystem())
        return false;
    g_reserved = g_systemAlloc();
    if (g_reserved == TLS_OUT_OF_INDEXES)
        return false;
    Mark(g_reserved, true);
    return true;
}

void FreeSlotsLeftByTheDll() {
    const Exclusive lock;
    if (!g_systemFree)
        return;
    for (DWORD word = 0; word < kSlotCount / kWordBits; ++word) {
        for (DWORD bit = 0; bit < kWordBits; ++bit) {
            if (g_taken[word] & (uint64_t{1} << bit))
                g_systemFree(word * kWordBits + bit);
        }
        g_taken[word] = 0;
    }
    g_reserved = TLS_OUT_OF_INDEXES;
}

} // namespace useal
