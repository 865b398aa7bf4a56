// The card's command table: which CLA and INS reach which handler, how the command writes its lengths and whether
// it comes under secure messaging. Each family of commands declares its rows next to its handlers, in a header of its
// own (file_commands.h, card_commands.h, pin_commands.h, ...); Dispatch reads the families in the order that
// dispatch.cpp lists them.
#pragma once

#include "simulator/card/mq/secure_messaging.h"
#include "simulator/card/mq/state.h"

namespace useal::simulator::mq {

// A handler sees the parsed command with its secure messaging already checked and removed. It checks everything
// before it changes anything; a failure that it answers leaves the persistent memory as it was (Response).
using Handler = Response (*)(CardState& card, const Command& command);

struct CommandRule {
    uint8_t cla;
    uint8_t ins;
    Handler handler;
    LengthForm form = LengthForm::Iso;
    Protection protection = Protection::None;
    SmKey key = SmKey::Card;
};

// One command APDU to its response. Malformed bytes, an unknown class or instruction, and a wrong MAC get their
// status words here, before any handler runs.
Response Dispatch(CardState& card, ByteView command);

} // namespace useal::simulator::mq
