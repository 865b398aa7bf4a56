// Functions that not every Windows has, found by name at run time.
#pragma once

#include <windows.h>

namespace useal {

// The exported function `name` of `library` as the type that the caller knows it by; null when it is missing.
template <class Function>
Function GetProcedure(HMODULE library, const char* name) {
    if (!library)
        return nullptr;
    // Through the generic function type, which converts to every other without a warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// A system DLL from the system folder itself, never from the folder of the host program or the current folder, where
// anybody who can write a file could put a library of the same name. Null when it cannot be loaded.
HMODULE LoadSystemLibrary(const wchar_t* name);

} // namespace useal
