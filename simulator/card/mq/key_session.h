// What the key and cipher commands keep in the card's RAM between commands: a session key imported for the key-pair
// import that follows, the chaining state of a cipher streamed in pieces. Lost with every reset, as the rest of the
// session.
#pragma once

#include "simulator/card/mq/bytes.h"

namespace useal::simulator::mq {

struct KeySession {};

} // namespace useal::simulator::mq
