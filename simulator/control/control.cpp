#include "simulator/control/control.h"

#include "simulator/service/channel.h"
#include "simulator/service/pcsc_codes.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace useal::simulator {
namespace {

std::runtime_error Failure(const std::string& what, uint32_t code) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", code);
    return std::runtime_error(what + " (" + number + ")");
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The exit code that tells the test bed that this prefix's service manager failed, not the program: it runs the
// program once more in a fresh prefix.
constexpr UINT kTestBedFailed = 75;

// Wine's service manager of a fresh prefix on a busy machine now and then never comes up, or keeps failing starts.
// Nothing that the program does can mend that, and a test that ran on would report a fault of the test bed as its own.
[[noreturn]] void GiveUpOnThisPrefix(const char* what, DWORD error) {
    std::fprintf(stderr, "%s (0x%08lX): the prefix's service manager does not answer\n", what, error);
    std::fflush(stderr);
    ExitProcess(kTestBedFailed);
}

class Service {
public:
    explicit Service(DWORD access) {
        // A fresh prefix's service manager may still be starting when the first test asks for it.
        for (int attempt = 0;; ++attempt) {
            m_manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
            m_service.reset(m_manager ? OpenServiceW(m_manager.get(), kServiceName, access) : nullptr);
            if (m_service)
                return;
            const DWORD error = GetLastError();
            if (error != RPC_S_SERVER_UNAVAILABLE)
                throw Failure("the smart-card service is not registered", error);
            if (attempt == 300)
                GiveUpOnThisPrefix("the smart-card service is not registered", error);
            Sleep(100);
        }
    }

    SERVICE_STATUS_PROCESS Status() const {
        SERVICE_STATUS_PROCESS status{};
        DWORD size = 0;
        if (!QueryServiceStatusEx(m_service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &size))
            throw Failure("the smart-card service's state cannot be read", GetLastError());
        return status;
    }
    SC_HANDLE Get() const { return m_service.get(); }

private:
    ServiceHandle m_manager;
    ServiceHandle m_service;
};

// With `resume`, a service that another client started in the meantime is taken as started: a start without
// arguments is what a program that starts the service itself makes (the module does, as it loads), and it takes up
// the saved tokens as a resume does.
void Start(std::vector<std::wstring> arguments, bool resume = false) {
    const Service service(SERVICE_START | SERVICE_QUERY_STATUS);
    // Made before the service starts, so that its signal cannot come before anybody waits for it.
    const Handle started(CreateEventW(nullptr, TRUE, FALSE, kStartedEvent));
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments)
        pointers.push_back(argument.c_str());
    // Wine's service manager, starting in a fresh prefix on a busy machine, can fail a start with an internal error
    // that a moment later is gone.
    for (int attempt = 0; !StartServiceW(service.Get(), static_cast<DWORD>(pointers.size()), pointers.data());
         ++attempt) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_ALREADY_RUNNING && resume)
            break;
        if (error != ERROR_INTERNAL_ERROR)
            throw Failure("the smart-card service did not start", error);
        if (attempt == 50)
            GiveUpOnThisPrefix("the smart-card service did not start", error);
        Sleep(200);
    }

    const Handle process(OpenProcess(SYNCHRONIZE, FALSE, service.Status().dwProcessId));
    const HANDLE handles[] = {started.get(), process.get()};
    if (!started || WaitForMultipleObjects(process ? 2 : 1, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
        throw Failure("the smart-card service ended as it started", service.Status().dwWin32ExitCode);
}

Bytes Ask(MessageWriter& request) {
    const std::unique_ptr<Channel> channel = Channel::Connect(kControlPipe, kLargestAnswer);
    if (!channel)
        throw Failure("the smart-card service does not run", GetLastError());
    Bytes answer;
    if (!channel->Send(request.Take()) || channel->Receive(answer) != Channel::Received::Frame)
        throw std::runtime_error("the smart-card service went away");
    return answer;
}

// Sends a control request and hands back its answer after the result, which must be success.
class Answer {
public:
    explicit Answer(MessageWriter request) : m_bytes(Ask(request)), m_reader(m_bytes) {
        if (const uint32_t result = m_reader.U32(); result != pcsc::Success)
            throw Failure("the smart-card service refused a control request", result);
    }
    MessageReader& operator*() { return m_reader; }
    MessageReader* operator->() { return &m_reader; }
    void Check() const {
        if (!m_reader.Ok())
            throw std::runtime_error("the smart-card service gave an answer that does not read");
    }

private:
    Bytes m_bytes;
    MessageReader m_reader;
};

// A control request of numbers only.
template <class... Numbers>
MessageWriter ControlRequest(Control operation, Numbers... numbers) {
    MessageWriter request;
    request.U32(static_cast<uint32_t>(operation));
    (request.U32(numbers), ...);
    return request;
}

// A control request that answers only its result.
template <class... Numbers>
void Command(Control operation, Numbers... numbers) {
    const Answer answer(ControlRequest(operation, numbers...));
}

} // namespace

