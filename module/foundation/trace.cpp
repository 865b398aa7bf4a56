#include "foundation/trace.h"

#include "build_settings.h"
#include "foundation/os_info.h"
#include "foundation/owned.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <string>

namespace useal {
namespace {

constexpr uint32_t kHexDumpLimit = 4096;
constexpr size_t kHexLineField = 260;
constexpr int kMaxDepth = 4;
constexpr char kUnnamedFunction[] = "Function_Name_Not_Define";
constexpr char kHexDigits[] = "0123456789ABCDEF";
// A dated name is the stem, eight digits and ".log".
constexpr size_t kDateDigits = 8;
constexpr size_t kDatedSuffix = kDateDigits + 4;
constexpr long kFirstTraceDate = 20000001;
constexpr time_t kSecondsPerDay = 86400;

// One counter for the whole process, so that the indentation shows how deep the process is, not one thread.
volatile LONG g_depth = 0;

using FileHandle = Owned<void, CloseHandle>;
using FindHandle = Owned<void, FindClose>;

// A trace call often stands between a failing system call and the caller's GetLastError.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_error(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(m_error); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD m_error;
};

// An absent drive or a drive without its medium answers with an error rather than a system dialog that would stop
// the caller, who may hold any lock of the module.
class QuietFileErrors {
public:
    QuietFileErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &m_previous); }
    ~QuietFileErrors() { SetThreadErrorMode(m_previous, nullptr); }
    QuietFileErrors(const QuietFileErrors&) = delete;
    QuietFileErrors& operator=(const QuietFileErrors&) = delete;

private:
    DWORD m_previous = 0;
};

struct CallerIds {
    int session;
    int process;
    long thread;
};

CallerIds ReadCallerIds() {
    uint32_t session = 0;
    const bool known = GetTokenSessionId(&session);
    return {known ? static_cast<int>(session) : -1, static_cast<int>(GetCurrentProcessId()),
            static_cast<long>(GetCurrentThreadId())};
}

size_t Clamp(int formatted, size_t limit) {
    return formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), limit);
}

// The folder, one component at a time from the drive on, creating each that is missing.
void CreateTraceFolder(const char* folder) {
    if (IsDirectoryA(folder))
        return;
    char path[MAX_PATH] = {};
    size_t used = 0;
    for (const char* component = folder; *component;) {
        const char* end = std::strchr(component, '\\');
        const size_t length = end ? static_cast<size_t>(end - component) : std::strlen(component);
        if (length > 0) {
            const bool drive = used == 0;
            if (used + !drive + length >= sizeof path)
                return;
            if (!drive)
                path[used++] = '\\';
            std::memcpy(path + used, component, length);
            used += length;
            path[used] = 0;
            if (!drive && !IsDirectoryA(path))
                CreateDirectoryA(path, nullptr);
        }
        component += length + (end ? 1 : 0);
    }
}

// The local time at 00:00:00 of a day, the system deciding on daylight-saving time; -1 when it has none.
time_t LocalMidnight(int year, int month, int day) {
    std::tm start{};
    start.tm_year = year - 1900;
    start.tm_mon = month - 1;
    start.tm_mday = day;
    start.tm_isdst = -1;
    return std::mktime(&start);
}

// The date of a dated name's eight digits; false unless they are a real calendar date from 20000001 on. A name whose
// digits are no date is left alone rather than read as the day that the calendar would roll it over to.
bool ReadTraceDate(const char* digits, int* year, int* month, int* day) {
    long number = 0;
    for (size_t i = 0; i < kDateDigits; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        number = number * 10 + (digits[i] - '0');
    }
    if (number < kFirstTraceDate)
        return false;
    *year = static_cast<int>(number / 10000);
    *month = static_cast<int>(number / 100 % 100);
    *day = static_cast<int>(number % 100);
    std::tm check{};
    check.tm_year = *year - 1900;
    check.tm_mon = *month - 1;
    check.tm_mday = *day;
    check.tm_hour = 12; // far from any daylight-saving step
    check.tm_isdst = -1;
    return *month >= 1 && *month <= 12 && *day >= 1 && std::mktime(&check) != -1 && check.tm_mday == *day &&
           check.tm_mon == *month - 1;
}

