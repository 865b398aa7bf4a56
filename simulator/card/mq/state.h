// The card as its command handlers see it: the persistent memory, the RAM of the session, and the few rules that
// every family of commands applies in the same way (what the current DF is, who may do what, the single-use
// challenge, the finite memory).
#pragma once

#include "simulator/card/mq/apdu.h"
#include "simulator/card/mq/memory.h"
#include "simulator/card/mq/session.h"

namespace useal::simulator::mq {

struct CardState {
    std::array<uint8_t, 8> serialNumber{};
    CardMemory memory;
    CardSession session;

    const Df* CurrentDf() const;
    Df* CurrentDf();
    // The DF above the current one; none in the MF.
    Df* ParentDf();
    Ef* CurrentEf();
    bool InMf() const { return session.dfPath.size() == 1; }

    // Power-up and reset: the session starts afresh with the MF selected, when there is one.
    void PowerUp();

    // Makes `path` the current DF with no current EF. A different DF starts with no security state: leaving an
    // application loses its verified PINs, selecting it again does not.
    void EnterDf(std::vector<uint16_t> path);
    // After the MF was deleted or replaced: nothing is selected and nothing is verified.
    void ForgetSelection();

    // Whether the security state of the current DF satisfies an access code (memory.h).
    bool Allows(uint8_t code) const;
    void Grant(uint8_t bits) { session.securityBits |= bits; }

    // The last challenge, which no later command may use again. Nothing when there is none.
    std::optional<std::array<uint8_t, 8>> TakeChallenge();

    // Whether the card's memory can take `bytes` more.
    bool Fits(size_t bytes) const { return bytes <= memory.FreeMemory(); }
};

} // namespace useal::simulator::mq
