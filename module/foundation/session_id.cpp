// Alone in its object file: a test program that defines GetTokenSessionId itself is in the session it names.
#include "foundation/os_info.h"

namespace useal {

bool GetTokenSessionId(uint32_t* sessionId) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD id = 0;
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenSessionId, &id, sizeof id, &size);
    CloseHandle(token);
    if (read && sessionId)
        *sessionId = id;
    return read && sessionId;
}

} // namespace useal
