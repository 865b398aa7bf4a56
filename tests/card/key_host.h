// The key commands as the module sends them, byte for byte, and OpenSSL's side that checks what the card answers:
// SM2 verification, the RSA public-key operation, PKCS #1 wrapping.
#pragma once

#include "card/fixture.h"

#include <cstdint>

namespace useal::test {

// A personalised card, its PKI application selected and its user PIN verified.
class UserCard : public PersonalisedCard {
protected:
    void SetUp() override {
        PersonalisedCard::SetUp();
        ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    }
};

// The card's key id for a key: SM2 pairs 01 to 0A (and 1E, the temporary pair), RSA pairs 02 to 07.
using KeyId = uint8_t;

// MANAGE SECURITY ENVIRONMENT, then GENERATE KEY PAIR: the answer.
Bytes GenerateSm2(Host& host, KeyId id);
Bytes GenerateRsa(Host& host, KeyId id, unsigned bits);

// The public-key reads: X || Y, and the RSA numbers as the answer carries them, read here by hand.
Bytes ReadSm2Public(Host& host, KeyId id);
struct RsaPublic {
    Bytes modulus, exponent; // big-endian
};
RsaPublic ReadRsaPublic(Host& host, KeyId id);
// The public key of an answer in the form of the public-key read.
RsaPublic ParseRsaPublic(ByteView answer);

// The private-key operations, each after its MANAGE SECURITY ENVIRONMENT: the whole response, status included.
Bytes RsaPrivate(Host& host, KeyId id, ByteView block);
Bytes Sm2Sign(Host& host, KeyId id, ByteView e);
Bytes Sm2Decrypt(Host& host, KeyId id, ByteView ciphertext);

// Installs the SM2 pair of private key d: the SMS4 session key SM2-encrypted under pair `wrapId`, then d enciphered
// with it (its 32-byte ciphertext first, zeros after) and the public key.
uint16_t ImportSm2(Host& host, KeyId wrapId, KeyId id, ByteView d);

uint16_t StatusOf(ByteView response);
Bytes DataOf(ByteView response);

// OpenSSL's side.
bool VerifySm2(ByteView publicKey, ByteView e, ByteView rs);
Bytes Sm2PublicOf(ByteView d);
Bytes RsaPublicRaw(const RsaPublic& key, ByteView block);
Bytes RsaWrap(const RsaPublic& key, ByteView secret);

} // namespace useal::test
