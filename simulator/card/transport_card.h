// A card with just what a card driver's transport needs in order to be tried on its own: the selection of an
// application by name, its largest command size, challenges, long answers, and a PIN verification whose answer the
// test chooses, under a fixed wrap key.
//
//     00 A4 04 00 Lc name    9000 for kApplication, else 6A82
//     00 A4 00 00 02 fid     FCI ending in the size 0400, 9000
//     00 CA 01 84 00         04 (4 KiB), 9000
//     00 84 00 00 Le         Le random bytes, 9000
//     80 E6 19 1F 40         the wrap key X || Y, 9000
//     00 20 00 00 Lc data    the chosen answer: 9000 until 80 30 sets another (kept in persistent memory)
//     80 30 00 00 02 sw      the answer of later verifications, 9000
//     80 18 P1 P2 [Le]       P1 P2 (big-endian) bytes of LongAnswerByte, 9000
#pragma once

#include "simulator/card/card.h"

#include <array>

namespace useal::simulator {

class TransportCard final : public Card {
public:
    static constexpr std::string_view kKind = "transport";
    static constexpr std::array<uint8_t, 16> kApplication{'K', 'E', 'Y', 'S', 'T', 'R', 'A', 'N',
                                                          'D', '-', 'K', 'S', 'P', 'K', 0,   0};
    static constexpr uint8_t kSetVerifyAnswer = 0x30;
    static constexpr uint8_t kLongAnswer = 0x18;

    static uint8_t LongAnswerByte(size_t index) { return static_cast<uint8_t>(index * 7 + index / 256); }
    // A point of the SM2 curve: its base point.
    static Bytes WrapKey();

    TransportCard(const CardIdentity& identity, ByteView memory);

    Bytes AnswerToReset() const override;
    Bytes Process(ByteView command) override;
    void Reset() override {}
    Bytes SaveMemory() const override { return m_verifyAnswer; }

private:
    Bytes m_verifyAnswer;
    uint32_t m_random;
};

} // namespace useal::simulator
