// The shipped DLL as a host program meets it, for the tests of its exports: loaded by its name, next to a token that
// the ready-token program, a process of its own, has personalised.
#pragma once

#include <windows.h>

namespace useal::test {

// The DLL, loaded by name for the rest of the process; null, with a failed test, when it does not load.
HMODULE LoadShippedDll();

// Looks up an export by name; null when the DLL does not export it.
template <class Function>
Function ShippedExport(HMODULE dll, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// Runs the program beside the test program that initialises the started service's first `tokens` tokens at low
// level with the build's defaults, and waits for it. Fails the test when it cannot.
void RunReadyTokenProgram(unsigned tokens = 1);

} // namespace useal::test
