// Owners of what the kernel hands out to the shared objects: handles, mapped views, and the libraries whose functions
// are found at run time because older systems lack them.
#pragma once

#include "foundation/owned.h"

#include <windows.h>

namespace useal {

// Events, mutexes and mappings: null is what their create and open calls give on failure.
using OwnedHandle = Owned<void, CloseHandle>;
using OwnedView = Owned<void, UnmapViewOfFile>;
using OwnedLibrary = Owned<HINSTANCE__, FreeLibrary>;

} // namespace useal
