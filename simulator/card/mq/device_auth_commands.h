// Device authentication: EXTERNAL AUTHENTICATE 00 82 00 00 with 16 bytes, the last challenge followed by 8 zero bytes
// and enciphered in ECB under the device-authentication key (record 09 of the current DF, which the host selects as
// the MF first) with the card's device-authentication algorithm (GET DATA 85). The challenge is spent whatever the
// outcome. A wrong cryptogram costs a try of the key's error counter and answers 63Cx; a key with no tries left
// answers 6983; the right one restores the tries and grants the key's security bits in the current DF.
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kExternalAuthenticate = 0x82;
} // namespace ins

Response ExternalAuthenticate(CardState& card, const Command& command);

inline constexpr CommandRule kDeviceAuthCommands[] = {
    {0x00, ins::kExternalAuthenticate, ExternalAuthenticate},
};

} // namespace useal::simulator::mq
