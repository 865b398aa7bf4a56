#include "simulator/service/token.h"

#include "simulator/service/pcsc_codes.h"

#include <algorithm>

namespace useal::simulator {
namespace {

// Enough for any test's sequence; a long interactive run forgets its oldest commands.
constexpr size_t kLoggedExchanges = 20000;

constexpr uint8_t kMoreData = 0x61;

// What a command says of its own data and of the answer that it expects (ISO/IEC 7816-3, cases 1 to 4, short and
// extended). A command whose lengths do not add up is taken as one that carries data and expects nothing.
struct Shape {
    bool hasData = false;
    size_t expected = 0;
};

Shape ShapeOf(ByteView command) {
    const ByteView body = command.subspan(std::min<size_t>(command.size(), 4));
    if (body.empty())
        return {};
    if (body.size() == 1)
        return {false, body[0] == 0 ? 256u : body[0]};
    if (body[0] != 0) {
        const size_t lc = body[0];
        if (body.size() == 2 + lc)
            return {true, body.back() == 0 ? 256u : body.back()};
        return {true, 0};
    }
    if (body.size() == 3) {
        const size_t le = size_t{body[1]} << 8 | body[2];
        return {false, le == 0 ? 65536u : le};
    }
    if (body.size() < 3)
        return {true, 0};
    const size_t lc = size_t{body[1]} << 8 | body[2];
    if (body.size() == 5 + lc) {
        const size_t le = size_t{body[3 + lc]} << 8 | body[4 + lc];
        return {true, le == 0 ? 65536u : le};
    }
    return {true, 0};
}

bool IsGetResponse(ByteView command) {
    return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 && command[2] == 0 && command[3] == 0;
}

Bytes MoreData(size_t size) {
    return {kMoreData, static_cast<uint8_t>(std::min<size_t>(size, 256))};
}

} // namespace

Token::Token(unsigned index, std::string kind, std::unique_ptr<Card> card, Presence presence, uint32_t protocols)
    : m_index(index), m_readerName(simulator::ReaderName(index)), m_kind(std::move(kind)), m_card(std::move(card)),
      m_presence(presence), m_protocols(protocols) {
    if (m_presence == Presence::Present) {
        m_eventCount = 1;
        _PowerUp();
    }
}

bool Token::Plug() {
    if (m_presence == Presence::Present)
        return false;
    m_presence = Presence::Present;
    ++m_eventCount;
    ++m_insertion;
    _PowerUp();
    return true;
}

bool Token::Pull() {
    if (m_presence == Presence::Unplugged)
        return false;
    if (m_presence == Presence::Present)
        ++m_eventCount;
    m_presence = Presence::Unplugged;
    ++m_insertion;
    m_pendingResponse.clear();
    m_commandsBeforePull.reset();
    m_commandsBeforeReset.reset();
    return true;
}

bool Token::RemoveCard() {
    if (m_presence != Presence::Present)
        return false;
    m_presence = Presence::Empty;
    ++m_eventCount;
    ++m_insertion;
    m_pendingResponse.clear();
    m_commandsBeforePull.reset();
    m_commandsBeforeReset.reset();
    return true;
}

void Token::Reset() {
    ++m_resets;
    m_commandsBeforeReset.reset();
    _PowerUp();
}

void Token::_PowerUp() {
    m_pendingResponse.clear();
    m_card->Reset();
    m_atr = m_card->AnswerToReset();
}

Bytes Token::Transmit(ByteView command, uint32_t protocol) {
    Bytes answer;
    if (protocol == pcsc::ProtocolT0) {
        answer = _TransmitT0(command);
    } else {
        m_pendingResponse.clear();
        answer = _Process(command);
    }
    if (m_spoil) {
        if (!answer.empty() && m_spoil->invertFirstByte)
            answer[0] ^= 0xFF;
        answer.resize(std::min<size_t>(answer.size(), m_spoil->keepAtMost));
        m_spoil.reset();
    }
    if (m_log.size() == kLoggedExchanges)
        m_log.pop_front();
    m_log.push_back({Bytes(command.begin(), command.end()), answer});
    if (m_commandsBeforePull && *m_commandsBeforePull != 0)
        --*m_commandsBeforePull;
    if (m_commandsBeforeReset && *m_commandsBeforeReset != 0)
        --*m_commandsBeforeReset;
    return answer;
}

Bytes Token::_Process(ByteView command) {
    try {
        return m_card->Process(command);
    } catch (...) {
        // A card that cannot cope answers "no precise diagnosis" rather than taking the service down.
        return {0x6F, 0x00};
    }
}

// A T=0 card cannot send data and status at once for a command that carried data, nor more than the command asked
// for: it announces the data with 61 xx and hands them out in pieces of at most 256 bytes through GET RESPONSE.
Bytes Token::_TransmitT0(ByteView command) {
    if (IsGetResponse(command) && !m_pendingResponse.empty())
        return _NextPiece(command[4] == 0 ? 256 : command[4]);
    m_pendingResponse.clear();
    Bytes answer = _Process(command);
    if (answer.size() <= 2)
        return answer;
    const Shape shape = ShapeOf(command);
    const size_t dataSize = answer.size() - 2;
    if (!shape.hasData && dataSize <= shape.expected)
        return answer;
    m_pendingResponse = std::move(answer);
    return MoreData(dataSize);
}

Bytes Token::_NextPiece(size_t wanted) {
    const size_t size = std::min(wanted, m_pendingResponse.size() - 2);
    Bytes piece(m_pendingResponse.begin(), m_pendingResponse.begin() + size);
    m_pendingResponse.erase(m_pendingResponse.begin(), m_pendingResponse.begin() + size);
    const size_t rest = m_pendingResponse.size() - 2;
    const Bytes status = rest == 0 ? m_pendingResponse : MoreData(rest);
    piece.insert(piece.end(), status.begin(), status.end());
    if (rest == 0)
        m_pendingResponse.clear();
    return piece;
}

} // namespace useal::simulator
