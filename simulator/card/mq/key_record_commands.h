// Key records and the commands that every key shares: installing a record (WRITE KEY, under the file-management key),
// replacing its value (KEY UPDATE, enciphered under the key-update key), naming the key of the next operation
// (MANAGE SECURITY ENVIRONMENT), generating a pair in a record and reading its public half.
//
// Generation and the public-key read serve the SM2 pairs (type 19) here, the PIN-wrap key among them; the RSA kind
// (P2 00 of GENERATE KEY PAIR, P1 2A of the public-key read) is the key commands' (key_commands.h).
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kManageSecurityEnvironment = 0x22;
inline constexpr uint8_t kGenerateKeyPair = 0x46;
inline constexpr uint8_t kReadPublicKey = 0xE6;
inline constexpr uint8_t kWriteKey = 0xF0;
inline constexpr uint8_t kKeyUpdate = 0xF4;
} // namespace ins

// The PIN-wrap key of a DF: the SM2 pair under which PIN blocks reach the card.
inline constexpr KeyName kPinWrapKey{0x1F, key_type::kSm2Pair};

Response ManageSecurityEnvironment(CardState& card, const Command& command);
Response GenerateKeyPair(CardState& card, const Command& command);
Response ReadPublicKey(CardState& card, const Command& command);
Response WriteKey(CardState& card, const Command& command);
Response KeyUpdate(CardState& card, const Command& command);

// The RSA halves of GENERATE KEY PAIR (P2 00) and the public-key read (P1 2A), in key_commands.cpp.
Response GenerateRsaPair(CardState& card, const Command& command);
Response ReadRsaPublicKey(CardState& card, const Command& command);

// The key record that the security environment names with 83 02 {id, type}, where `type` is the record's type; null
// when the environment names none or the record does not exist.
KeyRecord* EnvironmentKey(CardState& card, uint8_t type);

inline constexpr CommandRule kKeyRecordCommands[] = {
    {0x00, ins::kManageSecurityEnvironment, ManageSecurityEnvironment},
    {0x00, ins::kGenerateKeyPair, GenerateKeyPair},
    {0x80, ins::kReadPublicKey, ReadPublicKey},
    {0x84, ins::kWriteKey, WriteKey, LengthForm::Iso, Protection::Mac, SmKey::FileManagement},
    {0x84, ins::kKeyUpdate, KeyUpdate, LengthForm::Iso, Protection::EncryptedMac, SmKey::KeyUpdate},
};

} // namespace useal::simulator::mq