void StartCardService(const ServiceSetup& setup) {
    std::vector<std::wstring> arguments = {L"--tokens", std::to_wstring(setup.tokens)};
    if (!setup.card.empty())
        arguments.insert(arguments.end(), {L"--card", std::wstring(setup.card.begin(), setup.card.end())});
    if (setup.personalised)
        arguments.push_back(L"--personalise");
    Start(arguments);
}

void ResumeCardService() {
    Start({}, true);
}

void StopCardService() {
    const Service service(SERVICE_STOP | SERVICE_QUERY_STATUS);
    const SERVICE_STATUS_PROCESS status = service.Status();
    if (status.dwCurrentState == SERVICE_STOPPED)
        return;
    const Handle process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
    SERVICE_STATUS stopping{};
    if (!ControlService(service.Get(), SERVICE_CONTROL_STOP, &stopping))
        throw Failure("the smart-card service did not take the stop", GetLastError());
    if (process)
        WaitForSingleObject(process.get(), INFINITE);
}

std::vector<TokenInfo> Tokens() {
    Answer answer(ControlRequest(Control::Tokens));
    std::vector<TokenInfo> tokens(answer->Count(16));
    for (TokenInfo& token : tokens) {
        token.reader = answer->Text();
        token.serialNumber = answer->Blob();
        const std::wstring card = answer->Text();
        token.card.assign(card.begin(), card.end());
        token.presence = static_cast<Presence>(answer->U32());
    }
    answer.Check();
    return tokens;
}

void Plug(unsigned token) {
    Command(Control::Plug, token);
}

void Pull(unsigned token) {
    Command(Control::Pull, token);
}

void RemoveCard(unsigned token) {
    Command(Control::RemoveCard, token);
}

void ResetToken(unsigned token) {
    Command(Control::Reset, token);
}

void PullAfter(unsigned token, uint32_t commands) {
    Command(Control::PullAfter, token, commands);
}

void ResetAfter(unsigned token, uint32_t commands) {
    Command(Control::ResetAfter, token, commands);
}

void GarbleNextAnswer(unsigned token) {
    Command(Control::SpoilNextAnswer, token, 1, UINT32_MAX);
}

void CutNextAnswer(unsigned token, uint32_t keepAtMost) {
    Command(Control::SpoilNextAnswer, token, 0, keepAtMost);
}

std::vector<Exchange> CommandLog(unsigned token) {
    Answer answer(ControlRequest(Control::CommandLog, token));
    std::vector<Exchange> log(answer->Count(8));
    for (Exchange& exchange : log) {
        exchange.command = answer->Blob();
        exchange.answer = answer->Blob();
    }
    answer.Check();
    return log;
}

void ClearCommandLog(unsigned token) {
    Command(Control::ClearCommandLog, token);
}

void OfferProtocols(unsigned token, uint32_t protocols) {
    Command(Control::OfferProtocols, token, protocols);
}

void SetStatusChangeLimit(uint32_t milliseconds) {
    Command(Control::SetStatusChangeLimit, milliseconds);
}

TransactionInfo Transaction(unsigned token) {
    Answer answer(ControlRequest(Control::Transaction, token));
    TransactionInfo info;
    info.holderProcess = answer->U32();
    info.depth = answer->U32();
    info.waiting = answer->U32();
    answer.Check();
    return info;
}

void WaitForBlockedCalls(uint32_t count) {
    Command(Control::WaitForBlockedCalls, count);
}

} // namespace useal::simulator
