#include "simulator/card/mq/key_commands.h"

#include "simulator/card/mq/key_formats.h"
#include "simulator/card/mq/key_record_commands.h"
#include "simulator/card/mq/key_use.h"
#include "simulator/card/mq/sm2.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

// MANAGE SECURITY ENVIRONMENT as each operation needs it: P1, template, algorithm and the key type of 83 02.
struct EnvironmentRule {
    uint8_t p1, templ, algorithm, keyType;
};
constexpr EnvironmentRule kRsaPrivateEnvironment{0x41, 0xB8, 0x80, 0x22};
constexpr EnvironmentRule kSm2SignEnvironment{0x41, 0xB6, 0x42, 0x19};
constexpr EnvironmentRule kSm2DecryptEnvironment{0x81, 0xB8, 0x83, 0x11};
constexpr uint8_t kGenerateEnvironment = 0x01;

// P1 P2 of PERFORM SECURITY OPERATION.
constexpr uint16_t kRsaPrivateOperation = 0x8680, kHashInput = 0x9081, kComputeSignature = 0x9E00,
                   kSm2Decipher = 0x8086;

constexpr uint16_t kRsaBits[] = {1024, 2048};
constexpr size_t kDigestSize = 32, kSm2Coordinates = 64, kEncipheredSm2Key = 64, kSm2PrivateSize = 32;
constexpr uint8_t kSm2PairImport = 0x1A;

// The key id that the environment names, when it was set for this operation.
std::optional<uint8_t> EnvironmentKeyId(const CardState& card, const EnvironmentRule& rule) {
    const SecurityEnvironment& environment = card.session.environment;
    if (environment.p1 != rule.p1 || environment.templ != rule.templ || environment.algorithm != rule.algorithm ||
        environment.keyType != rule.keyType)
        return std::nullopt;
    return environment.keyId;
}

Response RsaPrivateOperation(CardState& card, const Command& command) {
    const std::optional<uint8_t> id = EnvironmentKeyId(card, kRsaPrivateEnvironment);
    if (!id)
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyOrStatus<RsaKey> key = RsaKeyForUse(card, *id);
    if (const uint16_t* refused = std::get_if<uint16_t>(&key))
        return Response::Status(*refused);
    const RsaKey& rsa = std::get<RsaKey>(key);
    if (command.data.size() != rsa.Bits() / 8)
        return Response::Status(sw::kWrongLength);
    // A block whose value is not below the modulus is refused by OpenSSL.
    const std::optional<SecretBytes> result = rsa.PrivateRaw(command.data);
    if (!result)
        return Response::Status(sw::kWrongData);
    return Response::Ok(ToBytes(*result));
}

Response HashInput(CardState& card, const Command& command) {
    if (!EnvironmentKeyId(card, kSm2SignEnvironment))
        return Response::Status(sw::kConditionsNotSatisfied);
    if (command.data.size() != kDigestSize)
        return Response::Status(sw::kWrongLength);
    card.session.keys.digest = ToSecret(command.data);
    return Response::Ok();
}

Response ComputeSignature(CardState& card, const Command& command) {
    const std::optional<uint8_t> id = EnvironmentKeyId(card, kSm2SignEnvironment);
    if (!command.data.empty())
        return Response::Status(sw::kWrongLength);
    if (!id || !card.session.keys.digest)
        return Response::Status(sw::kConditionsNotSatisfied);
    const KeyOrStatus<const KeyRecord*> key = Sm2KeyForUse(card, *id);
    if (const uint16_t* refused = std::get_if<uint16_t>(&key))
        return Response::Status(*refused);
    const std::optional<Bytes> signature = Sm2Sign(std::get<const KeyRecord*>(key)->body, *card.session.keys.digest);
    if (!signature)
        return Response::Status(sw::kConditionsNotSatisfied);
    // A value is signed once.
    card.session.keys.digest.reset();
    return Response::Ok(*signature);
}

Response Sm2Decipher(CardState& card, const Command& command) {
    const std::optional<uint8_t> id = EnvironmentKeyId(card, kSm2DecryptEnvironment);
    if (!id)
        return Response::Status(sw::kConditionsNotSatisfied);
    if (command.data.size() <= kSm2CiphertextOverhead)
        return Response::Status(sw::kWrongLength);
    const KeyOrStatus<const KeyRecord*> key = Sm2KeyForUse(card, *id);
    if (const uint16_t* refused = std::get_if<uint16_t>(&key))
        return Response::Status(*refused);
    const std::optional<SecretBytes> plain = Sm2Decrypt(std::get<const KeyRecord*>(key)->body, command.data);
    if (!plain)
        return Response::Status(sw::kWrongData);
    return Response::Ok(ToBytes(*plain));
}

