// The block ciphers that the card runs for the host, with the key sent in the command (block_cipher.h says which
// ciphers stand in for SM1 and SSF33). No padding: the data are whole 16-byte blocks, the output as long.
//
// - CLA 00 (ECB) or C0 (CBC from a zero IV) with INS 40 SSF33, 42 SM1, 44 SMS4: P1 FD encrypts and FE decrypts (the
//   key slot FF: the key in the command), P2 the number of blocks; data the 16-byte key, then the blocks.
//   00 40 00 00 and 00 42 00 00 with Le 01 ask whether the card has the cipher: it answers 00.
// - 80 44 03 01: the IV (16 bytes) of the SMS4 CBC commands that follow; 80 44 FD / FE, P2 the number of blocks: the
//   key, then the blocks, enciphered or deciphered in CBC from that IV. Each leaves the chaining value for the next.
// - 47 4D 4B, two-byte Lc: P2 01 (SM1) or 03 (SSF33) sets up a cipher: a 4-byte header 00 00 00 mode (00 ECB
//   encrypt, 02 ECB decrypt, 04 CBC encrypt, 06 CBC decrypt), the key, for CBC the IV. P2 02 (SM1) or 04 (SSF33)
//   runs blocks through it, keeping the chaining state; the answer is the setup's header, the output length
//   (2 bytes, big-endian) and the output. A data command without the setup of its cipher: 6985.
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kSsf33WithKey = 0x40;
inline constexpr uint8_t kSm1WithKey = 0x42;
inline constexpr uint8_t kSms4WithKey = 0x44;
inline constexpr uint8_t kStreamedCipher = 0x4D;
} // namespace ins

Response CipherWithKey(CardState& card, const Command& command);
Response Sms4Cbc(CardState& card, const Command& command);
Response StreamedCipher(CardState& card, const Command& command);

inline constexpr uint8_t kEcbClass = 0x00, kCbcClass = 0xC0, kSms4CbcClass = 0x80, kStreamedClass = 0x47;

inline constexpr CommandRule kCipherCommands[] = {
    {kEcbClass, ins::kSsf33WithKey, CipherWithKey},
    {kCbcClass, ins::kSsf33WithKey, CipherWithKey},
    {kEcbClass, ins::kSm1WithKey, CipherWithKey},
    {kCbcClass, ins::kSm1WithKey, CipherWithKey},
    {kEcbClass, ins::kSms4WithKey, CipherWithKey},
    {kCbcClass, ins::kSms4WithKey, CipherWithKey},
    {kSms4CbcClass, ins::kSms4WithKey, Sms4Cbc},
    {kStreamedClass, ins::kStreamedCipher, StreamedCipher, LengthForm::TwoByteLc},
};

} // namespace useal::simulator::mq
