// The module's one application object and the two calls through which DllMain drives it.
#include "foundation/win_app.h"

#include <atomic>

namespace useal {
namespace {

CWinApp* g_application = nullptr;
std::atomic<bool> g_detaching = false;
std::atomic<bool> g_processExiting = false;
// Registered while the module's static objects are made, before any other thread can run its code.
void (*g_beforeUnload)() = nullptr;

} // namespace

CWinApp::CWinApp() {
    g_application = this;
}

CWinApp::~CWinApp() {
    if (g_application == this)
        g_application = nullptr;
}

bool CWinApp::IsProcessExiting() {
    return g_processExiting;
}

bool CWinApp::IsDetaching() {
    return g_detaching;
}

CWinApp* AfxGetApp() {
    return g_application;
}

BOOL RunApplicationAttach(HINSTANCE) {
    g_detaching = false;
    g_processExiting = false;
    CWinApp* application = AfxGetApp();
    return application ? application->InitInstance() : TRUE;
}

void RunBeforeUnload(void (*hook)()) {
    g_beforeUnload = hook;
}

void RunApplicationDetach(bool processExiting) {
    g_processExiting = processExiting;
    g_detaching = true;
    // An exiting process has ended the threads whose locks the hook would release.
    if (!processExiting && g_beforeUnload)
        g_beforeUnload();
    if (CWinApp* application = AfxGetApp())
        application->ExitInstance();
}

} // namespace useal
