// PENDING: replaced by service_exports.cpp.
#include <windows.h>
extern "C" void ux_StartScardSvc() {}
extern "C" void ux_RunNoElevated(HWND, void*, const wchar_t*) {}
