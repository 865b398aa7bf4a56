// What the smart-card service and its clients agree on: the names under which they meet, the requests and the names
// of the tokens.
//
// A PC/SC client opens one connection to the service pipe per context. Its first request establishes the context;
// the context ends with the connection, and with it every card handle and transaction of the context, also when the
// client process dies. Each request is [u32 operation][u32 call number][fields] and is answered by
// [u32 PC/SC result][fields], except Cancel, which is never answered: it ends the call of that number if the call
// is still waiting in the service, and is ignored otherwise.
//
// Tests speak to the control pipe, one request and one answer at a time, with [u32 operation][fields] and
// [u32 result][fields]; the result is 0, or a PC/SC result that says why the request was refused.
#pragma once

#include "simulator/service/wire.h"

#include <cstdio>
#include <string>

namespace useal::simulator {

constexpr wchar_t kServiceName[] = L"SCardSvr";
constexpr wchar_t kServicePipe[] = L"\\\\.\\pipe\\uSealSmartCardService";
constexpr wchar_t kControlPipe[] = L"\\\\.\\pipe\\uSealSmartCardServiceControl";
// Signalled while the service accepts clients.
constexpr wchar_t kStartedEvent[] = L"Global\\uSealSmartCardServiceStarted";

// A request carries at most an extended APDU and a few reader states; an answer, at most a command log.
constexpr size_t kLargestRequest = 1 << 20;
constexpr size_t kLargestAnswer = 64 << 20;

// Each token is its own reader, as a USB token is.
inline std::wstring ReaderName(unsigned token) {
    return L"uSeal Token " + std::to_wstring(token);
}

// Eight bytes that the card reports as its hardware serial number.
inline Bytes SerialNumber(unsigned token) {
    char text[16];
    std::snprintf(text, sizeof text, "USEAL%03u", token % 1000);
    return {text, text + 8};
}

// One command of a command log, with the answer that reached the client.
struct Exchange {
    Bytes command;
    Bytes answer;
};

enum class Request : uint32_t {
    // PC/SC; fields as the functions of the same names take them.
    Establish = 1,    // u32 scope, u32 process id
    IsValid,          //
    ListReaders,      // → u32 count, texts
    GetStatusChange,  // u32 time-out, u32 count, (text reader, u32 current state)... → (u32 event state, blob ATR)...
    Cancel,           // u32 call number of the call to end
    Connect,          // text reader, u32 share mode, u32 protocols → u32 handle, u32 protocol
    Reconnect,        // u32 handle, u32 share mode, u32 protocols, u32 initialisation → u32 protocol
    Disconnect,       // u32 handle, u32 disposition
    BeginTransaction, // u32 handle
    EndTransaction,   // u32 handle, u32 disposition
    Transmit,         // u32 handle, u32 protocol, blob command → blob answer
    Status,           // u32 handle → text reader, u32 state, u32 protocol, blob ATR
};

enum class Control : uint32_t {
    Tokens = 1,           // → u32 count, (text reader, blob serial, text card kind, u32 presence)...
    Plug,                 // u32 token
    Pull,                 // u32 token: the token and its reader leave
    RemoveCard,           // u32 token: the reader stays, without a card
    Reset,                // u32 token
    PullAfter,            // u32 token, u32 commands
    SpoilNextAnswer,      // u32 token, u32 invert first byte, u32 keep at most (bytes)
    CommandLog,           // u32 token → u32 count, (blob command, blob answer)...
    ClearCommandLog,      // u32 token
    OfferProtocols,       // u32 token, u32 protocols
    SetStatusChangeLimit, // u32 milliseconds, 0 for none
    Transaction,          // u32 token → u32 holder's process id, u32 depth, u32 callers waiting for the card
    WaitForBlockedCalls,  // u32 count: answers once so many calls wait in the service
    ResetAfter,           // u32 token, u32 commands
};

enum class Presence : uint32_t { Unplugged = 0, Empty = 1, Present = 2 };

// What the control pipe tells of a token and of its transaction.
struct TokenInfo {
    std::wstring reader;
    Bytes serialNumber;
    std::string card; // its kind
    Presence presence;
};
struct TransactionInfo {
    uint32_t holderProcess = 0; // 0 while nobody holds the card
    uint32_t depth = 0;
    uint32_t waiting = 0; // calls that wait for the card
};

} // namespace useal::simulator
