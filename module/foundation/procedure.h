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

} // namespace useal
