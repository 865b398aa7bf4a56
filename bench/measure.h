// What the bench's rows share: a clock, the best of a few repetitions, the table that ./dev bench prints, and the two
// counters of a call's cost outside the module's own work (the entries that it adds to today's trace file, and the
// figures of the process).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace useal::bench {

// Seconds since an arbitrary start, from the performance counter.
double Now();

// The shortest of `repetitions` runs of `work`, in seconds: the run least disturbed by the rest of the machine.
double BestOf(int repetitions, const std::function<void()>& work);

// The shortest run of each side when the two run in turn, so that a busy spell of the machine weighs on both alike.
struct Times {
    double ours = 0;
    double theirs = 0;
};
Times BestInTurn(int repetitions, const std::function<void()>& ours, const std::function<void()>& theirs);

// One row of the table. `ratio` is theirs / ours for a throughput row and ours / theirs for a cost row, as the goal
// reads; `met` says whether the goal holds. `ours` and `theirs` are shown as measured, with their unit.
struct Row {
    std::string what;
    std::string ours;
    std::string theirs;
    double ratio = 0;
    std::string goal;
    bool met = false;
    // Under the row: what else the reader needs to judge it (shares, counts, sizes).
    std::string detail = {};
};

void PrintTable(const std::vector<Row>& rows);

// Stops the bench with a message when a step that the rows need does not work.
[[noreturn]] void Fail(const std::string& what, unsigned long code);
inline void Check(bool ok, const std::string& what, unsigned long code = 0) {
    if (!ok)
        Fail(what, code);
}

std::string Millis(double seconds);
std::string Micros(double seconds);

// The entries written to today's trace file since this object was made: every entry of the file ends in one 0x00.
class TraceCounter {
public:
    TraceCounter();
    uint64_t Entries() const;

private:
    std::string m_path;
    uint64_t m_start;
};

// What the process holds: its private bytes and its handles.
struct ProcessFigures {
    uint64_t privateBytes = 0;
    DWORD handles = 0;
    // How the handles were counted: by the platform's count, or by asking after each possible handle value when the
    // platform answers no count.
    bool handlesProbed = false;
};
ProcessFigures Figures();

} // namespace useal::bench