std::optional<BlockCipher> CipherOfClass(uint8_t cla) {
    switch (cla) {
    case kSm1Class:
        return BlockCipher::Sm1;
    case kSsf33Class:
        return BlockCipher::Ssf33;
    case kSms4Class:
        return BlockCipher::Sms4;
    default:
        return std::nullopt;
    }
}

// The session key inside the command data, unwrapped by the private key that P1 and P2 name.
KeyOrStatus<SecretBytes> UnwrapSessionKey(CardState& card, const Command& command) {
    using Result = KeyOrStatus<SecretBytes>;
    std::optional<SecretBytes> plain;
    if (command.p2 == key_type::kRsaPrivate) {
        KeyOrStatus<RsaKey> key = RsaKeyForUse(card, command.p1);
        if (const uint16_t* refused = std::get_if<uint16_t>(&key))
            return Result(std::in_place_index<1>, *refused);
        if (command.data.size() != std::get<RsaKey>(key).Bits() / 8)
            return Result(std::in_place_index<1>, sw::kWrongLength);
        plain = std::get<RsaKey>(key).DecryptPkcs1(command.data);
    } else if (command.p2 == key_type::kSm2Pair) {
        const KeyOrStatus<const KeyRecord*> key = Sm2KeyForUse(card, command.p1);
        if (const uint16_t* refused = std::get_if<uint16_t>(&key))
            return Result(std::in_place_index<1>, *refused);
        if (command.data.size() <= kSm2CiphertextOverhead)
            return Result(std::in_place_index<1>, sw::kWrongLength);
        plain = Sm2Decrypt(std::get<const KeyRecord*>(key)->body, command.data);
    } else {
        return Result(std::in_place_index<1>, sw::kWrongP1P2);
    }
    if (!plain || plain->size() != kBlockKeySize)
        return Result(std::in_place_index<1>, sw::kWrongData);
    return std::move(*plain);
}

// The SM2 private key of an import, enciphered under the session key in one of the forms that hosts send: a 32-byte
// ciphertext of d in the first half and zeros in the second (the form that operating system 1.0 expects), the same in
// the second half after zeros, or a 64-byte ciphertext of the 64-byte private-key field of GM/T 0016, d right-aligned
// after 32 zero bytes.
std::optional<SecretBytes> DecipherSm2PrivateKey(const ImportKey& key, ByteView enciphered) {
    const auto zero = [](ByteView half) { return std::ranges::all_of(half, [](uint8_t b) { return b == 0; }); };
    const ByteView first = enciphered.first(kSm2PrivateSize), second = enciphered.last(kSm2PrivateSize);
    if (zero(second) || zero(first))
        return RunBlockCipher(key.cipher, false, key.key, {}, zero(second) ? first : second);
    std::optional<SecretBytes> field = RunBlockCipher(key.cipher, false, key.key, {}, enciphered);
    if (!field || !zero(ByteView(*field).first(kSm2PrivateSize)))
        return std::nullopt;
    return SecretBytes(field->begin() + kSm2PrivateSize, field->end());
}

} // namespace

