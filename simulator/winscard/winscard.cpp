// The stand-in for the platform's winscard.dll: each PC/SC function is a request to the smart-card service, which
// holds the readers and cards of every process. A context is a connection of its own to the service, so that the
// service ends the context's card handles and transactions when the connection ends, however the process ended.

// This library defines the protocol control blocks that the header declares as imported.
#define WINSCARDDATA
#include "simulator/service/channel.h"
#include "simulator/service/pcsc_codes.h"
#include "simulator/service/protocol.h"

#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>

namespace pcsc = useal::simulator::pcsc;

// The service's values are the platform's.
static_assert(pcsc::Cancelled == static_cast<uint32_t>(SCARD_E_CANCELLED) &&
              pcsc::InvalidHandle == static_cast<uint32_t>(SCARD_E_INVALID_HANDLE) &&
              pcsc::InvalidParameter == static_cast<uint32_t>(SCARD_E_INVALID_PARAMETER) &&
              pcsc::UnknownReader == static_cast<uint32_t>(SCARD_E_UNKNOWN_READER) &&
              pcsc::Timeout == static_cast<uint32_t>(SCARD_E_TIMEOUT) &&
              pcsc::SharingViolation == static_cast<uint32_t>(SCARD_E_SHARING_VIOLATION) &&
              pcsc::NoSmartcard == static_cast<uint32_t>(SCARD_E_NO_SMARTCARD) &&
              pcsc::ProtoMismatch == static_cast<uint32_t>(SCARD_E_PROTO_MISMATCH) &&
              pcsc::InvalidValue == static_cast<uint32_t>(SCARD_E_INVALID_VALUE) &&
              pcsc::NotTransacted == static_cast<uint32_t>(SCARD_E_NOT_TRANSACTED) &&
              pcsc::ReaderUnavailable == static_cast<uint32_t>(SCARD_E_READER_UNAVAILABLE) &&
              pcsc::NoService == static_cast<uint32_t>(SCARD_E_NO_SERVICE) &&
              pcsc::ServiceStopped == static_cast<uint32_t>(SCARD_E_SERVICE_STOPPED) &&
              pcsc::NoReadersAvailable == static_cast<uint32_t>(SCARD_E_NO_READERS_AVAILABLE) &&
              pcsc::ResetCard == static_cast<uint32_t>(SCARD_W_RESET_CARD) &&
              pcsc::RemovedCard == static_cast<uint32_t>(SCARD_W_REMOVED_CARD));
static_assert(pcsc::StateIgnore == SCARD_STATE_IGNORE && pcsc::StateChanged == SCARD_STATE_CHANGED &&
              pcsc::StateUnknown == SCARD_STATE_UNKNOWN && pcsc::StateUnavailable == SCARD_STATE_UNAVAILABLE &&
              pcsc::StateEmpty == SCARD_STATE_EMPTY && pcsc::StatePresent == SCARD_STATE_PRESENT &&
              pcsc::StateExclusive == SCARD_STATE_EXCLUSIVE && pcsc::StateInUse == SCARD_STATE_INUSE &&
              pcsc::StateMute == SCARD_STATE_MUTE && pcsc::StateUnpowered == SCARD_STATE_UNPOWERED);
