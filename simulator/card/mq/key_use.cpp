#include "simulator/card/mq/key_use.h"

#include "simulator/card/mq/key_record_commands.h"
#include "simulator/card/mq/sm2.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

constexpr uint8_t kExponentTag = 0x45, kModulusTag = 0x4E;
constexpr size_t kExponentSize = 4;

// The BER length of a modulus of 128 or 256 bytes.
Bytes ModulusLength(size_t size) {
    if (size < 0x80)
        return {static_cast<uint8_t>(size)};
    if (size <= 0xFF)
        return {0x81, static_cast<uint8_t>(size)};
    return {0x82, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

template <class Key>
KeyOrStatus<Key> Refuse(uint16_t status) {
    return KeyOrStatus<Key>(std::in_place_index<1>, status);
}

// The record of a private key and whether the security state lets it be used.
KeyOrStatus<const KeyRecord*> PrivateRecord(CardState& card, KeyName name) {
    if (name == kPinWrapKey)
        return Refuse<const KeyRecord*>(sw::kConditionsNotSatisfied);
    const Df* df = card.CurrentDf();
    const KeyRecord* record = df ? df->Key(name) : nullptr;
    if (record == nullptr)
        return Refuse<const KeyRecord*>(sw::kReferenceNotFound);
    if (!card.Allows(record->header[RightsOf(record->Type()).useByte]))
        return Refuse<const KeyRecord*>(sw::kSecurityNotSatisfied);
    return record;
}

} // namespace

KeyOrStatus<const KeyRecord*> Sm2KeyForUse(CardState& card, uint8_t id) {
    KeyOrStatus<const KeyRecord*> found = PrivateRecord(card, {id, key_type::kSm2Pair});
    if (const KeyRecord* const* record = std::get_if<0>(&found); record && !IsSm2Pair((*record)->body))
        return Refuse<const KeyRecord*>(sw::kReferenceNotFound);
    return found;
}

KeyOrStatus<RsaKey> RsaKeyForUse(CardState& card, uint8_t id) {
    const KeyOrStatus<const KeyRecord*> found = PrivateRecord(card, {id, key_type::kRsaPrivate});
    if (const uint16_t* refused = std::get_if<1>(&found))
        return Refuse<RsaKey>(*refused);
    std::optional<RsaKey> key = RsaKey::FromStored(std::get<0>(found)->body);
    if (!key)
        return Refuse<RsaKey>(sw::kReferenceNotFound);
    return std::move(*key);
}

KeyOrStatus<KeyRecord*> KeyForUpdate(CardState& card, KeyName name, bool import) {
    if (import && name == kPinWrapKey)
        return Refuse<KeyRecord*>(sw::kConditionsNotSatisfied);
    Df* df = card.CurrentDf();
    KeyRecord* record = df ? df->Key(name) : nullptr;
    if (record == nullptr)
        return Refuse<KeyRecord*>(sw::kReferenceNotFound);
    if (!card.Allows(record->header[RightsOf(record->Type()).updateByte]))
        return Refuse<KeyRecord*>(sw::kSecurityNotSatisfied);
    return record;
}

Response StoreKeys(CardState& card, std::span<KeyChange> changes, Bytes answer) {
    size_t now = 0, then = 0;
    for (const KeyChange& change : changes) {
        now += MemoryUseOf(*change.record);
        then += MemoryUseOf(KeyRecord{change.record->header, change.body});
    }
    if (then > now && !card.Fits(then - now))
        return Response::Status(sw::kNoSpace);
    for (KeyChange& change : changes)
        change.record->body = std::move(change.body);
    return Response::Ok(std::move(answer));
}

Bytes RsaPublicRecordBody(const RsaKey& key) {
    const Bytes exponent = key.PublicExponent(), modulus = key.Modulus();
    if (exponent.size() > kExponentSize)
        return {};
    Bytes body{kExponentTag, static_cast<uint8_t>(kExponentSize)};
    body.insert(body.end(), exponent.rbegin(), exponent.rend());
    body.resize(2 + kExponentSize);
    body.push_back(kModulusTag);
    Append(body, ModulusLength(modulus.size()));
    body.insert(body.end(), modulus.rbegin(), modulus.rend());
    return body;
}

bool HoldsRsaPublicKey(ByteView body) {
    const size_t exponentEnd = 2 + kExponentSize;
    if (body.size() <= exponentEnd + 1 || body[0] != kExponentTag || body[1] != kExponentSize ||
        body[exponentEnd] != kModulusTag)
        return false;
    const size_t modulusSize = body.size() - exponentEnd - 1;
    return std::ranges::any_of(std::array<size_t, 2>{128, 256}, [&](size_t size) {
        const Bytes length = ModulusLength(size);
        return modulusSize == length.size() + size &&
               std::equal(length.begin(), length.end(), body.begin() + exponentEnd + 1);
    });
}

} // namespace useal::simulator::mq
