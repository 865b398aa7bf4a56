/*
 * Times pieces of work with the performance counter, lays the results out as a text table, and
 * takes before-and-after figures of the process and of a log file. Both timing functions rest on
 * the same clock and keep the smallest duration seen. A TraceCounter must be made before the work
 * it is to measure, because it fixes the file's path and starting size at that moment.
 */
#include "measure.h"

#include <build_settings.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace useal::bench {
namespace {

std::string TodaysTracePath() {
    SYSTEMTIME today;
    GetLocalTime(&today);
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", today.wYear, today.wMonth, today.wDay);
    return std::string(settings::kTraceFolder) + "\\" + settings::kTraceStem + date + ".log";
}

// A file that can't be queried, such as one not created yet, counts as empty, so a counter made
// before the first entry starts at offset 0.
uint64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    // The high half is widened before the shift; high 1 and low 5 give 4294967301.
    return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

} // namespace

double Now() {
    // The counter's frequency is fixed while the system runs, so one query on the first call
    // serves all later ones.
    static const double frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / frequency;
}

double BestOf(int repetitions, const std::function<void()>& work) {
    // Any finished run beats infinity; with zero repetitions infinity itself is returned.
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repetitions; ++i) {
        const double start = Now();
        work();
        best = std::min(best, Now() - start);
    }
    return best;
}

Times BestInTurn(int repetitions, const std::function<void()>& ours, const std::function<void()>& theirs) {
    Times best{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int i = 0; i < repetitions; ++i) {
        // BestOf with one repetition serves as a plain stopwatch, so the minimum across rounds is
        // kept here.
        best.ours = std::min(best.ours, BestOf(1, ours));
        best.theirs = std::min(best.theirs, BestOf(1, theirs));
    }
    return best;
}

void PrintTable(const std::vector<Row>& rows) {
    // The starting widths are the lengths of the headings, so a column never gets narrower than
    // its title.
    size_t what = 4, ours = 4, theirs = 6, goal = 4;
    for (const Row& row : rows) {
        what = std::max(what, row.what.size());
        ours = std::max(ours, row.ours.size());
        theirs = std::max(theirs, row.theirs.size());
        goal = std::max(goal, row.goal.size());
    }
    const auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                          const std::string& e, const std::string& f) {
        std::printf("| %-*s | %*s | %*s | %6s | %-*s | %-3s |\n", static_cast<int>(what), a.c_str(),
                    static_cast<int>(ours), b.c_str(), static_cast<int>(theirs), c.c_str(), d.c_str(),
                    static_cast<int>(goal), e.c_str(), f.c_str());
    };
    std::printf("\n");
    line("what", "ours", "theirs", "ratio", "goal", "met");
    // The extra 2 covers the blanks beside each cell; the fixed ratio and met columns get 6 + 2
    // and 3 + 2 dashes.
    std::printf("|%s|%s|%s|--------|%s|-----|\n", std::string(what + 2, '-').c_str(),
                std::string(ours + 2, '-').c_str(), std::string(theirs + 2, '-').c_str(),
                std::string(goal + 2, '-').c_str());
    for (const Row& row : rows) {
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.2f", row.ratio);
        line(row.what, row.ours, row.theirs, ratio, row.goal, row.met ? "yes" : "NO");
    }
    std::printf("\n");
    for (const Row& row : rows)
        if (!row.detail.empty())
            std::printf("%s: %s\n", row.what.c_str(), row.detail.c_str());
    std::fflush(stdout);
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
void Fail(const std::string& what, unsigned long code) {
    std::fprintf(stderr, "bench: %s failed: 0x%08lX\n", what.c_str(), code);
    std::fflush(stdout);
    std::exit(1);
}

// 0.01234 seconds becomes "12.3 ms".
std::string Millis(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    return text;
}

std::string Micros(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

// The file only grows while the bench runs, and each entry is one 0x00 byte; only the new part is read.
TraceCounter::TraceCounter() : m_path(TodaysTracePath()), m_start(FileSize(m_path)) {}

uint64_t TraceCounter::Entries() const {
    std::ifstream file(m_path, std::ios::binary);
    if (!file)
        return 0;
    file.seekg(static_cast<std::streamoff>(m_start));
    uint64_t entries = 0;
    char buffer[65536];
    // The last, short read sets the stream's fail state yet still delivers bytes, hence the gcount
    // test: 70000 new bytes arrive as 65536 and then 4464.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        entries += static_cast<uint64_t>(std::count(buffer, buffer + file.gcount(), '\0'));
        if (!file)
            break;
    }
    return entries;
}

ProcessFigures Figures() {
    ProcessFigures figures;
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    // The page-file usage is the private bytes, for a platform that gives only the short record.
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory))
        figures.privateBytes = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
    else if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                                  sizeof(PROCESS_MEMORY_COUNTERS)))
        figures.privateBytes = memory.PagefileUsage;
    // A reported count of zero is treated like a failed call and leads to the probe.
    if (!GetProcessHandleCount(GetCurrentProcess(), &figures.handles) || figures.handles == 0) {
        figures.handlesProbed = true;
        figures.handles = 0;
        // Handle values are multiples of 4, so the probe tries 4 to 0xFFFC, 16383 candidates, and
        // counts those for which the query succeeds.
        for (uintptr_t value = 4; value < 0x10000; value += 4) {
            DWORD flags = 0;
            if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
                ++figures.handles;
        }
    }
    return figures;
}

} // namespace useal::bench
