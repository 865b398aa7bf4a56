// The thread-local slots that the DLL's own code takes, whoever in it takes them: the module, and the runtime linked
// into it, whose threads layer takes a slot at its first use and has no way to give it back. The process has about
// a thousand slots; a host that loads and unloads the DLL in a loop, as the platform does with a provider whose
// contexts it releases, would run out of them.
//
// The DLL's import of TlsAlloc and TlsFree is the ledger's pair, which calls the system's and keeps the slots taken
// and not yet freed. When the DLL is unloaded, after its static destructors and the runtime's own thread callbacks,
// nothing of its code can run again and only its code knows those slots: the ledger frees them then. The system
// clears a freed slot in every thread, so whoever takes it next finds nothing of the DLL's in it.
//
// The runtime ends the whole process when it cannot have its slot. The DLL's entry takes a slot ahead and has the
// runtime take that one before anything else runs, and refuses to load when the process has none left.
#pragma once

#include <windows.h>

namespace useal {

using TlsAllocFunction = DWORD(WINAPI*)();
using TlsFreeFunction = BOOL(WINAPI*)(DWORD);

// TlsAlloc and TlsFree as the system has them, the slot kept or struck off as well.
DWORD WINAPI LedgerTlsAlloc();
BOOL WINAPI LedgerTlsFree(DWORD slot);

// Takes a slot now for the DLL's next TlsAlloc; false when the process has none left.
bool ReserveSlot();

// Frees every slot that the DLL's code took and did not free. Only for the last step of an unload
// (FreeLibrary): never while any of the DLL's code may still run, and never at process exit.
void FreeSlotsLeftByTheDll();

} // namespace useal
