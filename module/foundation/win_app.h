// The module's application object, as a framework would keep it: one per module, constructed with the module's
// static objects, whose InitInstance runs when the module is loaded into a process and ExitInstance when it is
// unloaded. DllMain drives them.
#pragma once

#include <windows.h>

namespace useal {

class CWinApp {
public:
    // The one application of the module registers itself here.
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }

    // True from DLL_PROCESS_DETACH of a process that is exiting: its other threads are gone already and nothing may
    // wait for them.
    static bool IsProcessExiting();
    // True from DLL_PROCESS_DETACH on: the loader lock is held, so no thread can end while anyone waits for its
    // handle; a worker's own mark that it has finished is all there is to wait for.
    static bool IsDetaching();
};

// The module's application; null when none is linked.
CWinApp* AfxGetApp();

// Runs `hook` when the module is unloaded from a process that goes on, before the application's ExitInstance tears
// down what the hook's layer may still hold. For a layer above the application's own: a thread of its own that holds
// a lock other processes wait for must let go of it before the environment it locks goes.
void RunBeforeUnload(void (*hook)());

// What DllMain calls.
BOOL RunApplicationAttach(HINSTANCE module);
void RunApplicationDetach(bool processExiting);

} // namespace useal
