// The forms in which an RSA key pair reaches the card in a key-pair import, once deciphered with the session key.
#pragma once

#include "simulator/card/mq/rsa_key.h"

namespace useal::simulator::mq {

// Two forms arrive under the same command:
// - a PKCS #1 RSAPrivateKey, padded to whole cipher blocks with p bytes of the value p (1 to 16). Its lengths are
//   read as the host wrote them: 81 n, 82 hi lo, or a single octet, 80 included, which the host writes for the
//   128-byte CRT values of a 2048-bit key; integers may carry leading zero bytes, since the host widens the CRT
//   values to half the modulus length;
// - an RSAPRIVATEKEYBLOB of GM/T 0016 (1164 bytes, its numbers right-aligned big-endian), followed by whatever
//   filled the last cipher block.
// Nothing for anything else. The numbers are not checked against each other here.
std::optional<RsaNumbers> ReadImportedRsaKey(ByteView plain);

// The size of an RSAPRIVATEKEYBLOB.
inline constexpr size_t kRsaPrivateKeyBlobSize = 1164;

} // namespace useal::simulator::mq
