#include "simulator/service/server.h"

#include "simulator/service/channel.h"
#include "simulator/service/pcsc_codes.h"
#include "simulator/service/protocol.h"

#include <sddl.h>

#include <algorithm>
#include <utility>

namespace useal::simulator {
namespace {

// More reader states than a status-change call can sensibly watch.
constexpr uint32_t kMostReaderStates = 64;

// Full access for the system and administrators, reading and writing for users, and a low integrity label so that
// sandboxed host programs reach the service too.
constexpr wchar_t kPipeAccess[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)(A;;GRGW;;;IU)S:(ML;;NW;;;LW)";

HANDLE CreateInstance(const wchar_t* name, bool first) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeAccess, SDDL_REVISION_1, &descriptor, nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // The first instance must be ours: a process that took the name before the service would hear its clients.
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const HANDLE pipe =
        CreateNamedPipeW(name, mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 1 << 16,
                         1 << 16, 0, descriptor ? &attributes : nullptr);
    LocalFree(descriptor);
    return pipe;
}

// The control requests that name a token and answer only a result.
using TokenAction = std::pair<Control, uint32_t (ResourceManager::*)(unsigned)>;
constexpr TokenAction kTokenActions[] = {
    {Control::Plug, &ResourceManager::Plug},
    {Control::Pull, &ResourceManager::Pull},
    {Control::RemoveCard, &ResourceManager::RemoveCard},
    {Control::Reset, &ResourceManager::Reset},
    {Control::ClearCommandLog, &ResourceManager::ClearCommandLog},
};

bool Complete(const MessageReader& request) {
    return request.Ok() && request.AtEnd();
}

std::wstring Wide(const std::string& text) {
    return {text.begin(), text.end()};
}

// A call of a connection that waits in the service: it wakes for a change, for a Cancel of its own number from its
// client, or ends when the client goes away.
class ConnectionCaller final : public Caller {
public:
    ConnectionCaller(Channel& channel, HANDLE stop)
        : m_channel(channel), m_stop(stop), m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~ConnectionCaller() { CloseHandle(m_wake); }
    ConnectionCaller(const ConnectionCaller&) = delete;
    ConnectionCaller& operator=(const ConnectionCaller&) = delete;

    void BeginCall(uint32_t number) { m_call = number; }

