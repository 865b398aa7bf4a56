// The card's own facts and the commands that concern the whole card: GET CHALLENGE, GET DATA, the card information
// (80 FC) and hardware facts (80 EA), and the card data that the factory key guards (84 EC).
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kGetChallenge = 0x84;
inline constexpr uint8_t kGetData = 0xCA;
inline constexpr uint8_t kCardInformation = 0xFC;
inline constexpr uint8_t kHardwareInformation = 0xEA;
inline constexpr uint8_t kWriteCardData = 0xEC;
} // namespace ins

Response GetChallenge(CardState& card, const Command& command);
Response GetData(CardState& card, const Command& command);
Response CardInformation(CardState& card, const Command& command);
Response HardwareInformation(CardState& card, const Command& command);
Response WriteCardData(CardState& card, const Command& command);

inline constexpr CommandRule kCardCommands[] = {
    {0x00, ins::kGetChallenge, GetChallenge},
    {0x00, ins::kGetData, GetData},
    {0x80, ins::kCardInformation, CardInformation},
    {0x80, ins::kHardwareInformation, HardwareInformation},
    {0x84, ins::kWriteCardData, WriteCardData, LengthForm::Iso, Protection::Mac, SmKey::Card},
};

} // namespace useal::simulator::mq
