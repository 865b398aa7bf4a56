/*
 * Turns command bytes into a Command and a Response back into bytes. ParseCommand copies the
 * header, tells from the form and the first body byte how Lc is written, and leaves the data and
 * the Le to ReadData and ReadLe. A length that does not add up anywhere on that path makes the
 * whole parse yield nothing.
 */
#include "simulator/card/mq/apdu.h"

namespace useal::simulator::mq {
namespace {

// Reads four bytes without a check, so both parsers test the size first.
Command HeaderOf(ByteView bytes) {
    Command command;
    command.header.assign(bytes.begin(), bytes.begin() + 4);
    command.cla = bytes[0];
    command.ins = bytes[1];
    command.p1 = bytes[2];
    command.p2 = bytes[3];
    return command;
}

// What may follow the data: nothing, a one-byte Le, the two-byte Le of an extended command, or 00 and two bytes.
bool ReadLe(ByteView rest, bool extended, Command& command) {
    switch (rest.size()) {
    case 0:
        return true;
    case 1:
        command.le = rest[0];
        return true;
    case 2:
        if (!extended)
            return false;
        command.le = BigEndian16(rest);
        return true;
    case 3:
        if (rest[0] != 0)
            return false;
        command.le = BigEndian16(rest.subspan(1));
        return true;
    default:
        return false;
    }
}

bool ReadData(ByteView body, size_t lengthBytes, size_t lc, bool extended, Command& command) {
    // The size test must come before the subspan calls, which are undefined beyond the end. An Lc
    // of 0 is refused: a command without data leaves Lc out.
    if (lc == 0 || lc > kMaxDataSize || body.size() < lengthBytes + lc)
        return false;
    const ByteView data = body.subspan(lengthBytes, lc);
    command.data.assign(data.begin(), data.end());
    return ReadLe(body.subspan(lengthBytes + lc), extended, command);
}

} // namespace

Bytes Response::ToBytes() const {
    Bytes out = data;
    AppendBigEndian16(out, status);
    return out;
}

std::optional<Command> ParseCommand(ByteView bytes, LengthForm form) {
    if (bytes.size() < 4)
        return std::nullopt;
    Command command = HeaderOf(bytes);
    const ByteView body = bytes.subspan(4);
    bool ok = true;
    if (body.empty()) {
    } else if (body.size() == 1) {
        // A lone byte is an Le in either form: 00 84 00 00 08 gives le = 8. Taking it here also
        // keeps BigEndian16 below from reading a second byte that is not there.
        command.le = body[0];
    } else if (form == LengthForm::TwoByteLc) {
        ok = ReadData(body, 2, BigEndian16(body), false, command);
    } else if (body[0] != 0) {
        ok = ReadData(body, 1, body[0], false, command);
    } else if (body.size() == 3) {
        // Three bytes led by 00 are an extended Le without data: 00 01 00 gives le = 256.
        command.le = BigEndian16(body.subspan(1));
    } else {
        ok = body.size() > 3 && ReadData(body, 3, BigEndian16(body.subspan(1)), true, command);
    }
    if (!ok)
        return std::nullopt;
    return command;
}

std::optional<Command> ParseProtectedCommand(ByteView bytes) {
    if (bytes.size() < 5 || bytes.size() != 5u + bytes[4])
        return std::nullopt;
    Command command = HeaderOf(bytes);
    command.data.assign(bytes.begin() + 5, bytes.end());
    return command;
}

} // namespace useal::simulator::mq