// Yesterday's trace file goes; older ones stay. Only names of this module's own trace files count, so that a
// file of someone else's in the folder is never deleted.
void RemoveYesterdaysTrace(const char* folder, const SYSTEMTIME& today) {
    char pattern[MAX_PATH];
    if (std::snprintf(pattern, sizeof pattern, "%s\\*.log", folder) >= static_cast<int>(sizeof pattern))
        return;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    const FindHandle owner(search);
    const size_t stemLength = std::strlen(settings::kTraceStem);
    const time_t todayStart = LocalMidnight(today.wYear, today.wMonth, today.wDay);
    do {
        const size_t length = std::strlen(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || length != stemLength + kDatedSuffix ||
            _strnicmp(found.cFileName, settings::kTraceStem, stemLength) != 0)
            continue;
        int year = 0, month = 0, day = 0;
        if (!ReadTraceDate(found.cFileName + length - kDatedSuffix, &year, &month, &day))
            continue;
        const time_t fileStart = LocalMidnight(year, month, day);
        if (todayStart == -1 || fileStart == -1 || (todayStart - fileStart) / kSecondsPerDay != 1)
            continue;
        char path[MAX_PATH];
        if (std::snprintf(path, sizeof path, "%s\\%s", folder, found.cFileName) < static_cast<int>(sizeof path))
            DeleteFileA(path);
    } while (FindNextFileA(search, &found));
}

// Holds a lock on one byte far beyond any entry of the file while it is open, so that the appends of several
// processes follow one another. An append-only write should land at the end by itself, but not every system finds
// that end atomically. A writer that keeps the lock too long is not waited for without end.
class AppendLock {
public:
    explicit AppendLock(HANDLE file) : m_file(file) {
        const ULONGLONG begin = GetTickCount64();
        while (!LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &m_where)) {
            if (GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() - begin > kPatienceMs)
                return;
            Sleep(1);
        }
        m_locked = true;
    }
    ~AppendLock() {
        if (m_locked)
            UnlockFileEx(m_file, 0, 1, 0, &m_where);
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;

private:
    static constexpr ULONGLONG kPatienceMs = 2000;
    HANDLE m_file;
    OVERLAPPED m_where{
        .Internal = 0, .InternalHigh = 0, .Offset = 0xFFFFFFFF, .OffsetHigh = 0x7FFFFFFF, .hEvent = nullptr};
    bool m_locked = false;
};

// Opened for appending only: every write goes to the end. Reading access is what the lock needs.
HANDLE OpenForAppending(const char* path) {
    return CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The whole entry in one write.
void AppendEntry(HANDLE file, const char* entry, size_t size) {
    const AppendLock lock(file);
    DWORD written = 0;
    WriteFile(file, entry, static_cast<DWORD>(size), &written, nullptr);
}

void AppendToFile(const char* path, const char* entry, size_t size) {
    const HANDLE file = OpenForAppending(path);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const FileHandle owner(file);
    AppendEntry(file, entry, size);
}

// Time stamp, text and "\n" in the line buffer, the text cut to fit; the size to write, terminating zero included.
size_t ComposeEntry(char* line, size_t capacity, size_t stampLength, const char* text, size_t textLength) {
    const size_t room = capacity - stampLength - 2;
    const size_t kept = std::min(textLength, room);
    std::memcpy(line + stampLength, text, kept);
    size_t length = stampLength + kept;
    line[length++] = '\n';
    line[length++] = 0;
    return length;
}

// One dump line of `count` (0 to 16) bytes: 58 + count characters.
size_t FormatHexLine(char* out, const uint8_t* bytes, uint32_t count) {
    char field[kHexLineField];
    std::memset(field, ' ', sizeof field);
    for (uint32_t i = 0; i < count; ++i) {
        field[4 + 3 * i] = kHexDigits[bytes[i] >> 4];
        field[5 + 3 * i] = kHexDigits[bytes[i] & 0x0F];
        field[6 + 3 * i] = i == 7 ? '-' : ' ';
        field[56 + i] = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
    }
    field[54] = ':';
    field[56 + count] = '\r';
    field[57 + count] = '\n';
    std::memcpy(out, field, 58 + count);
    return 58 + count;
}

// The logger lives in storage of its own, constructed by the first GetInstance and destroyed after every other object
// of the module: their destructors still trace when the module unloads.
alignas(MessageLogger) unsigned char g_loggerStorage[sizeof(MessageLogger)];
MessageLogger* g_logger = nullptr;

struct LoggerEnd {
    ~LoggerEnd() {
        if (g_logger)
            g_logger->~MessageLogger();
    }
};
LoggerEnd g_loggerEnd __attribute__((init_priority(101)));

} // namespace

MessageLogger& MessageLogger::GetInstance() {
    // A function's static: constructed once, also when several threads make their first call at the same time.
    static MessageLogger* const logger = g_logger = new (g_loggerStorage) MessageLogger();
    return *logger;
}

