// A driver connected to a token of the simulated smart-card service, inside a card transaction, with the token's
// command log at hand: what the driver put on the wire, and what the card answered.
#pragma once

#include "foundation/bytes.h"
#include "simulator/control/control.h"
#include "test_owner.h"
#include "token/token6kmq.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace useal::test {

struct CardSetup {
    bool personalised = false; // personalised as InitKey does it, with the default PINs
    uint32_t protocols = 0;    // what the reader offers; 0 for both, which gives T=0
    std::string card = {};     // a kind that the service knows; empty for the default
};

class DriverOnCard : public testing::Test {
protected:
    explicit DriverOnCard(CardSetup setup = {}) : m_setup(std::move(setup)) {}

    void SetUp() override;
    void TearDown() override;

    // The exchanges since the last call, GET RESPONSE folded into the command it completes.
    std::vector<simulator::Exchange> Sent();
    // Forgets what was sent so far.
    void ForgetSent();

    CToken6kMQ& Token() { return *m_token; }

    // The label that the personalised card is given.
    static constexpr char kLabel[] = "uSeal test token";

private:
    CardSetup m_setup;
    TestOwner m_owner;
    std::unique_ptr<CToken6kMQ> m_token;
};

// The wire form of a command under a MAC: the hand-written header and data with Lc' = Lc + 4, and the MAC that a
// card computes over them from the challenge that the exchange before it fetched.
Bytes WithMac(ByteView key, ByteView challenge, ByteView header, ByteView data);

// The challenge that a GET CHALLENGE exchange gave: its answer without the status word.
Bytes ChallengeOf(const simulator::Exchange& exchange);

// The index of the first exchange whose command begins with `prefix`, or the log's size.
size_t FindCommand(const std::vector<simulator::Exchange>& log, ByteView prefix, size_t from = 0);

// The parameters of InitKey's personalisation: the default PINs, ten tries each.
LowLevelInitParams DefaultInitParams(const char* label);

} // namespace useal::test
