// The SM2 key agreement of GB/T 32918.3 (GM/T 0003.3), computed by one party from its own two pairs and the
// other party's two public keys.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <optional>

namespace useal::simulator::mq {

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of a party with this identity and public key (X || Y).
Bytes Sm2Z(ByteView identity, ByteView publicKey);

struct Sm2Agreement {
    ByteView ownPair;          // key-record body of the long-term pair
    ByteView ownTemporaryPair; // key-record body of the temporary pair
    ByteView peerPublic;       // X || Y
    ByteView peerTemporaryPublic;
    ByteView zInitiator; // the Z values in the standard's order: the initiator's first
    ByteView zResponder;
};

// `length` bytes of the key KDF(xU || yU || Z_initiator || Z_responder); nothing when a peer point is not on the
// curve or the shared point is at infinity.
std::optional<SecretBytes> Sm2AgreeKey(const Sm2Agreement& agreement, size_t length);

} // namespace useal::simulator::mq
