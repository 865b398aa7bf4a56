#include "crypto/openssl_lifetime.h"
#include "foundation/branding.h"
#include "foundation/handle_ledger.h"
#include "foundation/tls_ledger.h"
#include "foundation/win_app.h"
#include "p11/environment.h"

#include <pthread.h>
#include <windows.h>

// The branding block ships in every build, whether or not a reader of it is linked yet: a build is re-branded by
// patching the block in the file.
[[gnu::used]] static auto* const kShippedBrandingBlock = &useal::branding::Block;
// Nothing else refers to the application object: without this it would not be linked, and the module would load
// without its shell.
[[gnu::used]] static auto* const kApplication = &useal::theApp;

// The DLL's import slots for TlsAlloc and TlsFree: every call of them linked into the DLL, the runtime's included,
// reads its target from here, and these hold the ledger's pair in place of the system's.
extern "C" {
extern const useal::TlsAllocFunction __imp_TlsAlloc;
extern const useal::TlsFreeFunction __imp_TlsFree;
const useal::TlsAllocFunction __imp_TlsAlloc = &useal::LedgerTlsAlloc;
const useal::TlsFreeFunction __imp_TlsFree = &useal::LedgerTlsFree;
}

// The DLL's import slots for the functions with which the threads runtime makes its handles, and for CloseHandle:
// they lead through the handle ledger.
extern "C" {
extern const useal::CreateEventAFunction __imp_CreateEventA;
extern const useal::CreateSemaphoreAFunction __imp_CreateSemaphoreA;
extern const useal::DuplicateHandleFunction __imp_DuplicateHandle;
extern const useal::CloseHandleFunction __imp_CloseHandle;
const useal::CreateEventAFunction __imp_CreateEventA = &useal::LedgerCreateEventA;
const useal::CreateSemaphoreAFunction __imp_CreateSemaphoreA = &useal::LedgerCreateSemaphoreA;
const useal::DuplicateHandleFunction __imp_DuplicateHandle = &useal::LedgerDuplicateHandle;
const useal::CloseHandleFunction __imp_CloseHandle = &useal::LedgerCloseHandle;
}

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

// The runtime's entry, which runs the static constructors, DllMain and, at the end, the static destructors.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, void* reserved);

// The DLL's entry point. The loader has run the runtime's thread callbacks before it; when the runtime's entry has
// returned from an unload, none of the DLL's code runs again, and the slots and handles that it left are given back.
extern "C" BOOL WINAPI UsealDllEntry(HANDLE module, DWORD reason, void* reserved) {
    // The threads runtime takes a slot at its first use and ends the whole process when it gets none. It is given
    // its slot here, before any of the DLL's code has run; when the process has no slot left, the DLL does not load.
    if (reason == DLL_PROCESS_ATTACH) {
        if (!useal::StartHandleLedger() || !useal::ReserveSlot())
            return FALSE;
        pthread_self();
    }
    const BOOL result = DllMainCRTStartup(module, reason, reserved);
    if (reason == DLL_PROCESS_DETACH && !reserved) {
        useal::CloseHandlesLeftByTheDll();
        useal::FreeSlotsLeftByTheDll();
    }
    return result;
}
