// The service's one picture of its readers, cards, contexts, card handles and transactions, under one lock, and the
// PC/SC calls and test controls that act on it. A call that has to wait (a status change, a card that another
// handle's transaction holds) waits outside the lock and is woken by every change.
#pragma once

#include "simulator/service/token.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace useal::simulator {

// The client side of a call that waits: it can be woken, run out of time, be cancelled, or lose its client.
class Caller {
public:
    enum class Wake { Changed, TimedOut, Cancelled, Gone };
    // Waits for the wake event, the time-out, a cancellation or the end of the client.
    virtual Wake Wait(DWORD timeout) = 0;
    virtual HANDLE WakeEvent() const = 0;

protected:
    ~Caller() = default;
};

// Not a PC/SC result: the client went away while its call waited, so there is nobody to answer.
constexpr uint32_t kCallerGone = 0xFFFFFFFF;

struct ReaderState {
    std::wstring reader;
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    Bytes atr;
};

struct SavedToken {
    std::string kind;
    Presence presence;
    uint32_t protocols;
    Bytes memory;
};

class ResourceManager {
public:
    using ContextId = uint64_t;

    explicit ResourceManager(std::vector<std::unique_ptr<Token>> tokens);

    // Null once the service stops.
    ContextId OpenContext(uint32_t processId);
    // Ends the context's card handles, and the transactions that they hold.
    void CloseContext(ContextId context);

    uint32_t ListReaders(std::vector<std::wstring>& readers);
    uint32_t GetStatusChange(Caller& caller, uint32_t timeout, std::vector<ReaderState>& states);
    uint32_t Connect(ContextId context, const std::wstring& reader, uint32_t share, uint32_t protocols,
                     uint32_t& handle, uint32_t& protocol);
    uint32_t Reconnect(Caller& caller, ContextId context, uint32_t handle, uint32_t share, uint32_t protocols,
                       uint32_t initialisation, uint32_t& protocol);
    uint32_t Disconnect(ContextId context, uint32_t handle, uint32_t disposition);
    uint32_t BeginTransaction(Caller& caller, ContextId context, uint32_t handle);
    uint32_t EndTransaction(ContextId context, uint32_t handle, uint32_t disposition);
    uint32_t Transmit(Caller& caller, ContextId context, uint32_t handle, uint32_t protocol, ByteView command,
                      Bytes& answer);
    uint32_t Status(ContextId context, uint32_t handle, std::wstring& reader, uint32_t& state, uint32_t& protocol,
                    Bytes& atr);

    // What tests do. A token is named by its number; an unknown number answers SCARD_E_INVALID_VALUE.
    std::vector<TokenInfo> Tokens();
    uint32_t Plug(unsigned token);
    uint32_t Pull(unsigned token);
    uint32_t RemoveCard(unsigned token);
    uint32_t Reset(unsigned token);
    uint32_t PullAfter(unsigned token, uint32_t commands);
    uint32_t ResetAfter(unsigned token, uint32_t commands);
    uint32_t SpoilNextAnswer(unsigned token, bool invertFirstByte, uint32_t keepAtMost);
    uint32_t CommandLog(unsigned token, std::vector<Exchange>& log);
    uint32_t ClearCommandLog(unsigned token);
    uint32_t OfferProtocols(unsigned token, uint32_t protocols);
    void SetStatusChangeLimit(uint32_t milliseconds);
    uint32_t Transaction(unsigned token, TransactionInfo& info);
    uint32_t WaitForBlockedCalls(Caller& caller, uint32_t count);

    // Every waiting call ends, and every later one answers SCARD_E_SERVICE_STOPPED.
    void Stop();
    std::vector<SavedToken> Save();

private:
    struct Slot {
        std::unique_ptr<Token> token;
        uint32_t holder = 0; // the card handle whose transaction holds the card
        uint32_t depth = 0;
        uint32_t waiting = 0;
        uint32_t protocol = 0; // the protocol that the card speaks with its open handles
    };
    struct CardHandle {
        ContextId context;
        Slot* slot;
        uint64_t insertion;
        uint64_t resetsSeen;
        uint32_t protocol;
        uint32_t share;
    };
    using Attempt = std::optional<uint32_t>;

    template <class Try>
    uint32_t _Wait(std::unique_lock<std::mutex>& lock, Caller& caller, Slot* slot, uint64_t deadline, Try attempt,
                   bool counted = true);
    void _Changed();

    template <class Action>
    uint32_t _OnHandle(ContextId context, uint32_t handle, Action action);
    template <class Action>
    uint32_t _OnToken(unsigned token, Action action);

    Slot* _FindReader(const std::wstring& reader);
    bool _IsLive(const CardHandle& handle) const;
    uint32_t _Unreachable(const CardHandle& handle) const;
    uint32_t _Holder(Slot& slot);
    bool _HeldByAnother(Slot& slot, uint32_t handle);
    bool _OthersOpen(const Slot& slot, uint32_t except, bool exclusiveOnly) const;
    uint32_t _Negotiate(Slot& slot, uint32_t requested, uint32_t except, uint32_t& protocol);
    uint32_t _ReaderState(const std::wstring& reader, Bytes& atr);
    void _Detach(Slot& slot);

    std::mutex m_lock;
    std::vector<Slot> m_slots;
    std::map<ContextId, uint32_t> m_contexts; // and the process id of each
    std::map<uint32_t, CardHandle> m_handles;
    ContextId m_nextContext = 1;
    uint32_t m_nextHandle = 0x00EA0001;
    uint32_t m_readerListChanges = 0;
    uint32_t m_statusChangeLimit = 0;
    uint32_t m_blockedCalls = 0;
    bool m_stopping = false;
    std::set<HANDLE> m_sleepers; // wake events of the waiting calls
    std::set<HANDLE> m_watchers; // wake events of the tests that wait for calls to block
};

} // namespace useal::simulator
