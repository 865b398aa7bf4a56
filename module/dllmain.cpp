#include "foundation/branding.h"
#include "foundation/csp_error.h"

#include <windows.h>

// The branding block ships in every build, whether or not a reader of it is linked yet: a build is re-branded by
// patching the block in the file.
[[gnu::used]] static auto* const kShippedBrandingBlock = &useal::branding::Block;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // The provider's exports keep their last error here; without it they could not report a failure.
        return useal::AllocateCspErrorSlot() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        useal::FreeCspErrorSlot();
        break;
    }
    return TRUE;
}