static_assert(pcsc::CardSpecific == SCARD_SPECIFIC && pcsc::ProtocolT0 == SCARD_PROTOCOL_T0 &&
              pcsc::ProtocolT1 == SCARD_PROTOCOL_T1 && pcsc::ShareExclusive == SCARD_SHARE_EXCLUSIVE &&
              pcsc::ShareShared == SCARD_SHARE_SHARED && pcsc::LeaveCard == SCARD_LEAVE_CARD &&
              pcsc::ResetCardOnRelease == SCARD_RESET_CARD && pcsc::UnpowerCard == SCARD_UNPOWER_CARD &&
              pcsc::EjectCard == SCARD_EJECT_CARD && pcsc::Infinite == INFINITE);

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace useal::simulator {
namespace {

// The longest command that a reader carries: an extended APDU with 65535 bytes each way.
constexpr DWORD kLongestCommand = 65544;
constexpr size_t kAtrCapacity = sizeof SCARD_READERSTATEW::rgbAtr;

LONG Result(uint32_t value) {
    return static_cast<LONG>(value);
}

// One PC/SC context: a connection to the service, one call at a time. Once the service has gone away the context
// answers SCARD_E_SERVICE_STOPPED for good.
class Context {
public:
    explicit Context(std::unique_ptr<Channel> channel) : m_channel(std::move(channel)) {}

    // Sends one request and waits for its answer; the answer starts with the service's result.
    template <class Fields>
    LONG Call(Request operation, Fields fields, Bytes& answer) {
        const std::lock_guard calling(m_calling);
        if (m_gone)
            return Result(pcsc::ServiceStopped);
        const uint32_t number = m_nextCall++;
        MessageWriter request;
        request.U32(static_cast<uint32_t>(operation)).U32(number);
        fields(request);
        m_current = number;
        m_gone = !m_channel->Send(request.Take()) || m_channel->Receive(answer) != Channel::Received::Frame;
        m_current = 0;
        return m_gone ? Result(pcsc::ServiceStopped) : SCARD_S_SUCCESS;
    }

    // Whether the context still reaches the service. While another thread's call waits in the service (a status
    // change, for one), the channel is known to be alive and nobody waits behind that call, as PC/SC's own check
    // waits for no other call of the context.
    LONG CheckValid() {
        std::unique_lock calling(m_calling, std::try_to_lock);
        if (!calling.owns_lock())
            return m_gone ? Result(pcsc::ServiceStopped) : SCARD_S_SUCCESS;
        calling.unlock();
        Bytes answer;
        const LONG sent = Call(
            Request::IsValid, [](MessageWriter&) {}, answer);
        return sent != SCARD_S_SUCCESS ? sent : Result(MessageReader(answer).U32());
    }

    // Ends the call that waits in the service, if there is one; it comes from another thread than the call.
    void Cancel() {
        if (const uint32_t number = m_current)
            m_channel->Send(MessageWriter().U32(static_cast<uint32_t>(Request::Cancel)).U32(number).Take());
    }

private:
    std::mutex m_calling;
    std::unique_ptr<Channel> m_channel;
    uint32_t m_nextCall = 1;
    std::atomic<bool> m_gone = false;
    std::atomic<uint32_t> m_current = 0;
};

struct CardHandle {
    std::shared_ptr<Context> context;
    SCARDCONTEXT owner;
    uint32_t id;
};

// The process's contexts, card handles and memory handed out with SCARD_AUTOALLOCATE. A handle is looked up, never
// trusted: a value that was never given out, or was released, answers SCARD_E_INVALID_HANDLE.
class Handles {
public:
    SCARDCONTEXT AddContext(std::shared_ptr<Context> context) {
        const std::lock_guard lock(m_lock);
        const ULONG_PTR value = m_next++;
        m_contexts.emplace(value, std::move(context));
        return value;
    }
    std::shared_ptr<Context> FindContext(SCARDCONTEXT value) {
        const std::lock_guard lock(m_lock);
        const auto found = m_contexts.find(value);
        return found == m_contexts.end() ? nullptr : found->second;
    }
    std::shared_ptr<Context> RemoveContext(SCARDCONTEXT value) {
        const std::lock_guard lock(m_lock);
        const auto found = m_contexts.find(value);
        if (found == m_contexts.end())
            return nullptr;
        std::shared_ptr<Context> context = std::move(found->second);
        m_contexts.erase(found);
        std::erase_if(m_cards, [&](const auto& card) { return card.second.owner == value; });
        return context;
    }

    SCARDHANDLE AddCard(SCARDCONTEXT owner, std::shared_ptr<Context> context, uint32_t id) {
        const std::lock_guard lock(m_lock);
        const ULONG_PTR value = m_next++;
        m_cards.emplace(value, CardHandle{std::move(context), owner, id});
        return value;
    }
    std::optional<CardHandle> FindCard(SCARDHANDLE value) {
        const std::lock_guard lock(m_lock);
        const auto found = m_cards.find(value);
        return found == m_cards.end() ? std::nullopt : std::optional(found->second);
    }
    void RemoveCard(SCARDHANDLE value) {
        const std::lock_guard lock(m_lock);
        m_cards.erase(value);
    }

    void* Allocate(size_t size) {
        void* memory = HeapAlloc(GetProcessHeap(), 0, size);
        const std::lock_guard lock(m_lock);
        if (memory)
            m_allocations.insert(memory);
        return memory;
    }
    bool Free(const void* memory) {
        const std::lock_guard lock(m_lock);
        if (!m_allocations.erase(const_cast<void*>(memory)))
            return false;
        HeapFree(GetProcessHeap(), 0, const_cast<void*>(memory));
        return true;
    }

private:
    std::mutex m_lock;
    ULONG_PTR m_next = 0xCA5D0001;
    std::map<SCARDCONTEXT, std::shared_ptr<Context>> m_contexts;
    std::map<SCARDHANDLE, CardHandle> m_cards;
    std::set<void*> m_allocations;
};

Handles& Table() {
    static Handles handles;
    return handles;
}

std::shared_ptr<Context> OpenContext(DWORD scope, LONG& result) {
    std::unique_ptr<Channel> channel = Channel::Connect(kServicePipe, kLargestAnswer);
    if (!channel) {
        result = Result(pcsc::NoService);
        return nullptr;
    }
    auto context = std::make_shared<Context>(std::move(channel));
    Bytes answer;
    result = context->Call(
        Request::Establish, [&](MessageWriter& request) { request.U32(scope).U32(GetCurrentProcessId()); }, answer);
    MessageReader reader(answer);
    if (result == SCARD_S_SUCCESS)
        result = Result(reader.U32());
    if (result == SCARD_S_SUCCESS && !reader.Ok())
        result = SCARD_F_INTERNAL_ERROR;
    return result == SCARD_S_SUCCESS ? context : nullptr;
}

// Hands out a result of `size` elements as PC/SC does: its size alone for a null buffer, a copy into memory of our
// own for SCARD_AUTOALLOCATE (the buffer argument then points to the pointer), else a copy into the caller's
// buffer when it is long enough. `length` counts elements.
template <class Element>
LONG HandOut(const Element* data, size_t size, void* buffer, DWORD* length) {
    if (!buffer) {
        *length = static_cast<DWORD>(size);
        return SCARD_S_SUCCESS;
    }
    Element* into = static_cast<Element*>(buffer);
    if (*length == SCARD_AUTOALLOCATE) {
        into = static_cast<Element*>(Table().Allocate(size * sizeof(Element)));
        if (!into)
            return SCARD_E_NO_MEMORY;
        *static_cast<Element**>(buffer) = into;
    } else if (*length < size) {
        *length = static_cast<DWORD>(size);
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(data, data + size, into);
    *length = static_cast<DWORD>(size);
    return SCARD_S_SUCCESS;
}

// A call on a card handle: looks the handle up, sends, and leaves the answer after the result in `reader`.
template <class Fields>
LONG CardCall(SCARDHANDLE card, Request operation, Fields fields, Bytes& answer, MessageReader& reader) {
    const std::optional<CardHandle> handle = Table().FindCard(card);
    if (!handle)
        return SCARD_E_INVALID_HANDLE;
    const LONG sent = handle->context->Call(
        operation,
        [&](MessageWriter& request) {
            request.U32(handle->id);
            fields(request);
        },
        answer);
    if (sent != SCARD_S_SUCCESS)
        return sent;
    reader = MessageReader(answer);
    const LONG result = Result(reader.U32());
    return reader.Ok() ? result : SCARD_F_INTERNAL_ERROR;
}

void NoFields(MessageWriter&) {}

} // namespace
} // namespace useal::simulator

using namespace useal::simulator;

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    if (!context)
        return SCARD_E_INVALID_PARAMETER;
    if (scope > SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    LONG result = SCARD_S_SUCCESS;
    std::shared_ptr<Context> opened = OpenContext(scope, result);
    if (opened)
        *context = Table().AddContext(std::move(opened));
    return result;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT value) {
    const std::shared_ptr<Context> context = Table().RemoveContext(value);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    // A call of another thread that still waits on the context ends; the connection closes after it.
    context->Cancel();
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT value) {
    const std::shared_ptr<Context> context = Table().FindContext(value);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    return context->CheckValid();
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT value, LPCWSTR, LPWSTR readers, LPDWORD length) {
    if (!length)
        return SCARD_E_INVALID_PARAMETER;
    LONG result = SCARD_S_SUCCESS;
    // Without a context the readers are listed through one of the moment.
    std::shared_ptr<Context> context = value ? Table().FindContext(value) : OpenContext(SCARD_SCOPE_USER, result);
    if (!context)
        return value ? SCARD_E_INVALID_HANDLE : result;
    Bytes answer;
    if (const LONG sent = context->Call(Request::ListReaders, NoFields, answer); sent != SCARD_S_SUCCESS)
        return sent;
    MessageReader reader(answer);
    result = Result(reader.U32());
    std::wstring names;
    for (uint32_t count = reader.Count(4); count != 0; --count)
        names += reader.Text() + L'\0';
    names += L'\0';
    if (!reader.Ok())
        return SCARD_F_INTERNAL_ERROR;
    if (result != SCARD_S_SUCCESS)
        return result;
    return HandOut(names.data(), names.size(), readers, length);
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
    return Table().Free(memory) ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT value, DWORD timeout, LPSCARD_READERSTATEW states, DWORD count) {
    const std::shared_ptr<Context> context = Table().FindContext(value);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    if (count != 0 && !states)
        return SCARD_E_INVALID_PARAMETER;
    const std::span entries(states, count);
    if (std::ranges::any_of(entries, [](const SCARD_READERSTATEW& entry) { return !entry.szReader; }))
        return SCARD_E_INVALID_VALUE;
    Bytes answer;
    const LONG sent = context->Call(
        Request::GetStatusChange,
        [&](MessageWriter& request) {
            request.U32(timeout).U32(count);
            for (const SCARD_READERSTATEW& entry : entries)
                request.Text(entry.szReader).U32(entry.dwCurrentState);
        },
        answer);
    if (sent != SCARD_S_SUCCESS)
        return sent;
    MessageReader reader(answer);
    const LONG result = Result(reader.U32());
    if (result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT)
        return reader.Ok() ? result : SCARD_F_INTERNAL_ERROR;
    if (reader.U32() != count)
        return SCARD_F_INTERNAL_ERROR;
    for (SCARD_READERSTATEW& entry : entries) {
        const uint32_t state = reader.U32();
        const Bytes atr = reader.Blob();
        if (!reader.Ok())
            return SCARD_F_INTERNAL_ERROR;
        entry.dwEventState = state;
        entry.cbAtr = static_cast<DWORD>(std::min(atr.size(), kAtrCapacity));
        std::copy_n(atr.begin(), entry.cbAtr, entry.rgbAtr);
    }
    return result;
}

LONG WINAPI SCardCancel(SCARDCONTEXT value) {
    const std::shared_ptr<Context> context = Table().FindContext(value);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    context->Cancel();
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectW(SCARDCONTEXT value, LPCWSTR readerName, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                          LPDWORD activeProtocol) {
    const std::shared_ptr<Context> context = Table().FindContext(value);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    if (!readerName || !card || !activeProtocol)
        return SCARD_E_INVALID_PARAMETER;
    Bytes answer;
    const LONG sent = context->Call(
        Request::Connect, [&](MessageWriter& request) { request.Text(readerName).U32(share).U32(protocols); }, answer);
    if (sent != SCARD_S_SUCCESS)
        return sent;
    MessageReader reader(answer);
    const LONG result = Result(reader.U32());
    const uint32_t id = reader.U32(), protocol = reader.U32();
    if (!reader.Ok())
        return SCARD_F_INTERNAL_ERROR;
    if (result == SCARD_S_SUCCESS) {
        *card = Table().AddCard(value, context, id);
        *activeProtocol = protocol;
    }
    return result;
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialisation,
                           LPDWORD activeProtocol) {
    Bytes answer;
    MessageReader reader(answer);
    const LONG result = CardCall(
        card, Request::Reconnect,
        [&](MessageWriter& request) { request.U32(share).U32(protocols).U32(initialisation); }, answer, reader);
    const uint32_t protocol = reader.U32();
    if (result == SCARD_S_SUCCESS && activeProtocol)
        *activeProtocol = protocol;
    return result;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    Bytes answer;
    MessageReader reader(answer);
    const LONG result = CardCall(
        card, Request::Disconnect, [&](MessageWriter& request) { request.U32(disposition); }, answer, reader);
    // The handle is gone unless the call was refused as such; also when the service is.
    if (result != SCARD_E_INVALID_VALUE)
        Table().RemoveCard(card);
    return result;
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE card) {
    Bytes answer;
    MessageReader reader(answer);
    return CardCall(card, Request::BeginTransaction, NoFields, answer, reader);
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    Bytes answer;
    MessageReader reader(answer);
    return CardCall(
        card, Request::EndTransaction, [&](MessageWriter& request) { request.U32(disposition); }, answer, reader);
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendPci, LPCBYTE command, DWORD commandLength,
                          LPSCARD_IO_REQUEST, LPBYTE response, LPDWORD responseLength) {
    if (!sendPci || sendPci->cbPciLength < sizeof(SCARD_IO_REQUEST) || !command || commandLength == 0 ||
        commandLength > kLongestCommand || !response || !responseLength || *responseLength == SCARD_AUTOALLOCATE)
        return SCARD_E_INVALID_PARAMETER;
    Bytes answer;
    MessageReader reader(answer);
    const LONG result = CardCall(
        card, Request::Transmit,
        [&](MessageWriter& request) {
            request.U32(sendPci->dwProtocol).Blob({command, commandLength});
        },
        answer, reader);
    const Bytes received = reader.Blob();
    if (result != SCARD_S_SUCCESS)
        return result;
    if (!reader.Ok())
        return SCARD_F_INTERNAL_ERROR;
    return HandOut(received.data(), received.size(), response, responseLength);
}

LONG WINAPI SCardStatusW(SCARDHANDLE card, LPWSTR readerNames, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
                         LPBYTE atr, LPDWORD atrLength) {
    Bytes answer;
    MessageReader reader(answer);
    const LONG result = CardCall(card, Request::Status, NoFields, answer, reader);
    const std::wstring names = reader.Text() + std::wstring(2, L'\0');
    const uint32_t cardState = reader.U32(), cardProtocol = reader.U32();
    const Bytes cardAtr = reader.Blob();
    if (result != SCARD_S_SUCCESS)
        return result;
    if (!reader.Ok())
        return SCARD_F_INTERNAL_ERROR;
    if (state)
        *state = cardState;
    if (protocol)
        *protocol = cardProtocol;
    LONG handedOut = SCARD_S_SUCCESS;
    if (readerLength)
        handedOut = HandOut(names.data(), names.size(), readerNames, readerLength);
    if (atrLength) {
        const LONG atrResult = HandOut(cardAtr.data(), cardAtr.size(), atr, atrLength);
        if (handedOut == SCARD_S_SUCCESS)
            handedOut = atrResult;
    }
    return handedOut;
}

} // extern "C"

namespace {

std::mutex g_startedLock;
HANDLE g_started = nullptr;
unsigned g_startedUsers = 0;

} // namespace

extern "C" {

// The event exists before the service does, so that a client can wait for the service to come up.
HANDLE WINAPI SCardAccessStartedEvent() {
    const std::lock_guard lock(g_startedLock);
    if (!g_started)
        g_started = CreateEventW(nullptr, TRUE, FALSE, kStartedEvent);
    if (g_started)
        ++g_startedUsers;
    return g_started;
}

void WINAPI SCardReleaseStartedEvent() {
    const std::lock_guard lock(g_startedLock);
    if (g_startedUsers != 0 && --g_startedUsers == 0) {
        CloseHandle(g_started);
        g_started = nullptr;
    }
}

} // extern "C"
