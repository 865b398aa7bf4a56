// The SM2 key agreement of GB/T 32918.3, computed with the card's keys: the long-term pair is an SM2 pair of the
// current DF, the temporary one another, which GENERATE KEY PAIR made just before.
//
// - 80 DA 00 00: the card's own identity for the agreements that follow (1 to 255 bytes); it stays until the next
//   one, a reset or leaving the DF.
// - CLA DE P1 P2: the agreement. CLA bit 80 set: the card responds, clear: it initiates; CLA bits 1F name the
//   temporary pair. P1 names the long-term pair, P2 the length in bytes (1 to 32) of the session key that the host
//   takes from the front of the answer. Data: the peer's public key X || Y, its temporary public key X || Y, its
//   identity (at least 1 byte). The answer is 32 bytes of KDF(xU || yU || ZA || ZB), ZA being the initiator's Z;
//   the key of a shorter length is the front of it, as the key-derivation function makes it.
// Both pairs need their use right (the user PIN). A peer point that is not on the curve: 6A80.
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kSetIdentity = 0xDA;
inline constexpr uint8_t kAgreeKey = 0xDE;
} // namespace ins

Response SetIdentity(CardState& card, const Command& command);
Response AgreeKey(CardState& card, const Command& command);

// The host keeps its temporary pair in key 1E.
inline constexpr uint8_t kInitiatorClass = 0x1E, kResponderClass = 0x9E;

inline constexpr CommandRule kAgreementCommands[] = {
    {0x80, ins::kSetIdentity, SetIdentity},
    {kInitiatorClass, ins::kAgreeKey, AgreeKey},
    {kResponderClass, ins::kAgreeKey, AgreeKey},
};

} // namespace useal::simulator::mq
