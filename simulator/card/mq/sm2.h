// The card's SM2 key pairs, on OpenSSL's SM2. A pair lives in the body of a key record of type 19 as X || Y || d
// (32 bytes each); a record whose body is not such a pair (the fixed body that personalisation writes) holds no key
// yet. Ciphertexts travel as X || Y || C2 || C3, the C1 C2 C3 order without the point-format byte.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <openssl/ec.h>

#include <optional>

namespace useal::simulator::mq {

inline constexpr size_t kSm2BodySize = 96;
inline constexpr size_t kSm2CiphertextOverhead = 96; // X, Y and C3

// The curve, made once.
const EC_GROUP* Sm2Group();

// A fresh pair as a key-record body.
SecretBytes GenerateSm2Pair();
// Whether the body holds a pair: a point of the curve that d times the generator gives.
bool IsSm2Pair(ByteView body);
// X || Y of a body that IsSm2Pair accepts.
Bytes Sm2PublicKey(ByteView body);
// The plaintext; nothing when the ciphertext does not decrypt under the pair (its C3 does not match).
std::optional<SecretBytes> Sm2Decrypt(ByteView body, ByteView ciphertext);
// The body of the pair whose private key is d (32 bytes); empty for d outside [1, n - 2].
SecretBytes Sm2PairOf(ByteView d);
// r || s (32 bytes each) over the value e (32 bytes) as it is given: the host has hashed Z and the message.
std::optional<Bytes> Sm2Sign(ByteView body, ByteView e);

} // namespace useal::simulator::mq
