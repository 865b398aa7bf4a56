// What a simulated card is to the service that holds it: a thing that answers to reset, takes command APDUs and
// gives response APDUs. It sees only bytes, as a real card does; the reader around it (T=0 response chaining, the
// command log, the faults that tests ask for) belongs to the service.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace useal::simulator {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// What differs from one token to the next when they are made.
struct CardIdentity {
    Bytes serialNumber; // 8 bytes
};

class Card {
public:
    virtual ~Card() = default;

    // The answer to reset that the reader reports after power-up and after every reset.
    virtual Bytes AnswerToReset() const = 0;

    // One command APDU, as the client sent it, to its whole response: data, then SW1 SW2. The bytes can be anything a
    // client sends; a malformed command gets an error status. Under T=0 the service hands long responses out in
    // pieces through GET RESPONSE, so the card never sees those.
    virtual Bytes Process(ByteView command) = 0;

    // Power-up or reset: what lives in the card's RAM (security state, selection, challenges) is lost.
    virtual void Reset() = 0;

    // The card's persistent memory, from which the card is made again after a restart of the service.
    virtual Bytes SaveMemory() const = 0;
};

// Makes a card of a kind that CardKinds lists, new when `memory` is empty, else as SaveMemory left it. Null for an
// unknown kind or a memory image that does not read.
std::unique_ptr<Card> MakeCard(std::string_view kind, const CardIdentity& identity, ByteView memory = {});

// The kinds of card that MakeCard makes, the default first.
std::vector<std::string> CardKinds();

} // namespace useal::simulator
