/*
 * Answers the commands about the card as a whole: a random challenge, fixed and stored facts, and
 * two fields that can be written. The handlers work on CardState and check a command's parameters
 * before they change anything. GetChallenge leaves its bytes in the session, while WriteCardData
 * changes the card's memory.
 */
#include "simulator/card/mq/card_commands.h"

#include "simulator/card/mq/mq_card.h"

#include <openssl/rand.h>

#include <algorithm>

namespace useal::simulator::mq {
namespace {

constexpr size_t kChallengeSize = 8;
constexpr size_t kOsRecordSize = 22;
constexpr uint8_t kHardwareRevision = 0x01;
constexpr uint8_t kBuildDate[] = {0x20, 0x26, 0x12, 0x01, 0x00};
constexpr uint8_t kHardwareFacts[] = {0x18, 0x62, 0x00, 0x01, 0x00};

// GET DATA's P2 and the 80 FC command's P1.
constexpr uint8_t kSerialNumber = 0x80, kLabel = 0x81, kSpace = 0x82, kLargestData = 0x84,
                  kDeviceAuthAlgorithmTag = 0x85;
constexpr uint8_t kDeviceId = 0x02, kOsRecord = 0x03, kErrorCounter = 0x04;
// 84 EC's P1.
constexpr uint8_t kWriteDeviceId = 0x02, kWriteLabel = 0x12;

// Keeps the low 24 bits and drops the rest: 0x012345 becomes 01 23 45.
void AppendBigEndian24(Bytes& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 16));
    AppendBigEndian16(out, static_cast<uint32_t>(value));
}

// Nine bytes: the total in bytes (3) and in KiB (1), the free space in KiB (1) and in bytes (3),
// then a zero. KiB counts round down: 40000 free bytes give 27 (39 KiB), then 00 9C 40.
Bytes SpaceRecord(const CardMemory& memory) {
    const size_t free = memory.FreeMemory();
    Bytes record;
    AppendBigEndian24(record, kMemorySize);
    record.push_back(static_cast<uint8_t>(kMemorySize / 1024));
    record.push_back(static_cast<uint8_t>(free / 1024));
    AppendBigEndian24(record, free);
    record.push_back(0);
    return record;
}

// The part before the device ID takes 16 bytes, so 6 of the 22 remain for the ID. The final resize
// fills a shorter ID up with zeros and would cut a longer one.
Bytes OsRecord(const CardMemory& memory) {
    Bytes record{'M', 'Q', '6', '2', '0', '0', kHardwareRevision};
    Append(record, kBuildDate);
    record.push_back(memory.cosVersion);
    record.push_back(0);
    AppendBigEndian16(record, kMemorySize / 1024);
    Append(record, memory.deviceId);
    record.resize(kOsRecordSize, 0);
    return record;
}

// The error counter of the PIN or key that a PIN command names by the same reference.
const KeyRecord* CounterOf(const CardState& card, uint8_t reference) {
    const Df* df = card.CurrentDf();
    if (df == nullptr)
        return nullptr;
    // A matching id is not enough: entries whose type has the grant byte FF are passed over, and
    // the first other match wins.
    for (const auto& [name, key] : df->keys)
        if (name.id == reference && RightsOf(name.type).grantByte != 0xFF)
            return &key;
    return nullptr;
}

} // namespace

Response GetChallenge(CardState& card, const Command& command) {
    if (command.p1 != 0 || command.p2 != 0)
        return Response::Status(sw::kWrongP1P2);
    // Le must be present and exactly 8. An absent Le compares unequal to any number, so it is
    // refused just as 00 is.
    if (!command.data.empty() || command.le != kChallengeSize)
        return Response::Status(sw::kWrongLength);
    std::array<uint8_t, kChallengeSize> challenge;
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
        return Response::Status(sw::kConditionsNotSatisfied);
    // Stored only once the random bytes exist: a failed draw leaves the session's earlier
    // challenge as it was, and a good one replaces it.
    card.session.challenge = challenge;
    return Response::Ok(ToBytes(challenge));
}

Response GetData(CardState& card, const Command& command) {
    if (command.p1 != 0x01)
        return Response::Status(sw::kWrongP1P2);
    if (!command.data.empty())
        return Response::Status(sw::kWrongLength);
    switch (command.p2) {
    case kSerialNumber:
        return Response::Ok(ToBytes(card.serialNumber));
    case kLabel:
        return Response::Ok(ToBytes(card.memory.label));
    case kSpace:
        return Response::Ok(SpaceRecord(card.memory));
    case kLargestData:
        return Response::Ok({static_cast<uint8_t>(kMaxDataSize / 1024)});
    case kDeviceAuthAlgorithmTag:
        return Response::Ok({kDeviceAuthAlgorithm});
    default:
        return Response::Status(sw::kReferenceNotFound);
    }
}

Response CardInformation(CardState& card, const Command& command) {
    if (!command.data.empty())
        return Response::Status(sw::kWrongLength);
    // This case comes before the test of P2 because here P2 carries the PIN or key reference; for
    // the other records it must be 0.
    if (command.p1 == kErrorCounter) {
        const KeyRecord* key = CounterOf(card, command.p2);
        // Having no current DF ends here too, with the same status as an unknown reference.
        if (key == nullptr)
            return Response::Status(sw::kReferenceNotFound);
        return Response::Ok({key->Counter()});
    }
    if (command.p2 != 0)
        return Response::Status(sw::kWrongP1P2);
    switch (command.p1) {
    case kDeviceId:
        return Response::Ok(ToBytes(card.memory.deviceId));
    case kOsRecord:
        return Response::Ok(OsRecord(card.memory));
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

Response HardwareInformation(CardState&, const Command& command) {
    if (command.p1 != 0x00 || command.p2 != 0x02)
        return Response::Status(sw::kWrongP1P2);
    if (!command.data.empty())
        return Response::Status(sw::kWrongLength);
    return Response::Ok(ToBytes(kHardwareFacts));
}

Response WriteCardData(CardState& card, const Command& command) {
    if (command.p2 != 0 || (command.p1 != kWriteDeviceId && command.p1 != kWriteLabel))
        return Response::Status(sw::kWrongP1P2);
    if (command.p1 == kWriteDeviceId) {
        // The sizes must be equal, because the copy below writes in place and checks no bounds.
        if (command.data.size() != card.memory.deviceId.size())
            return Response::Status(sw::kWrongLength);
        std::ranges::copy(command.data, card.memory.deviceId.begin());
        return Response::Ok();
    }
    if (command.data.size() != card.memory.label.size())
        return Response::Status(sw::kWrongLength);
    // The label can be written only when the card has an MF; the device ID above has no such
    // condition.
    if (!card.memory.mf)
        return Response::Status(sw::kFileNotFound);
    std::ranges::copy(command.data, card.memory.label.begin());
    return Response::Ok();
}

} // namespace useal::simulator::mq
