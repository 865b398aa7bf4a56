#include "support/peer.h"

#include <gmock/gmock.h>

#include <cstdio>

namespace {

// Says where, in addresses that addr2line understands, and ends the process without waiting for a debugger.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* crash) {
    void* frames[32];
    const int count = CaptureStackBackTrace(0, std::size(frames), frames, nullptr);
    std::fprintf(stderr, "Crashed with exception %08lX at %p, called from:\n", crash->ExceptionRecord->ExceptionCode,
                 crash->ExceptionRecord->ExceptionAddress);
    for (int i = 0; i < count; ++i) {
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<char*>(frames[i]), &module))
            GetModuleFileNameA(module, name, MAX_PATH);
        std::fprintf(stderr, "    %p  %s, loaded at %p\n", frames[i], name, static_cast<void*>(module));
    }
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(ReportCrash);
    testing::InitGoogleMock(&argc, argv);
    if (useal::test::RunPeerRole(argc, argv))
        return testing::Test::HasFailure() ? 1 : 0;
    return RUN_ALL_TESTS();
}
