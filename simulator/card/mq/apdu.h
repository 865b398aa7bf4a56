// Command APDUs as the card reads them, the answers it gives, and the status words it speaks.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <optional>

namespace useal::simulator::mq {

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfFile = 0x6282;       // fewer bytes than asked for: the file ends
inline constexpr uint16_t kSelectFileAgain = 0x6283; // no current elementary file
inline constexpr uint16_t kWrongPinBase = 0x63C0;    // | tries left
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kIncompatibleFile = 0x6981; // the current file is not of the kind the command reads
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kPinBlocked = 0x6983;
inline constexpr uint16_t kNoChallenge = 0x6984; // no fresh challenge for a MAC or a PIN block
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kWrongMac = 0x6988; // secure-messaging data wrong
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kNoSpace = 0x6A84;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kReferenceNotFound = 0x6A88;
inline constexpr uint16_t kFileExists = 0x6A89;
inline constexpr uint16_t kWrongOffset = 0x6B00;
inline constexpr uint16_t kWrongLeBase = 0x6C00; // | the exact length
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
} // namespace sw

// The largest command data and answer that the card takes, which GET DATA 01 84 reports in KiB.
inline constexpr size_t kMaxDataSize = 4096;

// How a command writes its lengths. Most follow ISO 7816-4 (one-byte Lc, or 00 and two bytes); the cipher commands
// that stream large pieces always write a two-byte Lc without the leading 00.
enum class LengthForm : uint8_t { Iso, TwoByteLc };

struct Command {
    Bytes header; // CLA INS P1 P2, as they came
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;               // the plain command data: secure messaging already checked and removed
    std::optional<size_t> le; // absent when no Le was sent; 0 for 00 (or 00 00): as much as there is
};

struct Response {
    Bytes data;
    uint16_t status = sw::kOk;
    // A failure that must still be remembered (a wrong PIN counts down); other failures leave the persistent memory
    // as it was before the command.
    bool keepsChanges = false;

    static Response Ok(Bytes data = {}) { return {std::move(data), sw::kOk, false}; }
    static Response Status(uint16_t status) { return {{}, status, false}; }
    static Response CountedFailure(uint16_t status) { return {{}, status, true}; }
    Bytes ToBytes() const;
};

// Splits command bytes into header, data and Le. Nothing when the lengths do not add up to what arrived.
std::optional<Command> ParseCommand(ByteView bytes, LengthForm form);

// A command under secure messaging: header, Lc' and exactly Lc' bytes of data and MAC, no Le.
std::optional<Command> ParseProtectedCommand(ByteView bytes);

} // namespace useal::simulator::mq
