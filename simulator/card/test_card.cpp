#include "simulator/card/test_card.h"

#include <algorithm>

namespace useal::simulator {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kWrongParameters = 0x6A86;
constexpr uint16_t kUnknownInstruction = 0x6D00;
constexpr uint16_t kUnknownClass = 0x6E00;

Bytes Answer(Bytes data, uint16_t status) {
    data.push_back(static_cast<uint8_t>(status >> 8));
    data.push_back(static_cast<uint8_t>(status));
    return data;
}

Bytes Status(uint16_t status) {
    return Answer({}, status);
}

} // namespace

Bytes TestCard::Atr() {
    // Direct convention; T=0 and T=1 offered (TD1, TD2); ten historical bytes; the check byte that T=1 requires.
    Bytes atr = {0x3B, 0x8A, 0x80, 0x01, 'u', 'S', 'e', 'a', 'l', ' ', 't', 'e', 's', 't'};
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

TestCard::TestCard(const CardIdentity& identity, ByteView memory)
    : m_serialNumber(identity.serialNumber), m_persistent(memory.begin(), memory.end()), m_random(0x2545F491) {
    for (const uint8_t byte : m_serialNumber)
        m_random = m_random * 31 + byte;
}

Bytes TestCard::Process(ByteView command) {
    if (command.size() < 4)
        return Status(kWrongLength);
    const uint8_t cla = command[0], ins = command[1], p1 = command[2], p2 = command[3];
    // Short APDUs only: a body is either Le alone or Lc, the data and perhaps Le.
    const ByteView body = command.subspan(4);
    const bool hasData = body.size() > 1 && body[0] != 0 && body.size() >= 1u + body[0];
    const ByteView data = hasData ? body.subspan(1, body[0]) : ByteView{};
    if (!body.empty() && !hasData && body.size() != 1)
        return Status(kWrongLength);
    if (hasData && body.size() > 2u + body[0])
        return Status(kWrongLength);

    if (cla == 0x00 && ins == 0x84) {
        if (hasData || p1 != 0 || p2 != 0)
            return Status(kWrongParameters);
        Bytes random(body.empty() || body[0] == 0 ? 256 : body[0]);
        for (uint8_t& byte : random) {
            m_random ^= m_random << 13, m_random ^= m_random >> 17, m_random ^= m_random << 5;
            byte = static_cast<uint8_t>(m_random);
        }
        return Answer(std::move(random), kOk);
    }
    if (cla != kClass)
        return Status(kUnknownClass);
    switch (ins) {
    case kStore:
    case kRecall: {
        if ((p1 != kPersistent && p1 != kVolatile) || p2 != 0)
            return Status(kWrongParameters);
        Bytes& memory = p1 == kPersistent ? m_persistent : m_ram;
        if (ins == kRecall)
            return Answer(memory, kOk);
        memory.assign(data.begin(), data.end());
        return Status(kOk);
    }
    case kLongAnswer: {
        Bytes answer(size_t{p1} << 8 | p2);
        for (size_t i = 0; i < answer.size(); ++i)
            answer[i] = LongAnswerByte(i);
        return Answer(std::move(answer), kOk);
    }
    case kSerialNumber:
        return Answer(m_serialNumber, kOk);
    default:
        return Status(kUnknownInstruction);
    }
}

} // namespace useal::simulator
