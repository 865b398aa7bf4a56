// Secure messaging as the card checks it: a 4-byte MAC over header, Lc' and data, chained from the last challenge,
// with single DES (ISO/IEC 9797-1 MAC algorithm 1) under an 8-byte key or the retail MAC (algorithm 3) under a
// 16-byte two-key triple-DES key, both with padding method 2; in the enciphered form the data are the Lc byte and the
// command data, padded the same way and enciphered block by block (ECB) under the same key.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <optional>

namespace useal::simulator::mq {

// Which key protects a command.
enum class SmKey : uint8_t {
    Card,                        // the 8-byte factory key of the card-level commands
    FileManagement,              // the current DF's file-management key
    KeyUpdate,                   // the key-update key (record 03 of type 03) of the current DF
    CardForMfElseFileManagement, // P1 00 names the MF itself: the card key; else the current DF's key
};

enum class Protection : uint8_t { None, Mac, EncryptedMac };

Bytes PadMethod2(ByteView data);
// The data without their padding; nothing when the padding is not of method 2.
std::optional<SecretBytes> UnpadMethod2(ByteView padded);

// The 4-byte MAC of `data` chained from `iv`. The key is 8 or 16 bytes.
std::array<uint8_t, 4> SecureMessagingMac(ByteView key, ByteView iv, ByteView data);
// Deciphers whole 8-byte blocks in ECB mode: DES under 8 bytes, two-key triple DES under 16.
SecretBytes DecipherEcb(ByteView key, ByteView cryptogram);
SecretBytes EncipherEcb(ByteView key, ByteView plaintext);

} // namespace useal::simulator::mq
