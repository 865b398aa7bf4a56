// A driver connected to a token of the simulated service whose card knows only what a transport needs
// (simulator/card/transport_card.h), with the token's command log at hand.
#pragma once

#include "simulator/card/transport_card.h"
#include "simulator/control/control.h"
#include "token/token6kmq.h"

#include <gtest/gtest.h>

#include <vector>

namespace useal::test {

class OnTransportCard : public testing::Test {
protected:
    void SetUp() override {
        simulator::StartCardService({.tokens = 1, .card = std::string(simulator::TransportCard::kKind)});
        ASSERT_EQ(token.ConnectToken(), CKR_OK);
        simulator::ClearCommandLog(0);
    }

    // The commands that reached the card since the last call, GET RESPONSE included, each as it was sent.
    static std::vector<Bytes> TakeCommands() {
        std::vector<Bytes> commands;
        for (simulator::Exchange& exchange : simulator::CommandLog(0))
            commands.push_back(std::move(exchange.command));
        simulator::ClearCommandLog(0);
        return commands;
    }

    // A raw command in plain form, no answer wanted.
    CK_RV Send(const Bytes& command) {
        return token.TransmitAPDU(command.data(), static_cast<uint32_t>(command.size()), nullptr, nullptr,
                                  SM_MODE_PLAIN, nullptr, 0);
    }

    CToken6kMQ token{nullptr, simulator::ReaderName(0)};
};

} // namespace useal::test
