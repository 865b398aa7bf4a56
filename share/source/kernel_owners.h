// Owners of what the kernel hands out to the shared objects: handles, mapped views and libraries whose functions are
// looked up at run time, because older systems lack them.
#pragma once

#include "foundation/owned.h"

#include <windows.h>

namespace useal {

// Events, mutexes and mappings: null is what their create and open calls give on failure.
using OwnedHandle = Owned<void, CloseHandle>;
using OwnedView = Owned<void, UnmapViewOfFile>;
using OwnedLibrary = Owned<HINSTANCE__, FreeLibrary>;

// The function of that name and type, or null when the library lacks it.
template <class Function>
Function LookUpFunction(HMODULE library, const char* name) {
    if (!library)
        return nullptr;
    // Through the generic function type, since a function's address names no signature of its own.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

} // namespace useal
