// A card with just what a card driver's transport needs in order to be tried on its own: the selection of an
// application by name, its largest command size, challenges, long answers, and a PIN verification whose answer the
// test chooses, under a fixed wrap key.
//
//     00 A4 04 00 Lc name    9000 for kApplication, else 6A82
//     00 A4 00 00 02 fid     FCI ending in the size 0400, 9000
//     00 CA 01 84 00         04 (4 KiB), 9000
//     00 84 00 00 Le         Le random bytes, 9000
//     80 E6 19 1F 40         the wrap key X || Y, 9000
//     00 20/24/2C .. data    a PIN command: the chosen answer, 9000 until 80 30 sets another (kept in memory)
//     80 30 00 00 02 sw      the answer of later PIN commands, 9000
//     80 18 P1 P2 [Le]       P1 P2 (big-endian) bytes of LongAnswerByte, 9000
//     80 B0 P1 P2 Le         Le bytes of a 32 KiB file from offset P1 P2, 9000; carelessly, only the bytes there
//                            are for a read that passes the end (6B00 from beyond it)
//     80 D6 P1 P2 Lc data    writes them, 9000; short or extended Lc
//     80 32 00 00 01 n       the n-th file command from now answers 6283 (the file is lost) instead, once
#pragma once

#include "simulator/card/card.h"

#include <array>

namespace useal::simulator {

class TransportCard final : public Card {
public:
    static constexpr std::string_view kKind = "transport";
    static constexpr std::array<uint8_t, 16> kApplication{'K', 'E', 'Y', 'S', 'T', 'R', 'A', 'N',
                                                          'D', '-', 'K', 'S', 'P', 'K', 0,   0};
    static constexpr uint8_t kSetPinAnswer = 0x30;
    static constexpr uint8_t kLongAnswer = 0x18;
    static constexpr uint8_t kLoseFile = 0x32;
    static constexpr size_t kFileSize = 0x8000;

    static uint8_t LongAnswerByte(size_t index) { return static_cast<uint8_t>(index * 7 + index / 256); }
    // A point of the SM2 curve: its base point.
    static Bytes WrapKey();

    static Bytes Atr() { return {0x3B, 0x8A, 0x80, 0x01, 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', '!', 0x00}; }

    TransportCard(const CardIdentity& identity, ByteView memory);

    Bytes AnswerToReset() const override { return Atr(); }
    Bytes Process(ByteView command) override;
    void Reset() override { m_fileCommandsBeforeLoss = 0; }
    Bytes SaveMemory() const override;

private:
    Bytes _FileCommand(uint8_t ins, uint32_t offset, ByteView data, size_t le);

    Bytes m_pinAnswer;
    Bytes m_file;
    uint32_t m_random;
    uint32_t m_fileCommandsBeforeLoss = 0;
};

} // namespace useal::simulator
