#include "simulator/card/mq/key_record_commands.h"

#include "simulator/card/mq/sm2.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

constexpr size_t kKeyHeaderSize = 9;
constexpr uint8_t kGenerateRsa = 0x00, kGenerateSm2 = 0x01;
constexpr uint16_t kSm2Bits = 256;

// Tags of MANAGE SECURITY ENVIRONMENT's data.
constexpr uint8_t kAlgorithmTag = 0x80, kKeyTag = 0x83;
constexpr uint8_t kEnvironmentP1[] = {0x01, 0x41, 0x81};
constexpr uint8_t kEnvironmentTemplates[] = {0xA4, 0xB6, 0xB8};

bool Contains(std::span<const uint8_t> values, uint8_t value) {
    return std::ranges::find(values, value) != values.end();
}

// Whether the card's memory takes `record` in place of what `replaced` holds now.
bool FitsInPlaceOf(const CardState& card, const KeyRecord& record, const KeyRecord* replaced) {
    const size_t now = replaced ? MemoryUseOf(*replaced) : 0;
    const size_t then = MemoryUseOf(record);
    return then <= now || card.Fits(then - now);
}

Response GenerateSm2InRecord(CardState& card, const Command& command) {
    if (command.data.size() != 2)
        return Response::Status(sw::kWrongLength);
    if (BigEndian16(command.data) != kSm2Bits)
        return Response::Status(sw::kWrongData);
    const SecurityEnvironment& environment = card.session.environment;
    if (environment.p1 != 0x01 || environment.keyType != key_type::kSm2Pair)
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyRecord* record = EnvironmentKey(card, key_type::kSm2Pair);
    if (record == nullptr)
        return Response::Status(sw::kReferenceNotFound);
    if (!card.Allows(record->header[RightsOf(record->Type()).updateByte]))
        return Response::Status(sw::kSecurityNotSatisfied);
    SecretBytes body = GenerateSm2Pair();
    if (body.empty())
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyRecord generated{record->header, std::move(body)};
    if (!FitsInPlaceOf(card, generated, record))
        return Response::Status(sw::kNoSpace);
    *record = std::move(generated);
    return Response::Ok(Sm2PublicKey(record->body));
}

Response ReadSm2PublicKey(CardState& card, const Command& command) {
    const Df* df = card.CurrentDf();
    const KeyRecord* record = df ? df->Key({command.p2, key_type::kSm2Pair}) : nullptr;
    if (record == nullptr || !IsSm2Pair(record->body))
        return Response::Status(sw::kReferenceNotFound);
    return Response::Ok(Sm2PublicKey(record->body));
}

} // namespace

KeyRecord* EnvironmentKey(CardState& card, uint8_t type) {
    Df* df = card.CurrentDf();
    const SecurityEnvironment& environment = card.session.environment;
    if (df == nullptr || !environment.keyId)
        return nullptr;
    return df->Key({*environment.keyId, type});
}

Response ManageSecurityEnvironment(CardState& card, const Command& command) {
    if (!Contains(kEnvironmentP1, command.p1) || !Contains(kEnvironmentTemplates, command.p2))
        return Response::Status(sw::kWrongP1P2);
    SecurityEnvironment environment;
    environment.p1 = command.p1;
    environment.templ = command.p2;
    ByteView rest(command.data);
    while (!rest.empty()) {
        if (rest.size() < 2 || rest.size() < 2u + rest[1])
            return Response::Status(sw::kWrongData);
        const uint8_t tag = rest[0];
        const ByteView value = rest.subspan(2, rest[1]);
        if (tag == kAlgorithmTag && value.size() == 1 && !environment.algorithm) {
            environment.algorithm = value[0];
        } else if (tag == kKeyTag && value.size() == 2 && !environment.keyId) {
            environment.keyId = value[0];
            environment.keyType = value[1];
        } else {
            return Response::Status(sw::kWrongData);
        }
        rest = rest.subspan(2 + value.size());
    }
    card.session.environment = environment;
    return Response::Ok();
}

Response GenerateKeyPair(CardState& card, const Command& command) {
    if (command.p1 != 0 || (command.p2 != kGenerateRsa && command.p2 != kGenerateSm2))
        return Response::Status(sw::kWrongP1P2);
    return command.p2 == kGenerateSm2 ? GenerateSm2InRecord(card, command) : GenerateRsaPair(card, command);
}

Response ReadPublicKey(CardState& card, const Command& command) {
    if (!command.data.empty())
        return Response::Status(sw::kWrongLength);
    switch (command.p1) {
    case key_type::kSm2Pair:
        return ReadSm2PublicKey(card, command);
    case key_type::kRsaPublic:
        return ReadRsaPublicKey(card, command);
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

Response WriteKey(CardState& card, const Command& command) {
    if (command.p1 != 0)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.size() < kKeyHeaderSize || command.data[1] != command.data.size() - kKeyHeaderSize)
        return Response::Status(sw::kWrongLength);
    Df* df = card.CurrentDf();
    if (df == nullptr)
        return Response::Status(sw::kFileNotFound);
    if (!card.InMf() && !df->HasKeyFile())
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyRecord record;
    std::copy_n(command.data.begin(), kKeyHeaderSize, record.header.begin());
    record.body = ToSecret(ByteView(command.data).subspan(kKeyHeaderSize));
    const bool pin = RightsOf(record.Type()).grantByte != 0xFF;
    if (pin && (record.MaximumTries() == 0 || record.TriesLeft() > record.MaximumTries()))
        return Response::Status(sw::kWrongData);
    const KeyName name{command.p2 != 0 ? command.p2 : static_cast<uint8_t>(record.Type() & 0x7F), record.Type()};
    KeyRecord* replaced = df->Key(name);
    if (!FitsInPlaceOf(card, record, replaced))
        return Response::Status(sw::kNoSpace);
    df->keys.insert_or_assign(name, std::move(record));
    return Response::Ok();
}

Response KeyUpdate(CardState& card, const Command& command) {
    Df* df = card.CurrentDf();
    KeyRecord* record = df ? df->Key({command.p2, command.p1}) : nullptr;
    if (record == nullptr)
        return Response::Status(sw::kReferenceNotFound);
    if (command.data.size() != record->body.size())
        return Response::Status(sw::kWrongLength);
    record->body = ToSecret(command.data);
    return Response::Ok();
}

} // namespace useal::simulator::mq
