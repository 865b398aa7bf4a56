// The terminal sessions that the test machine's terminal-services library reports, chosen by a test for its own
// process and for the processes that it starts while the choice stands.
#pragma once

#include <optional>
#include <string>

namespace useal::test {

// Until the end of the scope. `sessions` lists "id:protocol" entries, protocol local, ica, rdp or a number:
// L"0:local,1:rdp". `current` is the session that stands for the caller's own (else the process token's session).
class TestSessions {
public:
    explicit TestSessions(const wchar_t* sessions, const wchar_t* current = nullptr);
    ~TestSessions();
    TestSessions(const TestSessions&) = delete;
    TestSessions& operator=(const TestSessions&) = delete;

private:
    std::optional<std::wstring> m_sessions;
    std::optional<std::wstring> m_current;
};

} // namespace useal::test
