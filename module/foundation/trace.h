// The process's one trace: a daily file of NUL-terminated entries, a second file for wide messages, and the debugger
// output. Logging is always on. Nothing secret is ever handed to it: no PIN, PIN block, key or card exchange.
#pragma once

#include "foundation/threads.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace useal {

enum TraceLevel : uint32_t {
    kTracePlain = 1,
    kTraceWarning = 16,
    kTraceError = 256, // carries the source file and line
};

class MessageLogger {
public:
    static MessageLogger& GetInstance();
    virtual ~MessageLogger();

    MessageLogger(const MessageLogger&) = delete;
    MessageLogger& operator=(const MessageLogger&) = delete;

    // One message. `file` and `line` are printed at kTraceError only; an empty format writes nothing. Formats follow
    // the C standard, as the runtime's own formatting does: "%ls" takes wide text, also in a wide format.
    void Log(uint32_t level, const char* file, uint32_t line, const char* format, ...)
        __attribute__((format(__MINGW_PRINTF_FORMAT, 5, 6)));
    void LogW(uint32_t level, const char* file, uint32_t line, const wchar_t* format, ...);
    // The label as plain text (never as a format), then a dump of at most 4096 bytes as one more entry.
    void LogHex(uint32_t level, const char* file, uint32_t line, const char* label, const void* data, uint32_t length);

    // The function entry and exit lines of MessageLoggerFuncInOut.
    void LogFunction(bool entry, int depth, const char* name);

private:
    static constexpr size_t kMessageBytes = 35840;
    static constexpr size_t kLineBytes = 20480;

    MessageLogger();

    void _SetSourceLine(uint32_t level, const char* file, uint32_t line);
    void _LogV(uint32_t level, const char* file, uint32_t line, const char* format, va_list args);
    void _LogWideV(uint32_t level, const char* file, uint32_t line, const wchar_t* format, va_list args);
    // The prefix of the current level at the start of the message buffer; its length.
    size_t _FormatPrefix();
    // Formats behind `at`, cutting the text so that its "\n" and the terminating zero still fit; the length.
    size_t _FinishMessage(size_t at, const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 3, 4)));
    size_t _FinishMessageV(size_t at, const char* format, va_list args);
    size_t _FormatHexDump(const uint8_t* data, uint32_t length);
    // The first `length` characters of the message buffer as one entry of the daily trace file.
    void _WriteEntry(size_t length);
    void _WriteWideEntry();

    uint32_t m_level = 4096;
    char m_sourceFile[260] = {};
    uint32_t m_sourceLine = 0;
    union {
        char narrow[kMessageBytes];
        wchar_t wide[kMessageBytes / sizeof(wchar_t)];
    } m_message{};
    char m_line[kLineBytes] = {};
    const bool m_debugOutput;
    ThreadMutex m_lock;
};

// Writes an entry line when constructed and an exit line when destroyed, indented by the process-wide call depth,
// and leaves the thread's last-error value as it found it.
class MessageLoggerFuncInOut {
public:
    explicit MessageLoggerFuncInOut(const char* name);
    virtual ~MessageLoggerFuncInOut();

    MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
    MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

private:
    char m_name[128];
    int m_depth;
};

// True when the path names an existing folder.
bool IsDirectoryA(const char* path);

// Two upper-case hexadecimal digits per byte and a terminating zero: `text` holds 2 * length + 1 characters.
// Returns 2 * length; a length below 1 writes only the terminator.
int BinToHexA(char* text, const void* data, int length);

} // namespace useal

#define USEAL_TRACE_AT(level, ...) ::useal::MessageLogger::GetInstance().Log(level, __FILE__, __LINE__, __VA_ARGS__)
#define TRACE(...) USEAL_TRACE_AT(::useal::kTracePlain, __VA_ARGS__)
#define TRACE_WARN(...) USEAL_TRACE_AT(::useal::kTraceWarning, __VA_ARGS__)
#define TRACE_ERROR(...) USEAL_TRACE_AT(::useal::kTraceError, __VA_ARGS__)
#define TRACE_WIDE(level, ...) ::useal::MessageLogger::GetInstance().LogW(level, __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_HEX(level, label, data, length)                                                                          \
    ::useal::MessageLogger::GetInstance().LogHex(level, __FILE__, __LINE__, label, data, length)

#define USEAL_CONCAT_(a, b) a##b
#define USEAL_CONCAT(a, b) USEAL_CONCAT_(a, b)
// TRACE_SCOPE("CShareMemory_Create"): the entry line now, the exit line at the end of the scope.
#define TRACE_SCOPE(name) const ::useal::MessageLoggerFuncInOut USEAL_CONCAT(traceScope_, __LINE__)(name)
