// How a test, or a person at ./dev run, drives the simulated tokens: start and stop the smart-card service through
// the service control manager, and plug, pull, reset and spoil its tokens through its control pipe.
//
//     simulator::StartCardService({.tokens = 2});          // two new tokens, cards plugged in, readers ReaderName(0),
//     (1) simulator::Pull(0); simulator::PullAfter(1, 3);                      // token 1 leaves after its next three
//     commands const auto log = simulator::CommandLog(1);       // every APDU of token 1 with its answer, in order
//     simulator::StopCardService();                        // the cards keep what they hold
//     simulator::ResumeCardService();                      // and have it again
//
// Tokens are numbered from 0. Every function waits until the service has done what it asks, and throws
// std::runtime_error when it cannot be done.
#pragma once

#include "simulator/service/protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace useal::simulator {

struct ServiceSetup {
    unsigned tokens = 1;
    // A kind that CardKinds (simulator/card/card.h) lists; empty for the default.
    std::string card = {};
    // New 6200MQ cards personalised as the module's initialisation leaves them, with the build's default PINs.
    // Tests get factory-blank cards unless they ask, since many of them personalise through the driver themselves.
    bool personalised = false;
};

// Starts the service with new tokens, whatever an earlier start left, and returns once it accepts clients.
void StartCardService(const ServiceSetup& setup = {});
// Starts the service with the tokens and cards that it had when it last stopped. A program that starts the service
// itself (the module does, as it loads) may have started it since the stop, which comes to the same: the resume then
// waits until that service accepts clients.
void ResumeCardService();
// Stops the service and returns once its process has ended.
void StopCardService();

std::vector<TokenInfo> Tokens();

// Plugs the token in, or puts its card back into its reader.
void Plug(unsigned token);
// The token leaves, reader and all, as a USB token does. Its card keeps its content.
void Pull(unsigned token);
// The card leaves its reader, which stays.
void RemoveCard(unsigned token);
// Resets the card: every handle to it must reconnect.
void ResetToken(unsigned token);
// The token is pulled once it has answered so many more commands (0: now).
void PullAfter(unsigned token, uint32_t commands);
// The card is reset once it has answered so many more commands (0: now).
void ResetAfter(unsigned token, uint32_t commands);
// The next answer of the token reaches the client with its first byte inverted.
void GarbleNextAnswer(unsigned token);
// The next answer of the token reaches the client cut to so many bytes.
void CutNextAnswer(unsigned token, uint32_t keepAtMost);

std::vector<Exchange> CommandLog(unsigned token);
void ClearCommandLog(unsigned token);

// Limits the protocols with which the token's reader connects (SCARD_PROTOCOL_T0, _T1 or both, the default). With
// both it chooses T=0.
void OfferProtocols(unsigned token, uint32_t protocols);
// Every SCardGetStatusChange waits at most so long; 0 lifts the limit.
void SetStatusChangeLimit(uint32_t milliseconds);

TransactionInfo Transaction(unsigned token);
// Returns once so many PC/SC calls, of any client, wait in the service: for a status change, or for a card that a
// transaction holds. A test that wants a call to be waiting before it acts waits for this.
void WaitForBlockedCalls(uint32_t count);

} // namespace useal::simulator
