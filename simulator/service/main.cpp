// The smart-card service. The service control manager starts it as SCardSvr; it holds the readers and cards of all
// client processes until it is told to stop.
//
// Start arguments (StartService), all optional:
//     --tokens N      N new tokens, each with its card plugged in
//     --card KIND     the kind of card in new tokens (the first that CardKinds lists by default)
//     --personalise   new 6200MQ cards are personalised as the module's initialisation leaves them, with the
//                     build's default PINs; without it they are factory blank. Other kinds of card stay as they are.
// Without --tokens the service takes up the tokens it had when it last stopped, cards and all, or else one new token.
#include "simulator/card/mq/mq_card.h"
#include "simulator/personalise/host.h"
#include "simulator/service/pcsc_codes.h"
#include "simulator/service/protocol.h"
#include "simulator/service/saved_tokens.h"
#include "simulator/service/server.h"

#include <windows.h>

#include <cwchar>
#include <exception>
#include <optional>

namespace useal::simulator {
namespace {

constexpr unsigned kMostTokens = 32;

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stopRequested = nullptr;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
    SetServiceStatus(g_status, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        SetEvent(g_stopRequested);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

struct Setup {
    std::optional<unsigned> tokens;
    std::string kind = CardKinds().front();
    bool personalise = false;
};

std::optional<Setup> ReadArguments(DWORD count, wchar_t** arguments) {
    Setup setup;
    // The first argument is the service's name.
    for (DWORD i = 1; i < count; ++i) {
        const std::wstring_view name = arguments[i];
        if (name == L"--personalise") {
            setup.personalise = true;
            continue;
        }
        if (++i >= count)
            return std::nullopt;
        const std::wstring_view value = arguments[i];
        if (name == L"--tokens") {
            wchar_t* end = nullptr;
            const unsigned long tokens = std::wcstoul(arguments[i], &end, 10);
            if (value.empty() || *end != L'\0' || tokens > kMostTokens)
                return std::nullopt;
            setup.tokens = static_cast<unsigned>(tokens);
        } else if (name == L"--card") {
            setup.kind.assign(value.begin(), value.end());
        } else {
            return std::nullopt;
        }
    }
    return setup;
}

// Before the card is in its reader, so that the token's command log and its first answer to reset are the client's.
bool Personalise(Card& card) {
    try {
        Host(card).Personalise();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::unique_ptr<Token>> MakeTokens(const std::vector<SavedToken>& saved, bool personalise = false) {
    std::vector<std::unique_ptr<Token>> tokens;
    for (unsigned i = 0; i < saved.size(); ++i) {
        std::unique_ptr<Card> card = MakeCard(saved[i].kind, {SerialNumber(i)}, saved[i].memory);
        if (!card)
            return {};
        const bool mqCard = saved[i].kind == mq::kMqCardKind || saved[i].kind == mq::kMqCardLaterKind;
        if (personalise && mqCard && !Personalise(*card))
            return {};
        tokens.push_back(
            std::make_unique<Token>(i, saved[i].kind, std::move(card), saved[i].presence, saved[i].protocols));
    }
    return tokens;
}

std::optional<std::vector<std::unique_ptr<Token>>> ChooseTokens(const Setup& setup) {
    if (!setup.tokens) {
        if (const auto saved = LoadSavedTokens())
            if (auto tokens = MakeTokens(*saved); tokens.size() == saved->size())
                return tokens;
    }
    const std::vector<SavedToken> fresh(
        setup.tokens.value_or(1), SavedToken{setup.kind, Presence::Present, pcsc::ProtocolT0 | pcsc::ProtocolT1, {}});
    auto tokens = MakeTokens(fresh, setup.personalise);
    if (tokens.size() != fresh.size())
        return std::nullopt;
    ForgetSavedTokens();
    return tokens;
}

void WINAPI ServiceMain(DWORD count, wchar_t** arguments) {
    g_status = RegisterServiceCtrlHandlerExW(kServiceName, OnControl, nullptr);
    if (!g_status)
        return;
    Report(SERVICE_START_PENDING);
    const std::optional<Setup> setup = ReadArguments(count, arguments);
    auto tokens = setup ? ChooseTokens(*setup) : std::nullopt;
    if (!tokens) {
        Report(SERVICE_STOPPED, ERROR_INVALID_PARAMETER);
        return;
    }

    ResourceManager manager(std::move(*tokens));
    const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE started = CreateEventW(nullptr, TRUE, FALSE, kStartedEvent);
    bool served = false;
    {
        Server server(manager, stop);
        if (started && server.Start()) {
            served = true;
            // Running before started: a client that sees the event may stop the service at once.
            Report(SERVICE_RUNNING);
            SetEvent(started);
            WaitForSingleObject(g_stopRequested, INFINITE);
            Report(SERVICE_STOP_PENDING);
            ResetEvent(started);
        }
        manager.Stop();
        SetEvent(stop);
    }
    if (served)
        SaveTokens(manager.Save());
    CloseHandle(started);
    CloseHandle(stop);
    // Another process that holds the pipe names keeps this service from starting.
    Report(SERVICE_STOPPED, served ? NO_ERROR : ERROR_ALREADY_EXISTS);
}

} // namespace
} // namespace useal::simulator

int main() {
    using namespace useal::simulator;
    g_stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t name[std::size(kServiceName)];
    std::wcscpy(name, kServiceName);
    const SERVICE_TABLE_ENTRYW services[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(services)) {
        std::fwprintf(stderr, L"This is the smart-card service %ls; the service control manager starts it.\n",
                      kServiceName);
        return 1;
    }
    return 0;
}
