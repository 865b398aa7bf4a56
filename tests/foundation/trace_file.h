// The trace files as a test reads them: where today's entries go, and the entries written since a point in time.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace useal::test {

// The daily trace file of a day, from the build's settings and the platform's calendar.
std::string TracePathFor(const SYSTEMTIME& day);
std::string TodaysTracePath();

// The whole file; empty when it does not exist.
std::string ReadFileBytes(const std::string& path);

// "[session-process-thread] " of the calling thread, with the ids that the platform reports.
std::string CallerIds();

// The entries appended to a trace file since this object was made. Every entry ends in one 0x00 byte; a file that
// ends otherwise fails the test.
class TraceTail {
public:
    explicit TraceTail(std::string path = TodaysTracePath());

    // Each entry as written, without its 0x00 byte.
    std::vector<std::string> Entries() const;
    // Each entry without its time stamp, whose shape is checked: "dd/mm hh:mm:ss:ms " for the daily file (the
    // milliseconds in two or three digits), "dd/mm hh:mm:ss " when `withMilliseconds` is false.
    std::vector<std::string> Texts(bool withMilliseconds = true) const;
    // True when some entry holds `text`.
    bool Contains(const std::string& text) const;

private:
    std::string m_path;
    size_t m_start;
};

} // namespace useal::test
