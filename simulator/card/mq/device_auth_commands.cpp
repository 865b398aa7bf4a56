#include "simulator/card/mq/device_auth_commands.h"

#include "simulator/card/mq/block_cipher.h"
#include "simulator/card/mq/mq_card.h"

namespace useal::simulator::mq {
namespace {

constexpr KeyName kDeviceAuthKey{pin_id::kDeviceAuth, key_type::kDeviceAuthKey};

// The cipher that the algorithm byte of GET DATA 85 names.
BlockCipher DeviceAuthCipher() {
    switch (kDeviceAuthAlgorithm) {
    case 0x81:
        return BlockCipher::Sm1;
    case 0x83:
        return BlockCipher::Ssf33;
    default:
        return BlockCipher::Sms4;
    }
}

} // namespace

Response ExternalAuthenticate(CardState& card, const Command& command) {
    const std::optional<std::array<uint8_t, 8>> challenge = card.TakeChallenge();
    if (command.p1 != 0 || command.p2 != 0)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.size() != kBlockSize)
        return Response::Status(sw::kWrongLength);
    if (!challenge)
        return Response::Status(sw::kNoChallenge);
    Df* df = card.CurrentDf();
    KeyRecord* key = df ? df->Key(kDeviceAuthKey) : nullptr;
    if (key == nullptr)
        return Response::Status(sw::kReferenceNotFound);
    if (!card.Allows(key->header[RightsOf(key->Type()).useByte]))
        return Response::Status(sw::kSecurityNotSatisfied);
    if (key->TriesLeft() == 0)
        return Response::Status(sw::kPinBlocked);
    SecretBytes block(challenge->begin(), challenge->end());
    block.resize(kBlockSize);
    const std::optional<SecretBytes> expected = RunBlockCipher(DeviceAuthCipher(), true, key->body, {}, block);
    if (!expected)
        return Response::Status(sw::kConditionsNotSatisfied);
    if (!SameSecret(*expected, command.data)) {
        key->SetTriesLeft(static_cast<uint8_t>(key->TriesLeft() - 1));
        return Response::CountedFailure(static_cast<uint16_t>(sw::kWrongPinBase | key->TriesLeft()));
    }
    key->SetTriesLeft(key->MaximumTries());
    card.Grant(key->header[RightsOf(key->Type()).grantByte]);
    return Response::Ok();
}

} // namespace useal::simulator::mq
