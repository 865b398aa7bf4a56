// The PIN commands: VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER, each with its PIN block masked by the last
// challenge and SM2-encrypted under the current DF's PIN-wrap key, so that only this card reads it and a recorded
// command is worth nothing later. Wrong values count down the PIN's error counter; the right one restores it.
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kVerify = 0x20;
inline constexpr uint8_t kChangeReferenceData = 0x24;
inline constexpr uint8_t kResetRetryCounter = 0x2C;
} // namespace ins

Response Verify(CardState& card, const Command& command);
Response ChangeReferenceData(CardState& card, const Command& command);
// P1 01: verify the SO PIN; P1 00: the SO PIN unblocks the user PIN and gives it a new value.
Response ResetRetryCounter(CardState& card, const Command& command);

inline constexpr CommandRule kPinCommands[] = {
    {0x00, ins::kVerify, Verify},
    {0x00, ins::kChangeReferenceData, ChangeReferenceData},
    {0x00, ins::kResetRetryCounter, ResetRetryCounter},
};

} // namespace useal::simulator::mq