MessageLogger::MessageLogger() : m_debugOutput(true) {}

MessageLogger::~MessageLogger() = default;

void MessageLogger::Log(uint32_t level, const char* file, uint32_t line, const char* format, ...) {
    if (!format || !*format)
        return;
    const LastErrorKeeper keep;
    va_list args;
    va_start(args, format);
    _LogV(level, file, line, format, args);
    va_end(args);
}

void MessageLogger::LogW(uint32_t level, const char* file, uint32_t line, const wchar_t* format, ...) {
    if (!format || !*format)
        return;
    const LastErrorKeeper keep;
    va_list args;
    va_start(args, format);
    try {
        _LogWideV(level, file, line, format, args);
    } catch (...) {
        // Out of memory for the conversions: the entry is dropped, the caller goes on.
    }
    va_end(args);
}

void MessageLogger::LogHex(uint32_t level, const char* file, uint32_t line, const char* label, const void* data,
                           uint32_t length) {
    const LastErrorKeeper keep;
    // The label and its dump stay together.
    const ThreadMutexHolder hold(m_lock);
    if (label && *label)
        Log(level, file, line, "%s", label);
    else
        _SetSourceLine(level, file, line);
    if (!data) {
        _WriteEntry(_FinishMessage(0, "NULL"));
        return;
    }
    _WriteEntry(_FormatHexDump(static_cast<const uint8_t*>(data), length));
}

void MessageLogger::LogFunction(bool entry, int depth, const char* name) {
    static constexpr char kIndentation[] = "            ";
    const LastErrorKeeper keep;
    const int level = std::clamp(depth, 1, kMaxDepth);
    const char* indentation = kIndentation + 4 * (kMaxDepth - level);
    const CallerIds ids = ReadCallerIds();
    const ThreadMutexHolder hold(m_lock);
    _WriteEntry(_FinishMessage(0, entry ? "[%d-%d-%ld] FUNC %s-> %s()" : "[%d-%d-%ld] FUNC %s<- %s()", ids.session,
                               ids.process, ids.thread, indentation, name ? name : kUnnamedFunction));
}

void MessageLogger::_SetSourceLine(uint32_t level, const char* file, uint32_t line) {
    m_level = level;
    std::snprintf(m_sourceFile, sizeof m_sourceFile, "%s", file ? file : "");
    m_sourceLine = line;
}

void MessageLogger::_LogV(uint32_t level, const char* file, uint32_t line, const char* format, va_list args) {
    const ThreadMutexHolder hold(m_lock);
    _SetSourceLine(level, file, line);
    _WriteEntry(_FinishMessageV(_FormatPrefix(), format, args));
}

void MessageLogger::_LogWideV(uint32_t level, const char* file, uint32_t line, const wchar_t* format, va_list args) {
    constexpr size_t kWideChars = sizeof m_message.wide / sizeof m_message.wide[0];
    const ThreadMutexHolder hold(m_lock);
    _SetSourceLine(level, file, line);
    // The prefix is ASCII but for the source file's name, which the conversion turns into wide text.
    const std::wstring prefix = StringToWString(std::string(m_message.narrow, _FormatPrefix()), 0);
    std::memset(m_message.narrow, 0, sizeof m_message.narrow);
    const size_t at = std::min(prefix.size(), kWideChars - 2);
    std::wmemcpy(m_message.wide, prefix.data(), at);
    const size_t room = kWideChars - at - 2;
    const int formatted = std::vswprintf(m_message.wide + at, room + 1, format, args);
    // A failed format leaves what it wrote, ended by the cleared buffer.
    size_t length = at + (formatted < 0 ? std::wcslen(m_message.wide + at) : std::min<size_t>(formatted, room));
    m_message.wide[length++] = L'\n';
    m_message.wide[length] = 0;
    _WriteWideEntry();
}

size_t MessageLogger::_FormatPrefix() {
    const CallerIds ids = ReadCallerIds();
    const size_t limit = sizeof m_message.narrow - 1;
    switch (m_level) {
    case kTraceWarning:
        return Clamp(std::snprintf(m_message.narrow, limit, "[%d-%d-%ld] WRN: ", ids.session, ids.process, ids.thread),
                     limit);
    case kTraceError:
        return Clamp(std::snprintf(m_message.narrow, limit, "[%d-%d-%ld] %s(%ld) ERR: ", ids.session, ids.process,
                                   ids.thread, m_sourceFile, static_cast<long>(m_sourceLine)),
                     limit);
    default:
        return Clamp(std::snprintf(m_message.narrow, limit, "[%d-%d-%ld] ", ids.session, ids.process, ids.thread),
                     limit);
    }
}

