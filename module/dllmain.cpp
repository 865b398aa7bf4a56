#include "crypto/openssl_lifetime.h"
#include "foundation/branding.h"
#include "foundation/win_app.h"
#include "p11/environment.h"

#include <windows.h>

// The branding block ships in every build, whether or not a reader of it is linked yet: a build is re-branded by
// patching the block in the file.
[[gnu::used]] static auto* const kShippedBrandingBlock = &useal::branding::Block;
// Nothing else refers to the application object: without this it would not be linked, and the module would load
// without its shell.
[[gnu::used]] static auto* const kApplication = &useal::theApp;

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return useal::StartOpenSsl() && useal::RunApplicationAttach(module);
    case DLL_PROCESS_DETACH:
        // A process that exits has ended its other threads already; FreeLibrary leaves them running.
        useal::RunApplicationDetach(reserved != nullptr);
        // The threads that could still use OpenSSL are stopped now. A process that exits frees its memory itself.
        if (!reserved)
            useal::StopOpenSsl();
        break;
    }
    return TRUE;
}
