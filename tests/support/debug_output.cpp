#include "support/debug_output.h"

#include <windows.h>

#include <mutex>

namespace useal::test {
namespace {

// The debugger-output function raises these; when a handler continues, it counts as delivered to a debugger.
constexpr DWORD kPrint = 0x40010006;     // DBG_PRINTEXCEPTION_C: length, narrow text
constexpr DWORD kPrintWide = 0x4001000A; // DBG_PRINTEXCEPTION_WIDE_C: length, wide text, length, narrow text

std::mutex g_lock;
std::vector<std::string> g_texts;

LONG WINAPI Catch(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    size_t first = 0;
    if (record.ExceptionCode == kPrint && record.NumberParameters >= 2)
        first = 0;
    else if (record.ExceptionCode == kPrintWide && record.NumberParameters >= 4)
        first = 2;
    else
        return EXCEPTION_CONTINUE_SEARCH;
    const auto length = static_cast<size_t>(record.ExceptionInformation[first]);
    const auto* text = reinterpret_cast<const char*>(record.ExceptionInformation[first + 1]);
    const std::lock_guard hold(g_lock);
    g_texts.emplace_back(text, length > 0 ? length - 1 : 0);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

DebugOutput::DebugOutput() : m_handler(AddVectoredExceptionHandler(1, Catch)) {
    const std::lock_guard hold(g_lock);
    g_texts.clear();
}

DebugOutput::~DebugOutput() {
    RemoveVectoredExceptionHandler(m_handler);
}

std::vector<std::string> DebugOutput::Texts() const {
    const std::lock_guard hold(g_lock);
    return g_texts;
}

std::string DebugOutput::All() const {
    std::string all;
    for (const std::string& text : Texts())
        all += text;
    return all;
}

} // namespace useal::test
