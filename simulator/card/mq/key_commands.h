// The commands that use and import the private keys of the current DF.
//
// - PERFORM SECURITY OPERATION (00 2A) after MANAGE SECURITY ENVIRONMENT has named the key and the algorithm:
//   86 80 the raw RSA private-key operation on one block of the modulus length (environment 41 B8, algorithm 80,
//   key {id, 22}); 90 81 the 32-byte value e that the next signature covers and 9E 00 the SM2 signature r || s
//   over it (41 B6, 42, {id, 19}); 80 86 SM2 decryption of X || Y || C2 || C3 (81 B8, 83, {id, 11}: the pair of
//   record {id, 19} in its decrypting role). An environment that names another operation: 6985.
// - GENERATE KEY PAIR P2 00 (key_record_commands.h): an RSA pair of 1024 or 2048 bits, exponent 65537, in the private
//   and public records of the id that the environment names with type 2A; the answer is the public key as the
//   public-key read (80 E6 2A id) gives it.
// - Key imports, each through a session key that one of the card's private keys unwraps and that the one key-pair
//   import after it spends. CLA 00 D0 id P2 / 80 D0 / C0 D0: the session key for SM1, SSF33 or SMS4, wrapped with
//   PKCS #1 v1.5 under RSA key {id, 22} (P2 22) or SM2-encrypted under pair {id, 19} (P2 19); it must be 16 bytes.
//   00 D4 id 1A: an SM2 pair: the private key enciphered in ECB (64 bytes, key_commands.cpp says which forms), then
//   X and Y of its public key, which must be the private key's; into record {id, 19}. 80 D5 id 22: an RSA pair,
//   enciphered in ECB, as key_formats.h reads it; into records {id, 22} and {id, 2A}; the answer is the modulus,
//   least significant byte first.
// Using a private key needs the use right of its record (the user PIN for the keys of an application); generating
// or importing one needs the record's update right. A record that holds no key: 6A88.
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kPerformSecurityOperation = 0x2A;
inline constexpr uint8_t kImportSessionKey = 0xD0;
inline constexpr uint8_t kImportSm2Pair = 0xD4;
inline constexpr uint8_t kImportRsaPair = 0xD5;
} // namespace ins

Response PerformSecurityOperation(CardState& card, const Command& command);
Response ImportSessionKey(CardState& card, const Command& command);
Response ImportSm2Pair(CardState& card, const Command& command);
Response ImportRsaPair(CardState& card, const Command& command);

// The CLA of the session-key import names the cipher of the key-pair import that follows.
inline constexpr uint8_t kSm1Class = 0x00, kSsf33Class = 0x80, kSms4Class = 0xC0;

inline constexpr CommandRule kKeyCommands[] = {
    {0x00, ins::kPerformSecurityOperation, PerformSecurityOperation},
    {kSm1Class, ins::kImportSessionKey, ImportSessionKey},
    {kSsf33Class, ins::kImportSessionKey, ImportSessionKey},
    {kSms4Class, ins::kImportSessionKey, ImportSessionKey},
    {0x00, ins::kImportSm2Pair, ImportSm2Pair},
    {0x80, ins::kImportRsaPair, ImportRsaPair},
};

} // namespace useal::simulator::mq
