#include "foundation/csp_error.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace useal {
namespace {

DWORD g_cspErrorSlot = TLS_OUT_OF_INDEXES;

// The formatter's own buffer, released on every path.
struct LocalText {
    char* text = nullptr;
    ~LocalText() { LocalFree(text); }
};

} // namespace

bool AllocateCspErrorSlot() {
    if (g_cspErrorSlot == TLS_OUT_OF_INDEXES)
        g_cspErrorSlot = TlsAlloc();
    return g_cspErrorSlot != TLS_OUT_OF_INDEXES;
}

void FreeCspErrorSlot() {
    if (g_cspErrorSlot != TLS_OUT_OF_INDEXES)
        TlsFree(g_cspErrorSlot);
    g_cspErrorSlot = TLS_OUT_OF_INDEXES;
}

void SetCspLastError(uint32_t code) {
    // The slot holds a pointer-sized value whose low 32 bits are the code.
    if (g_cspErrorSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_cspErrorSlot, reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

uint32_t GetCspLastError() {
    if (g_cspErrorSlot == TLS_OUT_OF_INDEXES)
        return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(TlsGetValue(g_cspErrorSlot)));
}

const char* GetCspLastErrorText() {
    thread_local char text[512];
    const uint32_t code = GetCspLastError();
    LocalText message;
    // Without IGNORE_INSERTS a system text with an insert such as %1 would read arguments that nobody passed.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message.text), 0, nullptr);
    std::snprintf(text, sizeof text, "[0x%08X] %s", static_cast<unsigned>(code),
                  length != 0 && message.text ? message.text : "");
    return text;
}

} // namespace useal
