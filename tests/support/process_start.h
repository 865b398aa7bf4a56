#pragma once

#include <windows.h>

namespace useal::test {

// Wine now and then refuses to start a process (ERROR_INTERNAL_ERROR) while many start at once, and starts it a
// moment later. Calls `start` (a CreateProcess call) until it succeeds, a few times at most; the last error stays.
template <class Start>
BOOL StartProcessRetrying(Start&& start) {
    constexpr int kTries = 4;
    for (int tried = 1;; ++tried) {
        if (start())
            return TRUE;
        if (tried == kTries || GetLastError() != ERROR_INTERNAL_ERROR)
            return FALSE;
        Sleep(250 * tried);
    }
}

} // namespace useal::test
