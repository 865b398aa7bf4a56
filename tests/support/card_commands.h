// What reached the simulated card, read from its command log, for the tests that link the simulator's control.
#pragma once

#include "simulator/control/control.h"

#include <cstddef>
#include <cstdint>

namespace useal::test {

// The PIN commands that reached the token since its log was last cleared: verification, change and unblocking.
inline size_t PinCommands(unsigned token = 0) {
    constexpr uint8_t kVerify = 0x20, kChange = 0x24, kSoPinOrUnblock = 0x2C;
    size_t count = 0;
    for (const simulator::Exchange& exchange : simulator::CommandLog(token)) {
        const uint8_t ins = exchange.command.size() > 1 ? exchange.command[1] : 0;
        count += ins == kVerify || ins == kChange || ins == kSoPinOrUnblock;
    }
    return count;
}

} // namespace useal::test
