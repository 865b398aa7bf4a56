#include "support/sessions.h"

#include <windows.h>

namespace useal::test {
namespace {

constexpr wchar_t kSessions[] = L"USEAL_TEST_SESSIONS";
constexpr wchar_t kCurrent[] = L"USEAL_TEST_CURRENT_SESSION";

std::optional<std::wstring> Variable(const wchar_t* name) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

void SetVariable(const wchar_t* name, const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

} // namespace

TestSessions::TestSessions(const wchar_t* sessions, const wchar_t* current)
    : m_sessions(Variable(kSessions)), m_current(Variable(kCurrent)) {
    SetEnvironmentVariableW(kSessions, sessions);
    SetEnvironmentVariableW(kCurrent, current);
}

TestSessions::~TestSessions() {
    SetVariable(kSessions, m_sessions);
    SetVariable(kCurrent, m_current);
}

} // namespace useal::test
