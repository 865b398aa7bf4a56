// The rules that every key command applies before it touches a key of the current DF: the record must exist and hold
// a key, the security state must grant the right that guards the operation (a verified user PIN for the private keys
// that personalisation makes), and the PIN-wrap key serves the PIN commands alone: a host that could decrypt with it
// could read the PIN out of a recorded VERIFY.
#pragma once

#include "simulator/card/mq/rsa_key.h"
#include "simulator/card/mq/state.h"

#include <variant>

namespace useal::simulator::mq {

// A key to use, or the status word that refuses it.
template <class Key>
using KeyOrStatus = std::variant<Key, uint16_t>;

// The SM2 pair of record {id, 19}, for a private-key operation.
KeyOrStatus<const KeyRecord*> Sm2KeyForUse(CardState& card, uint8_t id);
// The RSA pair of record {id, 22}, for a private-key operation.
KeyOrStatus<RsaKey> RsaKeyForUse(CardState& card, uint8_t id);

// A record that a generation or an import is to fill: it must exist, and the security state must grant its update
// right. An import may not fill the PIN-wrap key; its generation is personalisation's.
KeyOrStatus<KeyRecord*> KeyForUpdate(CardState& card, KeyName name, bool import);

struct KeyChange {
    KeyRecord* record;
    SecretBytes body;
};
// Gives the records their new bodies when the card's memory takes them, else answers 6A84 and changes nothing.
Response StoreKeys(CardState& card, std::span<KeyChange> changes, Bytes answer = {});

// The public half of an RSA pair as its public-key record holds it and the public-key read answers it: 45, the
// exponent's length, the exponent least significant byte first, 4E, the modulus length in BER form, the modulus
// least significant byte first. The exponent takes 4 bytes, so that it reads as a 32-bit big-endian value once
// reversed. Empty for an exponent above 32 bits.
Bytes RsaPublicRecordBody(const RsaKey& key);
// Whether a public-key record holds a public key rather than the fixed body that personalisation writes.
bool HoldsRsaPublicKey(ByteView body);

} // namespace useal::simulator::mq
