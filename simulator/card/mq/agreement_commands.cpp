/*
 * Answers the two commands of an SM2 key agreement. SetIdentity stores the card's identity in the
 * session, and AgreeKey refuses to run until one is there. AgreeKey then looks up the card's two
 * key pairs, turns both identities into Z values, puts them in initiator and responder order and
 * returns the derived bytes.
 */
#include "simulator/card/mq/agreement_commands.h"

#include "simulator/card/mq/key_use.h"
#include "simulator/card/mq/sm2.h"
#include "simulator/card/mq/sm2_agreement.h"

namespace useal::simulator::mq {
namespace {

constexpr uint8_t kResponder = 0x80, kTemporaryKeyBits = 0x1F;
constexpr size_t kPublicKeySize = 64, kAnswerSize = 32;

} // namespace

Response SetIdentity(CardState& card, const Command& command) {
    if (command.p1 != 0 || command.p2 != 0)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.empty() || command.data.size() > 0xFF)
        return Response::Status(sw::kWrongLength);
    card.session.keys.identity = command.data;
    return Response::Ok();
}

Response AgreeKey(CardState& card, const Command& command) {
    if (command.p2 == 0 || command.p2 > kAnswerSize)
        return Response::Status(sw::kWrongP1P2);
    // The two public keys take 128 bytes and the identity at least one more, so 129 bytes is the
    // shortest data accepted.
    if (command.data.size() <= 2 * kPublicKeySize)
        return Response::Status(sw::kWrongLength);
    const std::optional<Bytes>& identity = card.session.keys.identity;
    if (!identity)
        return Response::Status(sw::kConditionsNotSatisfied);
    const KeyOrStatus<const KeyRecord*> own = Sm2KeyForUse(card, command.p1);
    const KeyOrStatus<const KeyRecord*> temporary = Sm2KeyForUse(card, command.cla & kTemporaryKeyBits);
    // When both lookups fail, the status of the long-term pair is the one returned, as it is
    // checked first.
    for (const KeyOrStatus<const KeyRecord*>* key : {&own, &temporary})
        if (const uint16_t* refused = std::get_if<uint16_t>(key))
            return Response::Status(*refused);

    const ByteView data(command.data);
    const ByteView ownPair = std::get<const KeyRecord*>(own)->body;
    const ByteView peerPublic = data.first(kPublicKeySize);
    const Bytes zOwn = Sm2Z(*identity, Sm2PublicKey(ownPair));
    const Bytes zPeer = Sm2Z(data.subspan(2 * kPublicKeySize), peerPublic);
    // Both sides must hash the Z values in the same order, so the role decides which is whose. CLA
    // 9E makes the card the responder with temporary key 1E; CLA 1E makes it the initiator with
    // the same key.
    const bool responder = (command.cla & kResponder) != 0;
    const std::optional<SecretBytes> key = Sm2AgreeKey(
        {
            .ownPair = ownPair,
            .ownTemporaryPair = std::get<const KeyRecord*>(temporary)->body,
            .peerPublic = peerPublic,
            .peerTemporaryPublic = data.subspan(kPublicKeySize, kPublicKeySize),
            .zInitiator = responder ? zPeer : zOwn,
            .zResponder = responder ? zOwn : zPeer,
        },
        kAnswerSize);
    if (!key)
        return Response::Status(sw::kWrongData);
    return Response::Ok(ToBytes(*key));
}

} // namespace useal::simulator::mq
