#include "simulator/card/mq/pin_commands.h"

#include "simulator/card/mq/key_record_commands.h"
#include "simulator/card/mq/sm2.h"

#include <algorithm>
#include <variant>

namespace useal::simulator::mq {
namespace {

constexpr size_t kPinSize = 16;
constexpr uint8_t kVerifySo = 0x01, kReloadUserPin = 0x00;

constexpr KeyName kUserPin{pin_id::kUser, key_type::kUserPin};
constexpr KeyName kSoPin{pin_id::kSo, key_type::kSoPin};
constexpr KeyName kDeviceAuthKey{pin_id::kDeviceAuth, key_type::kDeviceAuthKey};

// The PINs that CHANGE REFERENCE DATA names in P2.
constexpr KeyName kChangeable[] = {kUserPin, kSoPin, kDeviceAuthKey};

KeyRecord* FindPin(CardState& card, KeyName name) {
    Df* df = card.CurrentDf();
    return df ? df->Key(name) : nullptr;
}

// The PIN block of the command: the challenge is spent first, whatever follows.
std::variant<SecretBytes, uint16_t> UnwrapBlock(CardState& card, const Command& command, size_t blockSize) {
    const std::optional<std::array<uint8_t, 8>> challenge = card.TakeChallenge();
    if (command.data.size() != kSm2CiphertextOverhead + blockSize)
        return sw::kWrongLength;
    if (!challenge)
        return sw::kNoChallenge;
    const KeyRecord* wrap = FindPin(card, kPinWrapKey);
    if (wrap == nullptr || !IsSm2Pair(wrap->body))
        return sw::kReferenceNotFound;
    std::optional<SecretBytes> block = Sm2Decrypt(wrap->body, command.data);
    if (!block || block->size() != blockSize)
        return sw::kWrongData;
    for (size_t i = 0; i < block->size(); ++i)
        (*block)[i] ^= (*challenge)[i % challenge->size()];
    return std::move(*block);
}

// Compares a presented value with the PIN: the right one restores the tries and grants the PIN's security bits; a
// wrong one costs a try, which outlives the failure of the command.
std::optional<Response> Present(CardState& card, KeyRecord& pin, ByteView value) {
    if (!SameSecret(value, pin.body)) {
        pin.SetTriesLeft(static_cast<uint8_t>(pin.TriesLeft() - 1));
        return Response::CountedFailure(static_cast<uint16_t>(sw::kWrongPinBase | pin.TriesLeft()));
    }
    pin.SetTriesLeft(pin.MaximumTries());
    card.Grant(pin.header[RightsOf(pin.Type()).grantByte]);
    return std::nullopt;
}

// Finds the PIN, refuses a blocked one before it looks at the block, and unwraps the block.
std::variant<SecretBytes, uint16_t> BlockFor(CardState& card, const Command& command, KeyRecord* pin,
                                             size_t blockSize) {
    if (pin == nullptr) {
        card.TakeChallenge();
        return sw::kReferenceNotFound;
    }
    if (pin->TriesLeft() == 0) {
        card.TakeChallenge();
        return sw::kPinBlocked;
    }
    return UnwrapBlock(card, command, blockSize);
}

Response VerifyPin(CardState& card, const Command& command, KeyName name) {
    KeyRecord* pin = FindPin(card, name);
    std::variant<SecretBytes, uint16_t> block = BlockFor(card, command, pin, kPinSize);
    if (const uint16_t* refused = std::get_if<uint16_t>(&block))
        return Response::Status(*refused);
    if (std::optional<Response> wrong = Present(card, *pin, std::get<SecretBytes>(block)))
        return *wrong;
    return Response::Ok();
}

Response ReloadUserPin(CardState& card, const Command& command) {
    KeyRecord* so = FindPin(card, kSoPin);
    KeyRecord* user = FindPin(card, kUserPin);
    if (user == nullptr)
        so = nullptr;
    std::variant<SecretBytes, uint16_t> block = BlockFor(card, command, so, 2 * kPinSize);
    if (const uint16_t* refused = std::get_if<uint16_t>(&block))
        return Response::Status(*refused);
    const ByteView values(std::get<SecretBytes>(block));
    if (std::optional<Response> wrong = Present(card, *so, values.first(kPinSize)))
        return *wrong;
    if (!card.Allows(user->header[RightsOf(user->Type()).updateByte]))
        return Response::CountedFailure(sw::kSecurityNotSatisfied);
    user->body = ToSecret(values.last(kPinSize));
    user->SetTriesLeft(user->MaximumTries());
    return Response::Ok();
}

} // namespace

Response Verify(CardState& card, const Command& command) {
    if (command.p1 != 0 || command.p2 != 0)
        return Response::Status(sw::kWrongP1P2);
    return VerifyPin(card, command, kUserPin);
}

Response ChangeReferenceData(CardState& card, const Command& command) {
    const auto named = std::ranges::find(kChangeable, command.p2, &KeyName::id);
    if (command.p1 != 0 || named == std::end(kChangeable))
        return Response::Status(sw::kWrongP1P2);
    KeyRecord* pin = FindPin(card, *named);
    std::variant<SecretBytes, uint16_t> block = BlockFor(card, command, pin, pin ? 2 * pin->body.size() : 0);
    if (const uint16_t* refused = std::get_if<uint16_t>(&block))
        return Response::Status(*refused);
    const ByteView values(std::get<SecretBytes>(block));
    const size_t half = values.size() / 2;
    if (std::optional<Response> wrong = Present(card, *pin, values.first(half)))
        return *wrong;
    pin->body = ToSecret(values.last(half));
    return Response::Ok();
}

Response ResetRetryCounter(CardState& card, const Command& command) {
    if (command.p2 != 0 || (command.p1 != kVerifySo && command.p1 != kReloadUserPin))
        return Response::Status(sw::kWrongP1P2);
    if (command.p1 == kVerifySo)
        return VerifyPin(card, command, kSoPin);
    return ReloadUserPin(card, command);
}

} // namespace useal::simulator::mq
