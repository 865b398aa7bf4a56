// What the process writes to the debugger output, caught as a debugger would see it.
#pragma once

#include <string>
#include <vector>

namespace useal::test {

// Catches the debugger output of every thread of the process while it lives. One at a time.
class DebugOutput {
public:
    DebugOutput();
    ~DebugOutput();
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

    // Every text passed to the debugger output so far, one entry per call.
    std::vector<std::string> Texts() const;
    // The same, joined.
    std::string All() const;

private:
    void* m_handler;
};

} // namespace useal::test
