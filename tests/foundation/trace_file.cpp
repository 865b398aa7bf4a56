#include "foundation/trace_file.h"

#include "build_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace useal::test {

std::string TracePathFor(const SYSTEMTIME& day) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", day.wYear, day.wMonth, day.wDay);
    return std::string(settings::kTraceFolder) + "\\" + settings::kTraceStem + date + ".log";
}

std::string TodaysTracePath() {
    SYSTEMTIME today;
    GetLocalTime(&today);
    return TracePathFor(today);
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string CallerIds() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        ADD_FAILURE() << "no session id";
    return "[" + std::to_string(session) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetCurrentThreadId()) + "] ";
}

TraceTail::TraceTail(std::string path) : m_path(std::move(path)), m_start(ReadFileBytes(m_path).size()) {}

std::vector<std::string> TraceTail::Entries() const {
    const std::string bytes = ReadFileBytes(m_path);
    std::vector<std::string> entries;
    if (bytes.size() <= m_start)
        return entries;
    EXPECT_EQ(bytes.back(), '\0') << "the last entry of " << m_path << " has no 0x00 byte";
    for (size_t at = m_start; at < bytes.size();) {
        const size_t end = std::min(bytes.find('\0', at), bytes.size());
        entries.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

std::vector<std::string> TraceTail::Texts(bool withMilliseconds) const {
    static const std::regex daily(R"(^\d\d/\d\d \d\d:\d\d:\d\d:\d\d\d? )");
    static const std::regex wide(R"(^\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> texts;
    for (const std::string& entry : Entries()) {
        std::smatch stamp;
        if (!std::regex_search(entry, stamp, withMilliseconds ? daily : wide)) {
            ADD_FAILURE() << "no time stamp in \"" << entry << '"';
            continue;
        }
        texts.push_back(stamp.suffix());
    }
    return texts;
}

bool TraceTail::Contains(const std::string& text) const {
    for (const std::string& entry : Entries())
        if (entry.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace useal::test