    Wake Wait(DWORD timeout) override {
        Bytes frame;
        switch (m_channel.Receive(frame, m_stop, m_wake, timeout)) {
        case Channel::Received::Frame: {
            MessageReader request(frame);
            const auto operation = static_cast<Request>(request.U32());
            const uint32_t call = request.U32();
            // While a call waits its client sends nothing but a Cancel.
            if (!Complete(request) || operation != Request::Cancel)
                return Wake::Gone;
            return call == m_call ? Wake::Cancelled : Wake::Changed;
        }
        case Channel::Received::Woken:
        case Channel::Received::Stopped:
            return Wake::Changed;
        case Channel::Received::TimedOut:
            return Wake::TimedOut;
        case Channel::Received::Broken:
            break;
        }
        return Wake::Gone;
    }
    HANDLE WakeEvent() const override { return m_wake; }

private:
    Channel& m_channel;
    HANDLE m_stop;
    HANDLE m_wake;
    uint32_t m_call = 0;
};

class ContextScope {
public:
    ContextScope(ResourceManager& manager, ResourceManager::ContextId context) : m_manager(manager), m_id(context) {}
    ~ContextScope() { m_manager.CloseContext(m_id); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    ResourceManager& m_manager;
    ResourceManager::ContextId m_id;
};

// Answers one PC/SC request into `answer`; false when the request is malformed or its client is gone.
bool AnswerRequest(ResourceManager& manager, ConnectionCaller& caller, ResourceManager::ContextId context,
                   Request operation, MessageReader& request, MessageWriter& answer) {
    switch (operation) {
    case Request::IsValid:
        if (!Complete(request))
            return false;
        answer.U32(pcsc::Success);
        return true;
    case Request::ListReaders: {
        if (!Complete(request))
            return false;
        std::vector<std::wstring> readers;
        answer.U32(manager.ListReaders(readers)).U32(static_cast<uint32_t>(readers.size()));
        for (const std::wstring& reader : readers)
            answer.Text(reader);
        return true;
    }
    case Request::GetStatusChange: {
        const uint32_t timeout = request.U32();
        std::vector<ReaderState> states(request.Count(8));
        for (ReaderState& state : states) {
            state.reader = request.Text();
            state.currentState = request.U32();
        }
        if (!Complete(request))
            return false;
        const uint32_t result =
            states.size() > kMostReaderStates ? pcsc::InvalidValue : manager.GetStatusChange(caller, timeout, states);
        if (result == kCallerGone)
            return false;
        answer.U32(result).U32(static_cast<uint32_t>(states.size()));
        for (const ReaderState& state : states)
            answer.U32(state.eventState).Blob(state.atr);
        return true;
    }
    case Request::Connect: {
        const std::wstring reader = request.Text();
        const uint32_t share = request.U32(), protocols = request.U32();
        if (!Complete(request))
            return false;
        uint32_t handle = 0, protocol = 0;
        answer.U32(manager.Connect(context, reader, share, protocols, handle, protocol)).U32(handle).U32(protocol);
        return true;
    }
    case Request::Reconnect: {
        const uint32_t handle = request.U32(), share = request.U32(), protocols = request.U32(),
                       initialisation = request.U32();
        if (!Complete(request))
            return false;
        uint32_t protocol = 0;
        const uint32_t result = manager.Reconnect(caller, context, handle, share, protocols, initialisation, protocol);
        if (result == kCallerGone)
            return false;
        answer.U32(result).U32(protocol);
        return true;
    }
    case Request::Disconnect: {
        const uint32_t handle = request.U32(), disposition = request.U32();
        if (!Complete(request))
            return false;
        answer.U32(manager.Disconnect(context, handle, disposition));
        return true;
    }
    case Request::BeginTransaction: {
        const uint32_t handle = request.U32();
        if (!Complete(request))
            return false;
        const uint32_t result = manager.BeginTransaction(caller, context, handle);
        if (result == kCallerGone)
            return false;
        answer.U32(result);
        return true;
    }
    case Request::EndTransaction: {
        const uint32_t handle = request.U32(), disposition = request.U32();
        if (!Complete(request))
            return false;
        answer.U32(manager.EndTransaction(context, handle, disposition));
        return true;
    }
    case Request::Transmit: {
        const uint32_t handle = request.U32(), protocol = request.U32();
        const Bytes command = request.Blob();
        if (!Complete(request))
            return false;
        Bytes response;
        const uint32_t result = manager.Transmit(caller, context, handle, protocol, command, response);
        if (result == kCallerGone)
            return false;
        answer.U32(result).Blob(response);
        return true;
    }
    case Request::Status: {
        const uint32_t handle = request.U32();
        if (!Complete(request))
            return false;
        std::wstring reader;
        uint32_t state = 0, protocol = 0;
        Bytes atr;
        answer.U32(manager.Status(context, handle, reader, state, protocol, atr)).Text(reader).U32(state);
        answer.U32(protocol).Blob(atr);
        return true;
    }
    case Request::Establish:
    case Request::Cancel:
        break;
    }
    return false;
}

bool AnswerControl(ResourceManager& manager, ConnectionCaller& caller, Control operation, MessageReader& request,
                   MessageWriter& answer) {
    switch (operation) {
    case Control::Tokens: {
        if (!Complete(request))
            return false;
        const auto tokens = manager.Tokens();
        answer.U32(pcsc::Success).U32(static_cast<uint32_t>(tokens.size()));
        for (const auto& token : tokens)
            answer.Text(token.reader).Blob(token.serialNumber).Text(Wide(token.card)).U32(uint32_t(token.presence));
        return true;
    }
    case Control::CommandLog: {
        const uint32_t token = request.U32();
        if (!Complete(request))
            return false;
        std::vector<Exchange> log;
        answer.U32(manager.CommandLog(token, log)).U32(static_cast<uint32_t>(log.size()));
        for (const Exchange& exchange : log)
            answer.Blob(exchange.command).Blob(exchange.answer);
        return true;
    }
    case Control::Transaction: {
        const uint32_t token = request.U32();
        if (!Complete(request))
            return false;
        TransactionInfo info;
        answer.U32(manager.Transaction(token, info)).U32(info.holderProcess).U32(info.depth).U32(info.waiting);
        return true;
    }
    case Control::WaitForBlockedCalls: {
        const uint32_t count = request.U32();
        if (!Complete(request))
            return false;
        const uint32_t result = manager.WaitForBlockedCalls(caller, count);
        if (result == kCallerGone)
            return false;
        answer.U32(result);
        return true;
    }
    case Control::SetStatusChangeLimit: {
        const uint32_t milliseconds = request.U32();
        if (!Complete(request))
            return false;
        manager.SetStatusChangeLimit(milliseconds);
        answer.U32(pcsc::Success);
        return true;
    }
    case Control::PullAfter:
    case Control::ResetAfter: {
        const uint32_t token = request.U32(), commands = request.U32();
        if (!Complete(request))
            return false;
        answer.U32(operation == Control::PullAfter ? manager.PullAfter(token, commands)
                                                   : manager.ResetAfter(token, commands));
        return true;
    }
    case Control::SpoilNextAnswer: {
        const uint32_t token = request.U32(), invertFirstByte = request.U32(), keepAtMost = request.U32();
        if (!Complete(request))
            return false;
        answer.U32(manager.SpoilNextAnswer(token, invertFirstByte != 0, keepAtMost));
        return true;
    }
    case Control::OfferProtocols: {
        const uint32_t token = request.U32(), protocols = request.U32();
        if (!Complete(request))
            return false;
        answer.U32(manager.OfferProtocols(token, protocols));
        return true;
    }
    case Control::Plug:
    case Control::Pull:
    case Control::RemoveCard:
    case Control::Reset:
    case Control::ClearCommandLog: {
        const uint32_t token = request.U32();
        if (!Complete(request))
            return false;
        const auto action = std::ranges::find(kTokenActions, operation, &TokenAction::first)->second;
        answer.U32((manager.*action)(token));
        return true;
    }
    }
    return false;
}

} // namespace

Server::Server(ResourceManager& manager, HANDLE stop) : m_manager(manager), m_stop(stop) {}

Server::~Server() {
    for (std::thread& listener : m_listeners)
        if (listener.joinable())
            listener.join();
    std::unique_lock lock(m_lock);
    m_ended.wait(lock, [&] { return m_connections == 0; });
}

bool Server::Start() {
    const HANDLE service = CreateInstance(kServicePipe, true);
    const HANDLE control = CreateInstance(kControlPipe, true);
    if (service == INVALID_HANDLE_VALUE || control == INVALID_HANDLE_VALUE) {
        CloseHandle(service);
        CloseHandle(control);
        return false;
    }
    m_listeners[0] = std::thread(&Server::_Listen, this, service, kServicePipe, false);
    m_listeners[1] = std::thread(&Server::_Listen, this, control, kControlPipe, true);
    return true;
}

void Server::_Listen(HANDLE pipe, const wchar_t* name, bool control) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (pipe != INVALID_HANDLE_VALUE) {
        bool connected = ConnectNamedPipe(pipe, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            const HANDLE handles[] = {overlapped.hEvent, m_stop};
            DWORD transferred = 0;
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &overlapped);
                GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
                CloseHandle(pipe);
                break;
            }
            connected = GetOverlappedResult(pipe, &overlapped, &transferred, FALSE);
        }
        // The next instance is made before this one is handed on: while the connected one is the only instance,
        // clients find the pipe busy and wait, but once it is closed they would find no pipe at all.
        HANDLE next = INVALID_HANDLE_VALUE;
        while (next == INVALID_HANDLE_VALUE && WaitForSingleObject(m_stop, 0) == WAIT_TIMEOUT) {
            next = CreateInstance(name, false);
            if (next == INVALID_HANDLE_VALUE)
                WaitForSingleObject(m_stop, 100);
        }
        if (connected) {
            {
                const std::lock_guard lock(m_lock);
                ++m_connections;
            }
            std::thread(&Server::_Serve, this, std::make_unique<Channel>(pipe, kLargestRequest), control).detach();
        } else {
            CloseHandle(pipe);
        }
        pipe = next;
    }
    CloseHandle(overlapped.hEvent);
}

