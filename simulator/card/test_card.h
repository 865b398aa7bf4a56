// A card with a handful of commands, enough to show what the reader and the service do around any card: memory
// that survives a reset and memory that does not, answers of any length, random bytes and the serial number.
//
//     80 10 P1 00 Lc data   keep data in memory P1 (0 persistent, 1 RAM)    → 9000
//     80 12 P1 00 Le        read memory P1                                   → data 9000
//     80 18 P1 P2 [Le]      P1 P2 (big-endian) bytes of LongAnswerByte       → data 9000
//     80 1A 00 00 Le        the serial number                                → 8 bytes 9000
//     00 84 00 00 Le        Le random bytes                                  → data 9000
#pragma once

#include "simulator/card/card.h"

namespace useal::simulator {

class TestCard final : public Card {
public:
    static constexpr std::string_view kKind = "test";

    static constexpr uint8_t kClass = 0x80;
    static constexpr uint8_t kStore = 0x10;
    static constexpr uint8_t kRecall = 0x12;
    static constexpr uint8_t kLongAnswer = 0x18;
    static constexpr uint8_t kSerialNumber = 0x1A;
    static constexpr uint8_t kPersistent = 0;
    static constexpr uint8_t kVolatile = 1;

    static uint8_t LongAnswerByte(size_t index) { return static_cast<uint8_t>(index * 7 + index / 256); }
    static Bytes Atr();

    TestCard(const CardIdentity& identity, ByteView memory);

    Bytes AnswerToReset() const override { return Atr(); }
    Bytes Process(ByteView command) override;
    void Reset() override { m_ram.clear(); }
    Bytes SaveMemory() const override { return m_persistent; }

private:
    Bytes m_serialNumber;
    Bytes m_persistent;
    Bytes m_ram;
    uint32_t m_random;
};

} // namespace useal::simulator
