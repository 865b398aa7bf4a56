// The handles that the threads runtime linked into the DLL makes for itself, and never closes once the DLL is
// unloaded: the duplicated handle and the start event with which it records a thread that it did not start (closed
// only at that thread's detach, which no longer reaches an unloaded DLL), and the semaphores of its own static locks
// (made at their first use and never destroyed). A host that loads and unloads the DLL in a loop would gain four
// handles at every round.
//
// The runtime alone makes handles through the DLL's CreateEventA, CreateSemaphoreA and DuplicateHandle: the module's
// own code uses the wide forms, and hands no handle from these three to a caller. Their import slots lead here, and so
// does the DLL's CloseHandle. The ledger keeps the handles made and not yet closed; at the end of an unload, when none
// of the DLL's code will run again, it closes them. A thread that was still leaving the DLL's code then and closes one
// of them afterwards is answered as if it had closed it: its value may already be another's.
#pragma once

#include <windows.h>

namespace useal {

using CreateEventAFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
using CreateSemaphoreAFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR);
using DuplicateHandleFunction = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
using CloseHandleFunction = BOOL(WINAPI*)(HANDLE);

// The system's functions, the handle kept or struck off as well.
HANDLE WINAPI LedgerCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE WINAPI LedgerCreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, LPCSTR name);
BOOL WINAPI LedgerDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                  DWORD access, BOOL inherit, DWORD options);
BOOL WINAPI LedgerCloseHandle(HANDLE handle);

// Looks the system's functions up; false when it has none. For the DLL's entry, before any of its code runs: a later
// look-up could wait for the loader while the loader waits for the thread that looks.
bool StartHandleLedger();

// Closes every handle that the ledger keeps. Only for the last step of an unload (FreeLibrary): never while any of
// the DLL's code may still run, and never at process exit.
void CloseHandlesLeftByTheDll();

} // namespace useal
