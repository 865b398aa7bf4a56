#include "simulator/card/transport_card.h"

#include <algorithm>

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

} // namespace

Bytes TransportCard::WrapKey() {
    return FromHexText("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                       "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
}

TransportCard::TransportCard(const CardIdentity& identity, ByteView memory)
    : m_verifyAnswer(memory.size() == 2 ? Bytes(memory.begin(), memory.end()) : Bytes{0x90, 0x00}),
      m_random(0x9E3779B9) {
    for (const uint8_t byte : identity.serialNumber)
        m_random = m_random * 31 + byte;
}

Bytes TransportCard::AnswerToReset() const {
    return {0x3B, 0x8A, 0x80, 0x01, 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', '!', 0x00};
}

Bytes TransportCard::Process(ByteView command) {
    if (command.size() < 4)
        return Answer({}, 0x6700);
    const uint8_t cla = command[0], ins = command[1], p1 = command[2], p2 = command[3];
    const ByteView body = command.subspan(4);
    const ByteView data = body.size() > 1 && body.size() >= 1u + body[0] ? body.subspan(1, body[0]) : ByteView{};

    if (cla == 0x00 && ins == 0xA4 && p1 == 0x04)
        return Answer({}, std::ranges::equal(data, kApplication) ? 0x9000 : 0x6A82);
    if (cla == 0x00 && ins == 0xA4 && p1 == 0x00 && data.size() == 2)
        return Answer({0x62, 0x04, 0x80, 0x02, 0x04, 0x00}, 0x9000);
    if (cla == 0x00 && ins == 0xCA && p1 == 0x01 && p2 == 0x84)
        return Answer({0x04}, 0x9000);
    if (cla == 0x00 && ins == 0x84) {
        Bytes random(body.empty() || body[0] == 0 ? 256 : body[0]);
        for (uint8_t& byte : random) {
            m_random ^= m_random << 13, m_random ^= m_random >> 17, m_random ^= m_random << 5;
            byte = static_cast<uint8_t>(m_random);
        }
        return Answer(std::move(random), 0x9000);
    }
    if (cla == 0x80 && ins == 0xE6 && p1 == 0x19 && p2 == 0x1F)
        return Answer(WrapKey(), 0x9000);
    if (cla == 0x00 && ins == 0x20)
        return m_verifyAnswer;
    if (cla == 0x80 && ins == kSetVerifyAnswer && data.size() == 2) {
        m_verifyAnswer.assign(data.begin(), data.end());
        return Answer({}, 0x9000);
    }
    if (cla == 0x80 && ins == kLongAnswer) {
        Bytes answer(size_t{p1} << 8 | p2);
        for (size_t i = 0; i < answer.size(); ++i)
            answer[i] = LongAnswerByte(i);
        return Answer(std::move(answer), 0x9000);
    }
    return Answer({}, 0x6D00);
}

} // namespace useal::simulator