Response PerformSecurityOperation(CardState& card, const Command& command) {
    switch (command.p1 << 8 | command.p2) {
    case kRsaPrivateOperation:
        return RsaPrivateOperation(card, command);
    case kHashInput:
        return HashInput(card, command);
    case kComputeSignature:
        return ComputeSignature(card, command);
    case kSm2Decipher:
        return Sm2Decipher(card, command);
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

Response GenerateRsaPair(CardState& card, const Command& command) {
    if (command.data.size() != 2)
        return Response::Status(sw::kWrongLength);
    const uint16_t bits = BigEndian16(command.data);
    if (std::ranges::find(kRsaBits, bits) == std::end(kRsaBits))
        return Response::Status(sw::kWrongData);
    const SecurityEnvironment& environment = card.session.environment;
    if (environment.p1 != kGenerateEnvironment || environment.keyType != key_type::kRsaPublic || !environment.keyId)
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyOrStatus<KeyRecord*> privateRecord = KeyForUpdate(card, {*environment.keyId, key_type::kRsaPrivate}, false);
    KeyOrStatus<KeyRecord*> publicRecord = KeyForUpdate(card, {*environment.keyId, key_type::kRsaPublic}, false);
    for (const KeyOrStatus<KeyRecord*>* record : {&privateRecord, &publicRecord})
        if (const uint16_t* refused = std::get_if<uint16_t>(record))
            return Response::Status(*refused);
    const std::optional<RsaKey> key = RsaKey::Generate(bits);
    if (!key)
        return Response::Status(sw::kConditionsNotSatisfied);
    const Bytes publicBody = RsaPublicRecordBody(*key);
    KeyChange changes[] = {{std::get<KeyRecord*>(privateRecord), key->Stored()},
                           {std::get<KeyRecord*>(publicRecord), ToSecret(publicBody)}};
    return StoreKeys(card, changes, publicBody);
}

Response ReadRsaPublicKey(CardState& card, const Command& command) {
    const Df* df = card.CurrentDf();
    const KeyRecord* record = df ? df->Key({command.p2, key_type::kRsaPublic}) : nullptr;
    if (record == nullptr || !HoldsRsaPublicKey(record->body))
        return Response::Status(sw::kReferenceNotFound);
    if (!card.Allows(record->header[RightsOf(record->Type()).useByte]))
        return Response::Status(sw::kSecurityNotSatisfied);
    return Response::Ok(ToBytes(record->body));
}

Response ImportSessionKey(CardState& card, const Command& command) {
    KeyOrStatus<SecretBytes> key = UnwrapSessionKey(card, command);
    if (const uint16_t* refused = std::get_if<uint16_t>(&key))
        return Response::Status(*refused);
    card.session.keys.importKey = ImportKey{*CipherOfClass(command.cla), std::move(std::get<SecretBytes>(key))};
    return Response::Ok();
}

Response ImportSm2Pair(CardState& card, const Command& command) {
    if (command.p2 != kSm2PairImport)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.size() != kEncipheredSm2Key + kSm2Coordinates)
        return Response::Status(sw::kWrongLength);
    const std::optional<ImportKey>& importKey = card.session.keys.importKey;
    if (!importKey)
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyOrStatus<KeyRecord*> record = KeyForUpdate(card, {command.p1, key_type::kSm2Pair}, true);
    if (const uint16_t* refused = std::get_if<uint16_t>(&record))
        return Response::Status(*refused);
    const ByteView data(command.data);
    const std::optional<SecretBytes> d = DecipherSm2PrivateKey(*importKey, data.first(kEncipheredSm2Key));
    SecretBytes body = d ? Sm2PairOf(*d) : SecretBytes{};
    // The public key that came with the private key must be its own.
    if (body.empty() || !std::ranges::equal(Sm2PublicKey(body), data.last(kSm2Coordinates)))
        return Response::Status(sw::kWrongData);
    KeyChange changes[] = {{std::get<KeyRecord*>(record), std::move(body)}};
    Response stored = StoreKeys(card, changes);
    if (stored.status == sw::kOk)
        card.session.keys.importKey.reset();
    return stored;
}

Response ImportRsaPair(CardState& card, const Command& command) {
    if (command.p2 != key_type::kRsaPrivate)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.empty() || command.data.size() % kBlockSize != 0)
        return Response::Status(sw::kWrongLength);
    const std::optional<ImportKey>& importKey = card.session.keys.importKey;
    if (!importKey)
        return Response::Status(sw::kConditionsNotSatisfied);
    KeyOrStatus<KeyRecord*> privateRecord = KeyForUpdate(card, {command.p1, key_type::kRsaPrivate}, true);
    KeyOrStatus<KeyRecord*> publicRecord = KeyForUpdate(card, {command.p1, key_type::kRsaPublic}, true);
    for (const KeyOrStatus<KeyRecord*>* record : {&privateRecord, &publicRecord})
        if (const uint16_t* refused = std::get_if<uint16_t>(record))
            return Response::Status(*refused);
    const std::optional<SecretBytes> plain = RunBlockCipher(importKey->cipher, false, importKey->key, {}, command.data);
    const std::optional<RsaNumbers> numbers = plain ? ReadImportedRsaKey(*plain) : std::nullopt;
    const std::optional<RsaKey> key = numbers ? RsaKey::FromNumbers(*numbers) : std::nullopt;
    if (!key || std::ranges::find(kRsaBits, key->Bits()) == std::end(kRsaBits))
        return Response::Status(sw::kWrongData);
    const Bytes publicBody = RsaPublicRecordBody(*key);
    if (publicBody.empty())
        return Response::Status(sw::kWrongData);
    const Bytes modulus = key->Modulus();
    KeyChange changes[] = {{std::get<KeyRecord*>(privateRecord), key->Stored()},
                           {std::get<KeyRecord*>(publicRecord), ToSecret(publicBody)}};
    Response stored = StoreKeys(card, changes, Bytes(modulus.rbegin(), modulus.rend()));
    if (stored.status == sw::kOk)
        card.session.keys.importKey.reset();
    return stored;
}

} // namespace useal::simulator::mq
