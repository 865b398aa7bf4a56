// What the key and cipher commands keep in the card's RAM between commands: a session key imported for the key-pair
// import that follows, the value that a signature is to be computed over, the identity for a key agreement, the
// chaining state of a cipher streamed in pieces. Lost with every reset, as the rest of the session, and on leaving
// the current DF.
#pragma once

#include "simulator/card/mq/block_cipher.h"

#include <optional>

namespace useal::simulator::mq {

// A symmetric key that an RSA or SM2 private key of the card unwrapped, for one key-pair import.
struct ImportKey {
    BlockCipher cipher;
    SecretBytes key;
};

// A cipher that its setup command started and its data commands continue (47 4D 4B).
struct CipherStream {
    uint8_t setupCode = 0; // P2 of the setup: which data command may follow
    std::array<uint8_t, 4> header{};
    BlockCipher cipher = BlockCipher::Sm1;
    bool encrypt = true;
    SecretBytes key;
    SecretBytes iv; // empty for ECB
};

struct KeySession {
    std::optional<ImportKey> importKey;
    // e, given by PERFORM SECURITY OPERATION 90 81 for the signature that 9E 00 computes.
    std::optional<SecretBytes> digest;
    // The card's own identity in a key agreement (80 DA).
    std::optional<Bytes> identity;
    // The chaining value of the SMS4 CBC commands (80 44).
    std::optional<SecretBytes> sms4Iv;
    std::optional<CipherStream> stream;
};

} // namespace useal::simulator::mq
