// One token as the service holds it: a reader of its own with a card in it, the reader's way of carrying commands
// under T=0 and T=1, and what tests ask of it: faults, a planned removal and the log of every command.
#pragma once

#include "simulator/card/card.h"
#include "simulator/service/protocol.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace useal::simulator {

class Token {
public:
    Token(unsigned index, std::string kind, std::unique_ptr<Card> card, Presence presence, uint32_t protocols);

    unsigned Index() const { return m_index; }
    const std::wstring& ReaderName() const { return m_readerName; }
    const std::string& Kind() const { return m_kind; }
    const Card& GetCard() const { return *m_card; }

    Presence GetPresence() const { return m_presence; }
    // Insertions and removals of the card, as the high 16 bits of the reader's state count them.
    uint32_t EventCount() const { return m_eventCount; }
    // Changes with every insertion and removal: a card handle belongs to one insertion.
    uint64_t Insertion() const { return m_insertion; }
    // Changes with every reset within an insertion: a handle that has not seen the latest one must reconnect.
    uint64_t Resets() const { return m_resets; }
    const Bytes& Atr() const { return m_atr; }

    uint32_t OfferedProtocols() const { return m_protocols; }
    void OfferProtocols(uint32_t protocols) { m_protocols = protocols; }

    // The state changes; each answers whether anything changed.
    bool Plug();
    bool Pull();
    bool RemoveCard();
    void Reset();

    // One command through the reader under a protocol: the answer that goes back to the client.
    Bytes Transmit(ByteView command, uint32_t protocol);
    // True once the planned number of commands has been carried: the token is then to be pulled.
    bool PullIsDue() const { return m_commandsBeforePull == 0; }

    void PullAfter(uint32_t commands) { m_commandsBeforePull = commands; }
    // True once the planned number of commands has been carried: the card is then to be reset.
    bool ResetIsDue() const { return m_commandsBeforeReset == 0; }
    void ResetAfter(uint32_t commands) { m_commandsBeforeReset = commands; }
    void SpoilNextAnswer(bool invertFirstByte, uint32_t keepAtMost) { m_spoil = Spoiling{invertFirstByte, keepAtMost}; }
    const std::deque<Exchange>& CommandLog() const { return m_log; }
    void ClearCommandLog() { m_log.clear(); }

private:
    struct Spoiling {
        bool invertFirstByte;
        uint32_t keepAtMost;
    };

    Bytes _Process(ByteView command);
    Bytes _TransmitT0(ByteView command);
    Bytes _NextPiece(size_t wanted);
    void _PowerUp();

    unsigned m_index;
    std::wstring m_readerName;
    std::string m_kind;
    std::unique_ptr<Card> m_card;
    Presence m_presence;
    uint32_t m_protocols;
    uint32_t m_eventCount = 0;
    uint64_t m_insertion = 1;
    uint64_t m_resets = 0;
    Bytes m_atr;

    // Under T=0, the rest of a response that the client fetches with GET RESPONSE, its status word last.
    Bytes m_pendingResponse;
    std::optional<uint32_t> m_commandsBeforePull;
    std::optional<uint32_t> m_commandsBeforeReset;
    std::optional<Spoiling> m_spoil;
    std::deque<Exchange> m_log;
};

} // namespace useal::simulator