size_t MessageLogger::_FinishMessage(size_t at, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t length = _FinishMessageV(at, format, args);
    va_end(args);
    return length;
}

size_t MessageLogger::_FinishMessageV(size_t at, const char* format, va_list args) {
    std::memset(m_message.narrow + at, 0, sizeof m_message.narrow - at);
    const size_t room = sizeof m_message.narrow - at - 2;
    const int formatted = std::vsnprintf(m_message.narrow + at, room + 1, format, args);
    // A failed format leaves what it wrote, ended by the cleared buffer.
    size_t length = at + (formatted < 0 ? std::strlen(m_message.narrow + at) : Clamp(formatted, room));
    m_message.narrow[length++] = '\n';
    m_message.narrow[length] = 0;
    return length;
}

size_t MessageLogger::_FormatHexDump(const uint8_t* data, uint32_t length) {
    // Full lines of what is shown, then one line of the rest: none when the dump was cut, so that a length that is
    // a multiple of 16 (or more than the limit) ends with a line without bytes.
    const uint32_t shown = std::min(length, kHexDumpLimit);
    const uint32_t fullLines = shown / 16;
    const uint32_t rest = length <= kHexDumpLimit ? length % 16 : 0;
    size_t used = 0;
    for (uint32_t line = 0; line <= fullLines; ++line)
        used += FormatHexLine(m_message.narrow + used, data + 16 * line, line < fullLines ? 16 : rest);
    m_message.narrow[used] = 0;
    return used;
}

void MessageLogger::_WriteEntry(size_t length) {
    if (m_debugOutput)
        OutputDebugStringA(m_message.narrow);
    const QuietFileErrors quiet;
    SYSTEMTIME now;
    GetLocalTime(&now);
    CreateTraceFolder(settings::kTraceFolder);
    char path[MAX_PATH];
    if (std::snprintf(path, sizeof path, "%s\\%s%04d%02d%02d.log", settings::kTraceFolder, settings::kTraceStem,
                      now.wYear, now.wMonth, now.wDay) >= static_cast<int>(sizeof path))
        return;
    RemoveYesterdaysTrace(settings::kTraceFolder, now);
    const size_t stamp = Clamp(std::snprintf(m_line, sizeof m_line, "%.2d/%.2d %.2d:%.2d:%.2d:%.2d ", now.wDay,
                                             now.wMonth, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds),
                               sizeof m_line);
    AppendToFile(path, m_line, ComposeEntry(m_line, sizeof m_line, stamp, m_message.narrow, length));
}

void MessageLogger::_WriteWideEntry() {
    if (m_debugOutput)
        OutputDebugStringW(m_message.wide);
    const QuietFileErrors quiet;
    // No folder is made for this file: without its drive, the message reaches only the debugger.
    const HANDLE file = OpenForAppending(settings::kWideTraceFile);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const FileHandle owner(file);
    const std::string text = WStringToString(m_message.wide, 0);
    SYSTEMTIME now;
    GetLocalTime(&now);
    const size_t stamp = Clamp(std::snprintf(m_line, sizeof m_line, "%.2d/%.2d %.2d:%.2d:%.2d ", now.wDay, now.wMonth,
                                             now.wHour, now.wMinute, now.wSecond),
                               sizeof m_line);
    AppendEntry(file, m_line, ComposeEntry(m_line, sizeof m_line, stamp, text.data(), text.size()));
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* name) {
    m_depth = std::clamp(static_cast<int>(InterlockedIncrement(&g_depth)), 1, kMaxDepth);
    if (!name || !*name)
        name = kUnnamedFunction;
    const size_t length = strnlen(name, sizeof m_name - 1);
    std::memcpy(m_name, name, length);
    m_name[length] = 0;
    MessageLogger::GetInstance().LogFunction(true, m_depth, m_name);
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut() {
    const DWORD lastError = GetLastError();
    InterlockedDecrement(&g_depth);
    MessageLogger::GetInstance().LogFunction(false, m_depth, m_name);
    SetLastError(lastError);
}

bool IsDirectoryA(const char* path) {
    if (!path)
        return false;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int BinToHexA(char* text, const void* data, int length) {
    if (!text)
        return 0;
    if (length < 1 || !data) {
        *text = 0;
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    text[2 * length] = 0;
    return 2 * length;
}

} // namespace useal
