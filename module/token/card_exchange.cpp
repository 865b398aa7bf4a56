/*
 * Builds command APDUs and takes them to the card by two routes: im_TransmitAPDU, which puts a
 * command into the wire form its mode names, and _Transmit, which gets bytes that are already
 * final. Answers with data pass through Receive on either route, so callers get a status word and
 * a buffer of the right length. The two record builders at the end send nothing themselves.
 */
#include "token/card_exchange.h"

#include "token/token6kmq.h"

namespace useal {

CApdu MakeCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, ByteView data, uint32_t le) {
    CApdu apdu(cla, ins, p1, p2, static_cast<uint32_t>(data.size()), data.data(), le);
    return apdu;
}

namespace {

// `capacity` bytes of answer room, cut to what arrived.
template <class Send>
CardAnswer Receive(uint32_t capacity, Send send) {
    CardAnswer answer;
    if (capacity == 0) {
        answer.status = send(nullptr, nullptr);
        return answer;
    }
    answer.data.resize(capacity);
    uint32_t got = capacity;
    answer.status = send(answer.data.data(), &got);
    // When the room is too small, `got` is the length needed, not a length delivered: with room
    // for 16 and 20 bytes waiting it comes back as 20, so the data is emptied. Otherwise the cap
    // keeps resize from padding the answer with zeros.
    answer.data.resize(answer.status == kSwAnswerTooLong ? 0 : std::min(got, capacity));
    return answer;
}

} // namespace

CardAnswer SendPlain(CToken6kMQ& token, const CApdu& apdu, uint32_t capacity, SmMode mode) {
    return Receive(capacity, [&](uint8_t* answer, uint32_t* length) {
        return token.im_TransmitAPDU(&apdu, answer, length, nullptr, 0, mode, kCommandTimeout);
    });
}

uint16_t SendProtected(CToken6kMQ& token, const CApdu& apdu, ByteView key, SmMode mode) {
    return token.im_TransmitAPDU(&apdu, nullptr, nullptr, key.data(), static_cast<uint8_t>(key.size()), mode,
                                 kCommandTimeout);
}

CardAnswer SendDirect(CToken6kMQ& token, const CApdu& apdu, uint32_t capacity) {
    SecureBytes command(token.MaxApduDataSize() + CToken6kMQ::kBufferMargin);
    // Capacity on the way in, the command's real length on the way out; only that prefix is sent.
    uint32_t length = static_cast<uint32_t>(command.size());
    if (CToken6kMQ::_SerializeApdu(&apdu, command.data(), &length, nullptr, 0, nullptr, SM_MODE_PLAIN) != CKR_OK)
        return {kSwCannotSerialise, {}};
    return SendDirect(token, ByteView(command).first(length), capacity);
}

CardAnswer SendDirect(CToken6kMQ& token, ByteView command, uint32_t capacity) {
    return Receive(capacity, [&](uint8_t* answer, uint32_t* length) {
        return token._Transmit(command.data(), static_cast<uint32_t>(command.size()), answer, length);
    });
}

uint16_t SelectFile(CToken6kMQ& token, uint16_t fid) {
    return SendPlain(token, MakeCommand(CLA_ISO, INS_SELECT, P1_SELECT_BY_FID, 0x00, BigEndian(fid))).status;
}

CApdu CreateEfCommand(const EfCreationData& creation) {
    return MakeCommand(CLA_SECURED, INS_CREATE_FILE, 0x02, 0x00, creation);
}

CApdu KeyRecordCommand(uint8_t p2, const KeyRecordHeader& header, ByteView body) {
    // Byte 1 of the header must already state the body's length, such as 0x60 for a 96-byte SM2
    // body; nothing here adjusts it.
    const SecureBytes record = Join<SecureBytes>(header, body);
    return MakeCommand(CLA_SECURED, INS_WRITE_KEY, 0x00, p2, record);
}

} // namespace useal
