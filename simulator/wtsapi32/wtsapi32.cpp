// The terminal-services library of a test machine: the sessions on the local server and the protocol of each client.
//
// A test chooses the sessions through the environment, which the processes that it starts inherit:
//
//   USEAL_TEST_SESSIONS=0:local,1:rdp,2:ica   the sessions, in this order, each with its client protocol: local (0),
//                                             ica (1), rdp (2) or a number. Empty: no session at all. Unset: only
//                                             the current session, local.
//   USEAL_TEST_CURRENT_SESSION=2              the session that WTS_CURRENT_SESSION names. Unset: the session of the
//                                             process token.
//
// Both are read on every call, so a test may change them between calls. Every server handle means the local server.
// Answers are allocated with LocalAlloc and released by WTSFreeMemory.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The types of the interface, as its callers lay them out.
constexpr DWORD kCurrentSession = 0xFFFFFFFF;
constexpr int kActive = 0; // WTSActive of the connection states

enum InfoClass : int {
    kSessionId = 4,
    kWinStationName = 6,
    kConnectState = 8,
    kClientProtocolType = 16,
};

template <class Char>
struct SessionInfo {
    DWORD SessionId;
    Char* pWinStationName;
    int State;
};

constexpr USHORT kLocal = 0;
constexpr USHORT kIca = 1;
constexpr USHORT kRdp = 2;

struct Session {
    DWORD id;
    USHORT protocol;
};

// The variable's value; false when it is not set.
bool ReadVariable(const wchar_t* name, std::wstring& value) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    value.assign(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return true;
}

bool ParseNumber(const wchar_t* text, const wchar_t* end, DWORD max, DWORD& number) {
    if (text == end)
        return false;
    number = 0;
    for (; text != end; ++text) {
        if (*text < L'0' || *text > L'9' || number > (max - (*text - L'0')) / 10)
            return false;
        number = number * 10 + (*text - L'0');
    }
    return true;
}

bool ParseProtocol(const std::wstring& word, USHORT& protocol) {
    if (word == L"local")
        protocol = kLocal;
    else if (word == L"ica")
        protocol = kIca;
    else if (word == L"rdp")
        protocol = kRdp;
    else {
        DWORD number = 0;
        if (!ParseNumber(word.data(), word.data() + word.size(), 0xFFFF, number))
            return false;
        protocol = static_cast<USHORT>(number);
    }
    return true;
}

DWORD CurrentSession() {
    std::wstring text;
    DWORD id = 0;
    if (ReadVariable(L"USEAL_TEST_CURRENT_SESSION", text) &&
        ParseNumber(text.data(), text.data() + text.size(), 0xFFFFFFFE, id))
        return id;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 0;
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenSessionId, &id, sizeof id, &size))
        id = 0;
    CloseHandle(token);
    return id;
}

// Entries that cannot be read are left out, so that a mistyped entry shows as a missing session.
std::vector<Session> Sessions() {
    std::wstring text;
    if (!ReadVariable(L"USEAL_TEST_SESSIONS", text))
        return {{CurrentSession(), kLocal}};
    std::vector<Session> sessions;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(L',', start);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring entry = text.substr(start, end - start);
        const size_t colon = entry.find(L':');
        Session session{};
        if (colon != std::wstring::npos && ParseNumber(entry.data(), entry.data() + colon, 0xFFFFFFFE, session.id) &&
            ParseProtocol(entry.substr(colon + 1), session.protocol))
            sessions.push_back(session);
        start = end + 1;
    }
    return sessions;
}

const Session* FindSession(const std::vector<Session>& sessions, DWORD id) {
    if (id == kCurrentSession)
        id = CurrentSession();
    for (const Session& session : sessions)
        if (session.id == id)
            return &session;
    return nullptr;
}

std::wstring StationName(const Session& session) {
    switch (session.protocol) {
    case kIca:
        return L"ICA-tcp#" + std::to_wstring(session.id);
    case kRdp:
        return L"RDP-Tcp#" + std::to_wstring(session.id);
    default:
        return L"Console";
    }
}

template <class Char>
std::basic_string<Char> Narrowed(const std::wstring& text) {
    if constexpr (sizeof(Char) == sizeof(wchar_t))
        return text;
    else
        return std::string(text.begin(), text.end()); // the names are plain ASCII
}

void* Allocate(size_t size) {
    void* block = LocalAlloc(LPTR, size);
    if (!block)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

template <class Char>
BOOL EnumerateSessions(DWORD reserved, DWORD version, SessionInfo<Char>** list, DWORD* count) {
    if (reserved != 0 || version != 1 || !list || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One block: the records, then their names.
    const std::vector<Session> sessions = Sessions();
    std::vector<std::basic_string<Char>> names;
    size_t size = sessions.size() * sizeof(SessionInfo<Char>);
    for (const Session& session : sessions) {
        names.push_back(Narrowed<Char>(StationName(session)));
        size += (names.back().size() + 1) * sizeof(Char);
    }
    auto* records = static_cast<SessionInfo<Char>*>(Allocate(size ? size : 1));
    if (!records)
        return FALSE;
    auto* text = reinterpret_cast<Char*>(records + sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        records[i] = {sessions[i].id, text, kActive};
        text = std::copy(names[i].begin(), names[i].end(), text) + 1;
    }
    *list = records;
    *count = static_cast<DWORD>(sessions.size());
    return TRUE;
}

template <class Char>
BOOL QuerySessionInformation(DWORD sessionId, int infoClass, Char** answer, DWORD* bytes) {
    if (!answer || !bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<Session> sessions = Sessions();
    const Session* session = FindSession(sessions, sessionId);
    if (!session) {
        SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
        return FALSE;
    }
    std::basic_string<Char> name;
    const void* value = nullptr;
    size_t size = 0;
    const int state = kActive;
    switch (infoClass) {
    case kSessionId:
        value = &session->id;
        size = sizeof session->id;
        break;
    case kWinStationName:
        name = Narrowed<Char>(StationName(*session));
        value = name.c_str();
        size = (name.size() + 1) * sizeof(Char);
        break;
    case kConnectState:
        value = &state;
        size = sizeof state;
        break;
    case kClientProtocolType:
        value = &session->protocol;
        size = sizeof session->protocol;
        break;
    default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    void* block = Allocate(size);
    if (!block)
        return FALSE;
    CopyMemory(block, value, size);
    *answer = static_cast<Char*>(block);
    *bytes = static_cast<DWORD>(size);
    return TRUE;
}

} // namespace

extern "C" {

BOOL WINAPI WTSEnumerateSessionsA(HANDLE, DWORD reserved, DWORD version, SessionInfo<char>** list, DWORD* count) {
    return EnumerateSessions(reserved, version, list, count);
}

BOOL WINAPI WTSEnumerateSessionsW(HANDLE, DWORD reserved, DWORD version, SessionInfo<wchar_t>** list, DWORD* count) {
    return EnumerateSessions(reserved, version, list, count);
}

BOOL WINAPI WTSQuerySessionInformationA(HANDLE, DWORD sessionId, int infoClass, char** answer, DWORD* bytes) {
    return QuerySessionInformation(sessionId, infoClass, answer, bytes);
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE, DWORD sessionId, int infoClass, wchar_t** answer, DWORD* bytes) {
    return QuerySessionInformation(sessionId, infoClass, answer, bytes);
}

void WINAPI WTSFreeMemory(void* memory) {
    LocalFree(memory);
}

} // extern "C"