void Server::_Serve(std::unique_ptr<Channel> channel, bool control) {
    try {
        if (control)
            _ServeControl(*channel);
        else
            _ServeClient(*channel);
    } catch (...) {
        // Out of memory for one client's request: that client loses its connection, the others go on.
    }
    channel.reset();
    const std::lock_guard lock(m_lock);
    --m_connections;
    m_ended.notify_all();
}

void Server::_ServeClient(Channel& channel) {
    Bytes frame;
    if (channel.Receive(frame, m_stop) != Channel::Received::Frame)
        return;
    MessageReader first(frame);
    const auto operation = static_cast<Request>(first.U32());
    first.U32();
    const uint32_t scope = first.U32(), processId = first.U32();
    if (!Complete(first) || operation != Request::Establish)
        return;
    if (scope > 2) {
        channel.Send(MessageWriter().U32(pcsc::InvalidValue).Take(), m_stop);
        return;
    }
    const ResourceManager::ContextId context = m_manager.OpenContext(processId);
    if (context == 0)
        return;
    const ContextScope scoped(m_manager, context);
    if (!channel.Send(MessageWriter().U32(pcsc::Success).Take(), m_stop))
        return;

    ConnectionCaller caller(channel, m_stop);
    while (channel.Receive(frame, m_stop) == Channel::Received::Frame) {
        MessageReader request(frame);
        const auto operation = static_cast<Request>(request.U32());
        const uint32_t call = request.U32();
        // A Cancel that comes when nothing waits has nothing to end.
        if (operation == Request::Cancel) {
            if (!Complete(request))
                return;
            continue;
        }
        caller.BeginCall(call);
        MessageWriter answer;
        if (!AnswerRequest(m_manager, caller, context, operation, request, answer) ||
            !channel.Send(answer.Take(), m_stop))
            return;
    }
}

void Server::_ServeControl(Channel& channel) {
    ConnectionCaller caller(channel, m_stop);
    Bytes frame;
    while (channel.Receive(frame, m_stop) == Channel::Received::Frame) {
        MessageReader request(frame);
        const auto operation = static_cast<Control>(request.U32());
        MessageWriter answer;
        if (!AnswerControl(m_manager, caller, operation, request, answer) || !channel.Send(answer.Take(), m_stop))
            return;
    }
}

} // namespace useal::simulator
