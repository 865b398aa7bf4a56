#include "simulator/card/transport_card.h"

#include <algorithm>
#include <string>

namespace useal::simulator {
namespace {

Bytes Answer(Bytes data, uint16_t status) {
    data.push_back(static_cast<uint8_t>(status >> 8));
    data.push_back(static_cast<uint8_t>(status));
    return data;
}

Bytes FromHexText(std::string_view text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The body after the header: data by a short or extended Lc, then Le; nothing for lengths that do not add up.
struct Body {
    bool ok = true;
    ByteView data;
    size_t le = 0;
};

Body ParseBody(ByteView body) {
    if (body.empty())
        return {};
    if (body.size() == 1)
        return {true, {}, body[0] == 0 ? 256u : body[0]};
    if (body[0] != 0) {
        const size_t lc = body[0];
        if (body.size() < 1 + lc || body.size() > 2 + lc)
            return {false, {}, 0};
        return {true, body.subspan(1, lc), body.size() == 2 + lc ? body.back() : 0u};
    }
    if (body.size() == 3)
        return {true, {}, size_t{body[1]} << 8 | body[2]};
    const size_t lc = size_t{body[1]} << 8 | body[2];
    if (body.size() < 3 + lc)
        return {false, {}, 0};
    return {true, body.subspan(3, lc), 0};
}

} // namespace

Bytes TransportCard::WrapKey() {
    return FromHexText("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                       "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
}

// Memory: the PIN answer, then the file.
TransportCard::TransportCard(const CardIdentity& identity, ByteView memory)
    : m_pinAnswer{0x90, 0x00}, m_file(kFileSize), m_random(0x9E3779B9) {
    if (memory.size() == 2 + kFileSize) {
        m_pinAnswer.assign(memory.begin(), memory.begin() + 2);
        m_file.assign(memory.begin() + 2, memory.end());
    }
    for (const uint8_t byte : identity.serialNumber)
        m_random = m_random * 31 + byte;
}

Bytes TransportCard::SaveMemory() const {
    Bytes memory = m_pinAnswer;
    memory.insert(memory.end(), m_file.begin(), m_file.end());
    return memory;
}

Bytes TransportCard::_FileCommand(uint8_t ins, uint32_t offset, ByteView data, size_t le) {
    if (m_fileCommandsBeforeLoss != 0 && --m_fileCommandsBeforeLoss == 0)
        return Answer({}, 0x6283);
    if (offset >= m_file.size())
        return Answer({}, 0x6B00);
    if (ins == 0xB0) {
        const size_t size = std::min(le, m_file.size() - offset);
        return Answer(Bytes(m_file.begin() + offset, m_file.begin() + offset + size), 0x9000);
    }
    if (offset + data.size() > m_file.size())
        return Answer({}, 0x6700);
    std::ranges::copy(data, m_file.begin() + offset);
    return Answer({}, 0x9000);
}

Bytes TransportCard::Process(ByteView command) {
    if (command.size() < 4)
        return Answer({}, 0x6700);
    const uint8_t cla = command[0], ins = command[1], p1 = command[2], p2 = command[3];
    const Body body = ParseBody(command.subspan(4));
    if (!body.ok)
        return Answer({}, 0x6700);
    const ByteView data = body.data;

    if (cla == 0x00 && ins == 0xA4 && p1 == 0x04)
        return Answer({}, std::ranges::equal(data, kApplication) ? 0x9000 : 0x6A82);
    if (cla == 0x00 && ins == 0xA4 && p1 == 0x00 && data.size() == 2)
        return Answer({0x62, 0x04, 0x80, 0x02, 0x04, 0x00}, 0x9000);
    if (cla == 0x00 && ins == 0xCA && p1 == 0x01 && p2 == 0x84)
        return Answer({0x04}, 0x9000);
    if (cla == 0x00 && ins == 0x84) {
        Bytes random(body.le == 0 ? 256 : body.le);
        for (uint8_t& byte : random) {
            m_random ^= m_random << 13, m_random ^= m_random >> 17, m_random ^= m_random << 5;
            byte = static_cast<uint8_t>(m_random);
        }
        return Answer(std::move(random), 0x9000);
    }
    if (cla == 0x80 && ins == 0xE6 && p1 == 0x19 && p2 == 0x1F)
        return Answer(WrapKey(), 0x9000);
    if (cla == 0x00 && (ins == 0x20 || ins == 0x24 || ins == 0x2C))
        return m_pinAnswer;
    if (cla == 0x80 && ins == kSetPinAnswer && data.size() == 2) {
        m_pinAnswer.assign(data.begin(), data.end());
        return Answer({}, 0x9000);
    }
    if (cla == 0x80 && ins == kLoseFile && data.size() == 1) {
        m_fileCommandsBeforeLoss = data[0];
        return Answer({}, 0x9000);
    }
    if (cla == 0x80 && (ins == 0xB0 || ins == 0xD6))
        return _FileCommand(ins, uint32_t{p1} << 8 | p2, data, body.le);
    if (cla == 0x80 && ins == kLongAnswer) {
        Bytes answer(size_t{p1} << 8 | p2);
        for (size_t i = 0; i < answer.size(); ++i)
            answer[i] = LongAnswerByte(i);
        return Answer(std::move(answer), 0x9000);
    }
    return Answer({}, 0x6D00);
}

} // namespace useal::simulator
