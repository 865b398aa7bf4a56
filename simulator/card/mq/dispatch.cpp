#include "simulator/card/mq/dispatch.h"

#include "simulator/card/mq/agreement_commands.h"
#include "simulator/card/mq/card_commands.h"
#include "simulator/card/mq/cipher_commands.h"
#include "simulator/card/mq/device_auth_commands.h"
#include "simulator/card/mq/file_commands.h"
#include "simulator/card/mq/key_commands.h"
#include "simulator/card/mq/key_record_commands.h"
#include "simulator/card/mq/pin_commands.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

// Every family of commands; a new family adds its table here.
constexpr std::span<const CommandRule> kFamilies[] = {
    kFileCommands, kCardCommands,      kPinCommands,    kKeyRecordCommands,
    kKeyCommands,  kAgreementCommands, kCipherCommands, kDeviceAuthCommands,
};

const CommandRule* FindRule(uint8_t cla, uint8_t ins, bool& insKnown) {
    insKnown = false;
    for (const std::span<const CommandRule> family : kFamilies)
        for (const CommandRule& rule : family) {
            if (rule.ins != ins)
                continue;
            insKnown = true;
            if (rule.cla == cla)
                return &rule;
        }
    return nullptr;
}

std::optional<SecretBytes> KeyFor(const CardState& card, SmKey choice, const Command& command) {
    if (choice == SmKey::Card || (choice == SmKey::CardForMfElseFileManagement && command.p1 == 0))
        return card.memory.secureMessagingKey;
    const Df* df = card.CurrentDf();
    if (df == nullptr)
        return std::nullopt;
    if (choice == SmKey::KeyUpdate) {
        const KeyRecord* key = df->Key({key_type::kKeyUpdateKey, key_type::kKeyUpdateKey});
        if (key == nullptr || key->body.size() != 16)
            return std::nullopt;
        return key->body;
    }
    return df->fileManagementKey;
}

// Checks the MAC and, in the enciphered form, recovers the plain data. The challenge is spent whatever the outcome:
// a MAC is good for one command only.
std::optional<Response> Unprotect(CardState& card, const CommandRule& rule, Command& command) {
    const std::optional<std::array<uint8_t, 8>> challenge = card.TakeChallenge();
    if (command.data.size() < 4)
        return Response::Status(sw::kWrongLength);
    if (!challenge)
        return Response::Status(sw::kNoChallenge);
    const std::optional<SecretBytes> key = KeyFor(card, rule.key, command);
    if (!key)
        return Response::Status(sw::kConditionsNotSatisfied);

    const ByteView body(command.data.data(), command.data.size() - 4);
    Bytes macInput = command.header;
    macInput.push_back(static_cast<uint8_t>(command.data.size()));
    Append(macInput, body);
    const std::array<uint8_t, 4> mac = SecureMessagingMac(*key, *challenge, macInput);
    if (!SameSecret(mac, ByteView(command.data).last(4)))
        return Response::Status(sw::kWrongMac);

    if (rule.protection == Protection::Mac) {
        command.data.resize(body.size());
        return std::nullopt;
    }
    if (body.empty() || body.size() % 8 != 0)
        return Response::Status(sw::kWrongMac);
    const std::optional<SecretBytes> plain = UnpadMethod2(DecipherEcb(*key, body));
    if (!plain || plain->empty() || (*plain)[0] != plain->size() - 1)
        return Response::Status(sw::kWrongMac);
    command.data.assign(plain->begin() + 1, plain->end());
    return std::nullopt;
}

// An answer longer than a definite Le asks for its exact length, as ISO 7816-4 says.
Response FitToLe(Response response, const Command& command) {
    if (response.status != sw::kOk || !command.le || *command.le == 0 || response.data.size() <= *command.le)
        return response;
    if (response.data.size() > 0xFF)
        return Response::Status(sw::kWrongLength);
    return Response::Status(static_cast<uint16_t>(sw::kWrongLeBase | response.data.size()));
}

} // namespace

Response Dispatch(CardState& card, ByteView bytes) {
    if (bytes.size() < 4)
        return Response::Status(sw::kWrongLength);
    bool insKnown = false;
    const CommandRule* rule = FindRule(bytes[0], bytes[1], insKnown);
    if (rule == nullptr)
        return Response::Status(insKnown ? sw::kClaNotSupported : sw::kInsNotSupported);

    std::optional<Command> command =
        rule->protection == Protection::None ? ParseCommand(bytes, rule->form) : ParseProtectedCommand(bytes);
    if (!command) {
        if (rule->protection != Protection::None)
            card.TakeChallenge();
        return Response::Status(sw::kWrongLength);
    }
    if (command->le && *command->le > kMaxDataSize)
        return Response::Status(sw::kWrongLength);
    if (rule->protection != Protection::None)
        if (std::optional<Response> refused = Unprotect(card, *rule, *command))
            return *refused;

    CardMemory before = card.memory;
    Response response = rule->handler(card, *command);
    if (response.status != sw::kOk && !response.keepsChanges)
        card.memory = std::move(before);
    return FitToLe(std::move(response), *command);
}

} // namespace useal::simulator::mq
