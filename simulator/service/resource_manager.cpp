#include "simulator/service/resource_manager.h"

#include "simulator/service/pcsc_codes.h"

#include <algorithm>
#include <cwctype>

namespace useal::simulator {
namespace {

constexpr uint64_t kNoDeadline = ~uint64_t{0};
constexpr uint32_t kProtocols = pcsc::ProtocolT0 | pcsc::ProtocolT1;
// The flags whose difference from the caller's view is a change; CHANGED and IGNORE are the caller's own.
constexpr uint32_t kComparedStates = pcsc::StateUnknown | pcsc::StateUnavailable | pcsc::StateEmpty |
                                     pcsc::StatePresent | pcsc::StateExclusive | pcsc::StateInUse | pcsc::StateMute |
                                     pcsc::StateUnpowered;

// Reader names are compared without regard to the case of letters.
bool SameReader(std::wstring_view a, std::wstring_view b) {
    return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// Whether a reader's state differs from what the caller knows of it. A caller that keeps no count (high half zero)
// sees changes of the flags only; the plug-and-play reader has nothing but its count.
bool Differs(std::wstring_view reader, uint32_t known, uint32_t now) {
    if (known & pcsc::StateIgnore)
        return false;
    if (SameReader(reader, pcsc::PlugAndPlayReader))
        return known >> 16 != now >> 16;
    return ((known ^ now) & kComparedStates) != 0 || (known >> 16 != 0 && known >> 16 != now >> 16);
}

bool IsResetting(uint32_t disposition) {
    return disposition == pcsc::ResetCardOnRelease || disposition == pcsc::UnpowerCard;
}

bool IsKnownDisposition(uint32_t disposition) {
    return disposition <= pcsc::EjectCard;
}

uint64_t Deadline(uint32_t timeout, uint32_t limit) {
    if (limit != 0)
        timeout = std::min(timeout, limit);
    return timeout == pcsc::Infinite ? kNoDeadline : GetTickCount64() + timeout;
}

} // namespace

ResourceManager::ResourceManager(std::vector<std::unique_ptr<Token>> tokens) {
    for (auto& token : tokens) {
        if (token->GetPresence() != Presence::Unplugged)
            ++m_readerListChanges;
        m_slots.push_back(Slot{std::move(token)});
    }
}

// A call that cannot go on yet tries again whenever anything changes, until it has an answer, its time is up, it
// is cancelled, its client is gone or the service stops.
template <class Try>
uint32_t ResourceManager::_Wait(std::unique_lock<std::mutex>& lock, Caller& caller, Slot* slot, uint64_t deadline,
                                Try attempt, bool counted) {
    for (;;) {
        if (m_stopping)
            return pcsc::ServiceStopped;
        if (const Attempt result = attempt())
            return *result;
        const uint64_t now = GetTickCount64();
        if (deadline != kNoDeadline && now >= deadline)
            return pcsc::Timeout;

        if (counted) {
            ++m_blockedCalls;
            if (slot)
                ++slot->waiting;
            for (const HANDLE watcher : m_watchers)
                SetEvent(watcher);
            m_sleepers.insert(caller.WakeEvent());
        } else {
            m_watchers.insert(caller.WakeEvent());
        }
        lock.unlock();
        const Caller::Wake wake = caller.Wait(deadline == kNoDeadline ? INFINITE : static_cast<DWORD>(deadline - now));
        lock.lock();
        if (counted) {
            m_sleepers.erase(caller.WakeEvent());
            --m_blockedCalls;
            if (slot)
                --slot->waiting;
        } else {
            m_watchers.erase(caller.WakeEvent());
        }

        if (wake == Caller::Wake::Cancelled)
            return pcsc::Cancelled;
        if (wake == Caller::Wake::Gone)
            return kCallerGone;
    }
}

void ResourceManager::_Changed() {
    for (const HANDLE sleeper : m_sleepers)
        SetEvent(sleeper);
}

ResourceManager::ContextId ResourceManager::OpenContext(uint32_t processId) {
    const std::lock_guard lock(m_lock);
    if (m_stopping)
        return 0;
    m_contexts.emplace(m_nextContext, processId);
    return m_nextContext++;
}

void ResourceManager::CloseContext(ContextId context) {
    const std::lock_guard lock(m_lock);
    std::erase_if(m_handles, [&](const auto& entry) {
        const auto& [id, handle] = entry;
        if (handle.context != context)
            return false;
        if (handle.slot->holder == id)
            handle.slot->holder = handle.slot->depth = 0;
        return true;
    });
    m_contexts.erase(context);
    _Changed();
}

uint32_t ResourceManager::ListReaders(std::vector<std::wstring>& readers) {
    const std::lock_guard lock(m_lock);
    if (m_stopping)
        return pcsc::ServiceStopped;
    readers.clear();
    for (const Slot& slot : m_slots)
        if (slot.token->GetPresence() != Presence::Unplugged)
            readers.push_back(slot.token->ReaderName());
    return readers.empty() ? pcsc::NoReadersAvailable : pcsc::Success;
}

uint32_t ResourceManager::_ReaderState(const std::wstring& reader, Bytes& atr) {
    atr.clear();
    if (SameReader(reader, pcsc::PlugAndPlayReader))
        return m_readerListChanges << 16;
    const Slot* slot = _FindReader(reader);
    if (!slot)
        return pcsc::StateUnknown | pcsc::StateIgnore;
    const Token& token = *slot->token;
    const uint32_t count = token.EventCount() << 16;
    switch (token.GetPresence()) {
    case Presence::Unplugged:
        return pcsc::StateUnavailable | count;
    case Presence::Empty:
        return pcsc::StateEmpty | count;
    case Presence::Present:
        break;
    }
    atr = token.Atr();
    uint32_t state = pcsc::StatePresent | count;
    if (_OthersOpen(*slot, 0, false))
        state |= pcsc::StateInUse;
    if (_OthersOpen(*slot, 0, true))
        state |= pcsc::StateExclusive;
    return state;
}

uint32_t ResourceManager::GetStatusChange(Caller& caller, uint32_t timeout, std::vector<ReaderState>& states) {
    std::unique_lock lock(m_lock);
    if (states.empty())
        return pcsc::InvalidValue;
    return _Wait(lock, caller, nullptr, Deadline(timeout, m_statusChangeLimit), [&]() -> Attempt {
        bool changed = false;
        for (ReaderState& entry : states) {
            const uint32_t now = _ReaderState(entry.reader, entry.atr);
            const bool differs = Differs(entry.reader, entry.currentState, now);
            entry.eventState = now | (differs ? pcsc::StateChanged : 0);
            changed |= differs;
        }
        return changed ? Attempt(pcsc::Success) : std::nullopt;
    });
}

uint32_t ResourceManager::Connect(ContextId context, const std::wstring& reader, uint32_t share, uint32_t protocols,
                                  uint32_t& handle, uint32_t& protocol) {
    const std::lock_guard lock(m_lock);
    if (m_stopping)
        return pcsc::ServiceStopped;
    if ((share != pcsc::ShareShared && share != pcsc::ShareExclusive) || (protocols & kProtocols) == 0)
        return pcsc::InvalidValue;
    Slot* slot = _FindReader(reader);
    if (!slot)
        return pcsc::UnknownReader;
    if (slot->token->GetPresence() == Presence::Unplugged)
        return pcsc::ReaderUnavailable;
    if (slot->token->GetPresence() == Presence::Empty)
        return pcsc::NoSmartcard;
    if (_OthersOpen(*slot, 0, share == pcsc::ShareShared))
        return pcsc::SharingViolation;
    if (const uint32_t result = _Negotiate(*slot, protocols, 0, protocol); result != pcsc::Success)
        return result;
    handle = m_nextHandle++;
    m_handles.emplace(handle,
                      CardHandle{context, slot, slot->token->Insertion(), slot->token->Resets(), protocol, share});
    _Changed();
    return pcsc::Success;
}

uint32_t ResourceManager::Reconnect(Caller& caller, ContextId context, uint32_t id, uint32_t share, uint32_t protocols,
                                    uint32_t initialisation, uint32_t& protocol) {
    if ((share != pcsc::ShareShared && share != pcsc::ShareExclusive) || (protocols & kProtocols) == 0 ||
        !IsKnownDisposition(initialisation))
        return pcsc::InvalidValue;
    return _OnHandle(context, id, [&](auto& lock, CardHandle& handle) {
        Slot& slot = *handle.slot;
        return _Wait(lock, caller, &slot, kNoDeadline, [&]() -> Attempt {
            if (!_IsLive(handle))
                return pcsc::RemovedCard;
            if (_HeldByAnother(slot, id))
                return std::nullopt;
            if (_OthersOpen(slot, id, share == pcsc::ShareShared))
                return pcsc::SharingViolation;
            if (const uint32_t result = _Negotiate(slot, protocols, id, protocol); result != pcsc::Success)
                return result;
            if (IsResetting(initialisation)) {
                slot.token->Reset();
                _Changed();
            }
            handle.resetsSeen = slot.token->Resets();
            handle.protocol = protocol;
            handle.share = share;
            return pcsc::Success;
        });
    });
}

uint32_t ResourceManager::Disconnect(ContextId context, uint32_t id, uint32_t disposition) {
    if (!IsKnownDisposition(disposition))
        return pcsc::InvalidValue;
    return _OnHandle(context, id, [&](auto&, CardHandle& handle) {
        Slot& slot = *handle.slot;
        if (slot.holder == id)
            slot.holder = slot.depth = 0;
        // A reset that would pull the card from under another handle's transaction is not done.
        if (_IsLive(handle) && IsResetting(disposition) && _Holder(slot) == 0)
            slot.token->Reset();
        m_handles.erase(id);
        _Changed();
        return pcsc::Success;
    });
}

uint32_t ResourceManager::BeginTransaction(Caller& caller, ContextId context, uint32_t id) {
    return _OnHandle(context, id, [&](auto& lock, CardHandle& handle) {
        Slot& slot = *handle.slot;
        return _Wait(lock, caller, &slot, kNoDeadline, [&]() -> Attempt {
            if (const uint32_t refusal = _Unreachable(handle))
                return refusal;
            if (_HeldByAnother(slot, id))
                return std::nullopt;
            slot.holder = id;
            ++slot.depth;
            return pcsc::Success;
        });
    });
}

uint32_t ResourceManager::EndTransaction(ContextId context, uint32_t id, uint32_t disposition) {
    if (!IsKnownDisposition(disposition))
        return pcsc::InvalidValue;
    return _OnHandle(context, id, [&](auto&, CardHandle& handle) {
        Slot& slot = *handle.slot;
        if (!_IsLive(handle))
            return pcsc::RemovedCard;
        if (_Holder(slot) != id)
            return pcsc::NotTransacted;
        // Nested transactions of one handle end with the outermost.
        if (--slot.depth == 0) {
            slot.holder = 0;
            if (IsResetting(disposition)) {
                slot.token->Reset();
                handle.resetsSeen = slot.token->Resets();
            }
            _Changed();
        }
        return pcsc::Success;
    });
}

uint32_t ResourceManager::Transmit(Caller& caller, ContextId context, uint32_t id, uint32_t protocol, ByteView command,
                                   Bytes& answer) {
    // No reader can send less than a command header.
    if (command.size() < 4)
        return pcsc::InvalidParameter;
    return _OnHandle(context, id, [&](auto& lock, CardHandle& handle) {
        Slot& slot = *handle.slot;
        return _Wait(lock, caller, &slot, kNoDeadline, [&]() -> Attempt {
            if (const uint32_t refusal = _Unreachable(handle))
                return refusal;
            if (_HeldByAnother(slot, id))
                return std::nullopt;
            if (protocol != handle.protocol)
                return pcsc::ProtoMismatch;
            answer = slot.token->Transmit(command, protocol);
            if (slot.token->PullIsDue()) {
                _Detach(slot);
            } else if (slot.token->ResetIsDue()) {
                slot.token->Reset();
                _Changed();
            }
            return pcsc::Success;
        });
    });
}

uint32_t ResourceManager::Status(ContextId context, uint32_t id, std::wstring& reader, uint32_t& state,
                                 uint32_t& protocol, Bytes& atr) {
    return _OnHandle(context, id, [&](auto&, CardHandle& handle) {
        if (const uint32_t refusal = _Unreachable(handle))
            return refusal;
        const Token& token = *handle.slot->token;
        reader = token.ReaderName();
        state = pcsc::CardSpecific;
        protocol = handle.protocol;
        atr = token.Atr();
        return pcsc::Success;
    });
}

std::vector<TokenInfo> ResourceManager::Tokens() {
    const std::lock_guard lock(m_lock);
    std::vector<TokenInfo> tokens;
    for (const Slot& slot : m_slots)
        tokens.push_back({slot.token->ReaderName(), SerialNumber(slot.token->Index()), slot.token->Kind(),
                          slot.token->GetPresence()});
    return tokens;
}

uint32_t ResourceManager::Plug(unsigned token) {
    return _OnToken(token, [&](Slot& slot) {
        const bool arrives = slot.token->GetPresence() == Presence::Unplugged;
        if (slot.token->Plug()) {
            m_readerListChanges += arrives;
            _Changed();
        }
        return pcsc::Success;
    });
}

uint32_t ResourceManager::Pull(unsigned token) {
    return _OnToken(token, [&](Slot& slot) {
        _Detach(slot);
        return pcsc::Success;
    });
}

void ResourceManager::_Detach(Slot& slot) {
    if (!slot.token->Pull())
        return;
    ++m_readerListChanges;
    slot.holder = slot.depth = slot.protocol = 0;
    _Changed();
}

uint32_t ResourceManager::RemoveCard(unsigned token) {
    return _OnToken(token, [&](Slot& slot) {
        if (slot.token->RemoveCard()) {
            slot.holder = slot.depth = slot.protocol = 0;
            _Changed();
        }
        return pcsc::Success;
    });
}

uint32_t ResourceManager::Reset(unsigned token) {
    return _OnToken(token, [&](Slot& slot) {
        if (slot.token->GetPresence() != Presence::Present)
            return pcsc::NoSmartcard;
        slot.token->Reset();
        _Changed();
        return pcsc::Success;
    });
}

uint32_t ResourceManager::PullAfter(unsigned token, uint32_t commands) {
    return _OnToken(token, [&](Slot& slot) {
        if (slot.token->GetPresence() != Presence::Present)
            return pcsc::NoSmartcard;
        slot.token->PullAfter(commands);
        if (slot.token->PullIsDue())
            _Detach(slot);
        return pcsc::Success;
    });
}

uint32_t ResourceManager::ResetAfter(unsigned token, uint32_t commands) {
    return _OnToken(token, [&](Slot& slot) {
        if (slot.token->GetPresence() != Presence::Present)
            return pcsc::NoSmartcard;
        slot.token->ResetAfter(commands);
        if (slot.token->ResetIsDue()) {
            slot.token->Reset();
            _Changed();
        }
        return pcsc::Success;
    });
}

uint32_t ResourceManager::SpoilNextAnswer(unsigned token, bool invertFirstByte, uint32_t keepAtMost) {
    return _OnToken(token, [&](Slot& slot) {
        slot.token->SpoilNextAnswer(invertFirstByte, keepAtMost);
        return pcsc::Success;
    });
}

uint32_t ResourceManager::CommandLog(unsigned token, std::vector<Exchange>& log) {
    return _OnToken(token, [&](Slot& slot) {
        log.assign(slot.token->CommandLog().begin(), slot.token->CommandLog().end());
        return pcsc::Success;
    });
}

uint32_t ResourceManager::ClearCommandLog(unsigned token) {
    return _OnToken(token, [&](Slot& slot) {
        slot.token->ClearCommandLog();
        return pcsc::Success;
    });
}

uint32_t ResourceManager::OfferProtocols(unsigned token, uint32_t protocols) {
    if ((protocols & kProtocols) == 0 || (protocols & ~kProtocols) != 0)
        return pcsc::InvalidValue;
    return _OnToken(token, [&](Slot& slot) {
        slot.token->OfferProtocols(protocols);
        return pcsc::Success;
    });
}

void ResourceManager::SetStatusChangeLimit(uint32_t milliseconds) {
    const std::lock_guard lock(m_lock);
    m_statusChangeLimit = milliseconds;
}

uint32_t ResourceManager::Transaction(unsigned token, TransactionInfo& info) {
    return _OnToken(token, [&](Slot& slot) {
        info = {};
        if (const uint32_t holder = _Holder(slot); holder != 0) {
            const auto context = m_contexts.find(m_handles.at(holder).context);
            info.holderProcess = context == m_contexts.end() ? 0 : context->second;
            info.depth = slot.depth;
        }
        info.waiting = slot.waiting;
        return pcsc::Success;
    });
}

uint32_t ResourceManager::WaitForBlockedCalls(Caller& caller, uint32_t count) {
    std::unique_lock lock(m_lock);
    return _Wait(
        lock, caller, nullptr, kNoDeadline,
        [&]() -> Attempt { return m_blockedCalls >= count ? Attempt(pcsc::Success) : std::nullopt; }, false);
}

void ResourceManager::Stop() {
    const std::lock_guard lock(m_lock);
    m_stopping = true;
    _Changed();
    for (const HANDLE watcher : m_watchers)
        SetEvent(watcher);
}

std::vector<SavedToken> ResourceManager::Save() {
    const std::lock_guard lock(m_lock);
    std::vector<SavedToken> saved;
    for (const Slot& slot : m_slots)
        saved.push_back({slot.token->Kind(), slot.token->GetPresence(), slot.token->OfferedProtocols(),
                         slot.token->GetCard().SaveMemory()});
    return saved;
}

ResourceManager::Slot* ResourceManager::_FindReader(const std::wstring& reader) {
    const auto found =
        std::ranges::find_if(m_slots, [&](const Slot& slot) { return SameReader(slot.token->ReaderName(), reader); });
    return found == m_slots.end() ? nullptr : &*found;
}

// A call on a card handle of the context, under the lock; the action gets the lock, to wait with, and the handle.
template <class Action>
uint32_t ResourceManager::_OnHandle(ContextId context, uint32_t id, Action action) {
    std::unique_lock lock(m_lock);
    if (m_stopping)
        return pcsc::ServiceStopped;
    const auto found = m_handles.find(id);
    if (found == m_handles.end() || found->second.context != context)
        return pcsc::InvalidHandle;
    return action(lock, found->second);
}

// A test's request on one of the tokens, under the lock.
template <class Action>
uint32_t ResourceManager::_OnToken(unsigned token, Action action) {
    const std::lock_guard lock(m_lock);
    return token < m_slots.size() ? action(m_slots[token]) : pcsc::InvalidValue;
}

bool ResourceManager::_IsLive(const CardHandle& handle) const {
    return handle.insertion == handle.slot->token->Insertion();
}

// Why a handle cannot reach its card now, or 0: the card is gone, or was reset since the handle last reconnected.
uint32_t ResourceManager::_Unreachable(const CardHandle& handle) const {
    if (!_IsLive(handle))
        return pcsc::RemovedCard;
    return handle.resetsSeen != handle.slot->token->Resets() ? pcsc::ResetCard : pcsc::Success;
}

// A transaction ends with the card it was begun on.
uint32_t ResourceManager::_Holder(Slot& slot) {
    const auto holder = m_handles.find(slot.holder);
    if (slot.holder != 0 && (holder == m_handles.end() || !_IsLive(holder->second)))
        slot.holder = slot.depth = 0;
    return slot.holder;
}

bool ResourceManager::_HeldByAnother(Slot& slot, uint32_t id) {
    const uint32_t holder = _Holder(slot);
    return holder != 0 && holder != id;
}

bool ResourceManager::_OthersOpen(const Slot& slot, uint32_t except, bool exclusiveOnly) const {
    return std::ranges::any_of(m_handles, [&](const auto& entry) {
        const auto& [id, handle] = entry;
        return id != except && handle.slot == &slot && _IsLive(handle) &&
               (!exclusiveOnly || handle.share == pcsc::ShareExclusive);
    });
}

// The card speaks one protocol at a time: the first handle chooses it, T=0 before T=1 where the token offers both,
// and later handles must accept it.
uint32_t ResourceManager::_Negotiate(Slot& slot, uint32_t requested, uint32_t except, uint32_t& protocol) {
    const uint32_t possible = requested & slot.token->OfferedProtocols() & kProtocols;
    if (_OthersOpen(slot, except, false)) {
        if ((possible & slot.protocol) == 0)
            return pcsc::ProtoMismatch;
        protocol = slot.protocol;
        return pcsc::Success;
    }
    if (possible == 0)
        return pcsc::ProtoMismatch;
    protocol = slot.protocol = (possible & pcsc::ProtocolT0) ? pcsc::ProtocolT0 : pcsc::ProtocolT1;
    return pcsc::Success;
}

} // namespace useal::simulator
