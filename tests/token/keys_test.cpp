// The card's keys on a personalised simulated card: RSA and SM2 pairs generated there, their private operations
// checked with OpenSSL, the imports of wrapped keys, and the commands of each family written out by hand.
#include "driver_on_card.h"

#include "build_settings.h"
#include "openssl_keys.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"
#include "token/skf_results.h"

#include <cstring>

namespace useal::test {
namespace {

// The GM/T 0016 blobs that the SKF layer and the provider hand in.
Bytes CipherBlob(ByteView c1c2c3) {
    // `c1c2c3` is an uncompressed point (04, X, Y: 65 bytes), then C2, then the 32-byte hash, so
    // 97 bytes are not C2. It has to be at least that long, because the subtraction is unsigned.
    // Encrypting 16 bytes gives 113 in all and a `cipherLength` of 16.
    const size_t cipherLength = c1c2c3.size() - 97;
    // The blob has X in bytes 0 to 63, Y in 64 to 127, the hash at 128, the length of C2 at 160
    // and C2 itself from 164. Each 32-byte coordinate stands right-aligned in its 64-byte field,
    // hence the offsets 32 and 96; the bytes before it stay zero from the constructor.
    Bytes blob(164 + cipherLength);
    std::ranges::copy(c1c2c3.subspan(1, 32), blob.begin() + 32);
    std::ranges::copy(c1c2c3.subspan(33, 32), blob.begin() + 96);
    std::ranges::copy(c1c2c3.last(32), blob.begin() + 128);
    std::ranges::copy(LittleEndian(static_cast<uint32_t>(cipherLength)), blob.begin() + 160);
    std::ranges::copy(c1c2c3.subspan(65, cipherLength), blob.begin() + 164);
    return blob;
}

// Builds a 4-byte little-endian bit length and two 64-byte fields, 132 bytes in all. X and Y fill
// the right half of their fields: 4 + 32 = 36 and 68 + 32 = 100. `xy` is X then Y without the
// leading 04, at least 32 bytes long.
Bytes PublicKeyBlob(ByteView xy) {
    Bytes blob(132);
    std::ranges::copy(LittleEndian(uint32_t{256}), blob.begin());
    std::ranges::copy(xy.first(32), blob.begin() + 36);
    std::ranges::copy(xy.last(32), blob.begin() + 100);
    return blob;
}

// This is a view, not a copy: the pointer is good only while `blob` lives and is not resized, so
// the callers keep the blob in a named variable.
const Struct_ECCCIPHERBLOB* AsCipherBlob(const Bytes& blob) {
    return reinterpret_cast<const Struct_ECCCIPHERBLOB*>(blob.data());
}

// As with AsCipherBlob, the bytes must outlive the pointer.
const Struct_ECCPUBLICKEYBLOB* AsPublicKeyBlob(const Bytes& blob) {
    return reinterpret_cast<const Struct_ECCPUBLICKEYBLOB*>(blob.data());
}

// A block that PKCS #1 type 1 pads, as the key object hands it over for a signature.
Bytes SignatureBlock(size_t modulusSize, ByteView digestInfo) {
    // The result is 00 01, a run of FF, 00 and the digest info, exactly `modulusSize` bytes long.
    // For a 128-byte modulus and 35 bytes of digest info the run is 128 - 3 - 35 = 90 bytes. The
    // digest info may be at most `modulusSize` - 3 bytes, or the unsigned count wraps.
    return Join(FromHex("0001"), Bytes(modulusSize - 3 - digestInfo.size(), 0xFF), FromHex("00"), digestInfo);
}

// Starts each test on a personalised card with the user PIN verified and an empty command log. The
// helpers read a public key or a signature back in the form that OpenSSL takes, and each call of
// them adds exchanges to the log.
class CardKeys : public DriverOnCard {
protected:
    // Only `personalised` is set; the protocol and the kind of card keep their defaults.
    CardKeys() : DriverOnCard(CardSetup{true}) {}

    void SetUp() override {
        DriverOnCard::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function. Without this check the PIN
        // would be sent through a token that may not have been made.
        if (HasFatalFailure())
            return;
        const char* pin = settings::kDefaultUserPin;
        ASSERT_EQ(Token().VerifyPIN(1, CKU_USER, reinterpret_cast<const uint8_t*>(pin), strlen(pin)), CKR_OK);
        // Drops the PIN exchange, so that index 0 of a test's log is the test's own first command.
        ForgetSent();
    }

    // Both lengths go in as capacities and come back as sizes, so a 1024-bit key shrinks `modulus`
    // from 256 to 128 bytes. The checks are EXPECT and not ASSERT, because gtest's ASSERT needs a
    // function that returns void.
    OpenSslRsaKey RsaKeyOf(uint8_t index) {
        Bytes modulus(256), exponent(4);
        uint32_t modulusLength = 256, exponentLength = 4;
        EXPECT_EQ(Token().RSAReadPubKey(index, modulus.data(), &modulusLength, exponent.data(), &exponentLength, 0),
                  CKR_OK);
        modulus.resize(modulusLength);
        exponent.resize(exponentLength);
        return RsaPublicKeyOf(modulus, exponent);
    }

    Bytes Sm2KeyOf(uint8_t index) {
        Bytes xy(64);
        uint32_t length = 64;
        EXPECT_EQ(Token().ECCReadPubKey(index, xy.data(), &length), CKR_OK);
        EXPECT_EQ(length, 64u);
        return xy;
    }

    // r || s of the card's signature, which stands right-aligned in two 64-byte halves.
    Bytes Sm2Sign(uint8_t index, ByteView e) {
        // The EE fill makes the zero checks below mean something: the leading 32 bytes of each
        // half are zero only if the driver wrote them.
        Bytes signature(128, 0xEE);
        uint32_t length = 128;
        EXPECT_EQ(Token().ECCSign(index, e.data(), static_cast<uint32_t>(e.size()), signature.data(), &length), CKR_OK);
        EXPECT_EQ(length, 128u);
        EXPECT_TRUE(IsAllZero(ByteView(signature).first(32)));
        EXPECT_TRUE(IsAllZero(ByteView(signature).subspan(64, 32)));
        // Takes bytes 32 to 63 as r and 96 to 127 as s, which drops the zero padding of both
        // halves.
        return Join(ByteView(signature).subspan(32, 32), ByteView(signature).last(32));
    }
};

TEST_F(CardKeys, RsaPairsOfBothSizesSignAndDecryptAsOpenSslExpects) {
    // Personalisation gives the applications RSA key slots for the key indexes 1 to 6.
    const std::pair<uint32_t, uint8_t> keys[] = {{1024, 1}, {2048, 6}};
    for (const auto& [bits, index] : keys) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(Token().RSAGenerateKeyPair(index, index, bits, nullptr, 0, nullptr, nullptr), CKR_OK);
        const OpenSslRsaKey key = RsaKeyOf(index);
        const uint32_t k = bits / 8;
        // A wrong modulus size ends the test here, before the block and the buffers are sized from
        // `k`.
        ASSERT_EQ(key.modulus.size(), k);

        const Bytes block = SignatureBlock(k, Pattern(35, bits));
        // One byte more than needed, so that the length check proves that the driver sets the real
        // size and does not just leave the capacity in place.
        Bytes signature(k + 1);
        uint32_t length = k + 1;
        ASSERT_EQ(Token().RSAPrvRawCipher(index, block.data(), k, signature.data(), &length), CKR_OK);
        ASSERT_EQ(length, k);
        signature.resize(k);
        // The public operation undoes the card's private one. Getting the whole block back,
        // padding included, shows that the key read out belongs to the key that signed and that
        // the card added no padding of its own.
        EXPECT_EQ(ToHex(RsaPublicRaw(key, signature)), ToHex(block));

        const Bytes message = Pattern(24, bits + 1);
        const Bytes ciphertext = RsaEncryptPkcs1(key, message);
        // The raw operation leaves the type 2 padding in place: 00 02, random non-zero bytes, 00,
        // then the message. With a 24-byte message the last 25 bytes are the 00 separator and the
        // message, which is what the two checks look at.
        Bytes padded(k);
        length = k;
        ASSERT_EQ(Token().RSAPrvRawCipher(index, ciphertext.data(), k, padded.data(), &length), CKR_OK);
        EXPECT_EQ(ToHex(ByteView(padded).first(2)), "0002");
        EXPECT_EQ(ToHex(ByteView(padded).last(message.size() + 1)), "00" + ToHex(message));
    }
}

TEST_F(CardKeys, RsaCommandsGoOutAsWrittenOutAndTheCardsNumbersAreTurnedAround) {
    ASSERT_EQ(Token().RSAGenerateKeyPair(3, 3, 2048, nullptr, 0, nullptr, nullptr), CKR_OK);
    const OpenSslRsaKey key = RsaKeyOf(3);
    const Bytes block = SignatureBlock(256, Pattern(51, 3));
    Bytes out(256);
    uint32_t length = 256;
    ASSERT_EQ(Token().RSAPrvRawCipher(3, block.data(), 256, out.data(), &length), CKR_OK);

    const auto log = Sent();
    // Two exchanges generate the pair, one reads the public key and two run the private operation.
    // The indexes below rest on this order, so a further call before Sent() would shift them.
    ASSERT_EQ(log.size(), 5u);
    // Key index 3 is the card's key 04.
    EXPECT_EQ(ToHex(log[0].command), Hex("00 22 01 B8 04  83 02 04 2A"));
    // The data is the size in bits, big-endian: 0800 is 2048.
    EXPECT_EQ(ToHex(log[1].command), Hex("00 46 00 00 02  08 00"));
    EXPECT_EQ(ToHex(log[2].command), "80E62A0400");
    EXPECT_EQ(ToHex(log[3].command), Hex("00 22 41 B8 07  80 01 80  83 02 04 22"));
    // The block's 256 bytes do not fit a one-byte Lc, so the length takes the extended form 00 01
    // 00.
    EXPECT_EQ(ToHex(log[4].command), "002A8680000100" + ToHex(block));

    // The card's public key: the exponent's length and bytes, then the modulus, least significant byte first.
    const ByteView answer(log[2].answer);
    const size_t e = answer[1];
    // Two bytes before the exponent, the exponent, one byte before the modulus length, three bytes
    // of length, the modulus and the status word. An exponent of 4 bytes gives 2 + 4 + 1 + 3 + 256
    // + 2 = 268.
    ASSERT_EQ(answer.size(), 2 + e + 1 + 3 + 256 + 2);
    Bytes exponent(answer.begin() + 2, answer.begin() + 2 + e);
    std::ranges::reverse(exponent);
    // Zeros that pad the exponent at its far end come to the front when it is reversed, so they
    // are stripped before the comparison.
    EXPECT_EQ(ToHex(WithoutLeadingZeros(exponent)), "010001");
    // 82 says that two length bytes follow, and 0100 is 256.
    EXPECT_EQ(ToHex(answer.subspan(3 + e, 3)), "820100");
    Bytes modulus(answer.begin() + 6 + e, answer.begin() + 6 + e + 256);
    std::ranges::reverse(modulus);
    EXPECT_EQ(ToHex(modulus), ToHex(key.modulus));
}

TEST_F(CardKeys, RsaAnswersTellTheirSizeAndRefuseShortBuffersAndIndexesOutsideTheTable) {
    ASSERT_EQ(Token().RSAGenerateKeyPair(1, 1, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    // Each buffer is too short for its number: 127 bytes for a 128-byte modulus, and 2 for an
    // exponent that needs at least 3. The call still reports both sizes, so a caller can allocate
    // and ask again.
    Bytes modulus(127), exponent(2);
    uint32_t modulusLength = 127, exponentLength = 2;
    EXPECT_EQ(Token().RSAReadPubKey(1, modulus.data(), &modulusLength, exponent.data(), &exponentLength, 0),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(modulusLength, 128u);
    EXPECT_GT(exponentLength, 2u);
    EXPECT_TRUE(IsAllZero(modulus) && IsAllZero(exponent)) << "nothing is copied into a short buffer";

    const Bytes block = SignatureBlock(128, Pattern(20, 1));
    // A null output asks for the size only: the call succeeds and sets the length even though the
    // capacity given is 0.
    uint32_t length = 0;
    EXPECT_EQ(Token().RSAPrvRawCipher(1, block.data(), 128, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    Bytes signature(127, 0xEE);
    length = 127;
    EXPECT_EQ(Token().RSAPrvRawCipher(1, block.data(), 128, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    // The untouched fill shows that the driver writes no partial signature when the buffer is one
    // byte short.
    EXPECT_EQ(signature, Bytes(127, 0xEE));

    // The refusals that follow come from the driver alone. Clearing the log first lets the empty
    // log at the end prove that no command went out.
    ForgetSent();
    length = 128;
    EXPECT_EQ(Token().RSAPrvRawCipher(9, block.data(), 128, signature.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().RSAGenerateKeyPair(9, 9, 1024, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().RSAReadPubKey(9, modulus.data(), &modulusLength, nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Sent().empty());

    // The card signs only raw blocks and takes no key in clear.
    EXPECT_EQ(Token().RSASignPkcs(1, block.data(), 128, signature.data(), &length), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Token().RSAWritePubKey(1, block.data(), 128, block.data(), 3), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Token().ECCWritePrvKey(1, block.data(), 32), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Token().ECCWritePubKey(1, block.data(), 64), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(CardKeys, Sm2PairsSignAndDecryptAsOpenSslExpects) {
    ASSERT_EQ(Token().ECCGenerateKeyPair(2, 2, 1, 256), CKR_OK);
    const Bytes xy = Sm2KeyOf(2);
    const OpenSslSm2Key key = Sm2PublicKeyOf(xy);
    // The same 32 bytes go to the card and to OpenSSL as the finished digest, so neither side
    // hashes a message here.
    const Bytes e = Pattern(32, 7);
    EXPECT_TRUE(OpenSslSm2Verify(key, e, Sm2Sign(2, e)));

    const Bytes plaintext = Pattern(40, 9);
    // OpenSSL encrypts to the key read from the card, so a correct plaintext shows that the blob's
    // fields and the card's private key fit together.
    const Bytes blob = CipherBlob(OpenSslSm2Encrypt(key, plaintext));
    Bytes out(40);
    uint32_t length = 40;
    ASSERT_EQ(Token().SM2Decrypt(2, AsCipherBlob(blob), out.data(), &length), CKR_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(ToHex(out), ToHex(plaintext));

    // With a null output the call gives the plaintext size, 40, which is also the length of C2.
    length = 0;
    EXPECT_EQ(Token().SM2Decrypt(2, AsCipherBlob(blob), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 40u);
    Bytes shortOut(39, 0xEE);
    length = 39;
    EXPECT_EQ(Token().SM2Decrypt(2, AsCipherBlob(blob), shortOut.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 40u);
    // One byte short is refused as a whole: the needed size is reported and the 39 bytes keep
    // their fill.
    EXPECT_EQ(shortOut, Bytes(39, 0xEE));
}

TEST_F(CardKeys, Sm2CommandsGoOutAsWrittenOut) {
    ASSERT_EQ(Token().ECCGenerateKeyPair(2, 2, 1, 256), CKR_OK);
    const Bytes xy = Sm2KeyOf(2);
    const Bytes e = Pattern(32, 8);
    Sm2Sign(2, e);
    const Bytes c1c2c3 = OpenSslSm2Encrypt(Sm2PublicKeyOf(xy), Pattern(16, 1));
    const Bytes blob = CipherBlob(c1c2c3);
    Bytes out(16);
    uint32_t length = 16;
    ASSERT_EQ(Token().SM2Decrypt(2, AsCipherBlob(blob), out.data(), &length), CKR_OK);

    const auto log = Sent();
    // Entries 0 and 1 generate the pair, 2 reads the public key, 3 to 5 sign, and 6 and 7 decrypt.
    // Encrypting with OpenSSL adds nothing to the log.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(ToHex(log[0].command), Hex("00 22 01 B8 04  83 02 02 19"));
    // 0100 is the size in bits, 256.
    EXPECT_EQ(ToHex(log[1].command), Hex("00 46 00 01 02  01 00"));
    EXPECT_EQ(ToHex(log[2].command), "80E6190200");
    EXPECT_EQ(ToHex(log[3].command), Hex("00 22 41 B6 07  80 01 42  83 02 02 19"));
    // Signing takes two commands: this one hands over the 32 bytes of `e`, and the next carries no
    // data and fetches the signature.
    EXPECT_EQ(ToHex(log[4].command), "002A908120" + ToHex(e));
    EXPECT_EQ(ToHex(log[5].command), "002A9E0000");
    EXPECT_EQ(ToHex(log[6].command), Hex("00 22 81 B8 07  80 01 83  83 02 02 11"));
    // X, Y, C2 and HASH: 16 + 96 bytes.
    EXPECT_EQ(ToHex(log[7].command), "002A808670" + ToHex(ByteView(c1c2c3).subspan(1, 64)) +
                                         ToHex(ByteView(c1c2c3).subspan(65, 16)) + ToHex(ByteView(c1c2c3).last(32)));
}

TEST_F(CardKeys, Sm2ArgumentsThatDoNotFitAreRefusedBeforeTheCardSeesThem) {
    const Bytes e = Pattern(32, 1);
    Bytes out(128);
    // One byte below the fixed 128 of a signature. The driver knows that size without the card, so
    // it can refuse and report it with no exchange.
    uint32_t length = 127;
    EXPECT_EQ(Token().ECCSign(2, e.data(), 32, out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(Token().ECCSign(2, nullptr, 32, out.data(), &length), CKR_ARGUMENTS_BAD);
    // The null buffer is refused as a bad argument here, and not taken as a question for the size.
    length = 63;
    EXPECT_EQ(Token().ECCReadPubKey(2, nullptr, &length), CKR_ARGUMENTS_BAD);

    // A blob whose C2 would run past what the command holds, or that has none.
    for (const uint32_t cipherLength : {0u, 218u, 0xFFFFFFFFu}) {
        // The blob really has room for 218 bytes of C2, so at 0 and 218 it is the length field
        // alone that is refused. The largest value guards against wrapping: in 32 bits, 0xFFFFFFFF
        // plus the 96 bytes of X, Y and hash would be 95 and look small.
        Bytes blob(164 + 218);
        std::ranges::copy(LittleEndian(cipherLength), blob.begin() + 160);
        // The output is made larger than any C2 that could pass, so a short buffer cannot be the
        // reason for the refusal. The length is set anew in each round because the calls may
        // change it.
        length = 256;
        Bytes plain(256);
        EXPECT_EQ(Token().SM2Decrypt(2, AsCipherBlob(blob), plain.data(), &length), CKR_ARGUMENTS_BAD);
        // This import reports bad parameters with an SKF code, where SM2Decrypt gives a CKR one
        // for the same blob.
        EXPECT_EQ(Token().ImportSM1Key(2, 0x401, AsCipherBlob(blob)), kSarInvalidParam);
    }
    EXPECT_EQ(Token().SM2Decrypt(2, nullptr, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Sent().empty());
}

// The SKF envelope: the container's signature pair unwraps a session key, under which the new pair arrives.
TEST_F(CardKeys, AnEnvelopedSm2PairArrivesUnderASessionKeyThatACardPairUnwraps) {
    ASSERT_EQ(Token().ECCGenerateKeyPair(5, 5, 1, 256), CKR_OK);
    const Bytes sessionKey = Pattern(16, 5);
    const Bytes c1c2c3 = OpenSslSm2Encrypt(Sm2PublicKeyOf(Sm2KeyOf(5)), sessionKey);
    const Bytes wrapped = CipherBlob(c1c2c3);
    const OpenSslSm2Key pair = GenerateSm2Key();
    // The 32-byte private key is two SM4 blocks, enciphered in ECB because the IV is empty. The 32
    // zero bytes after it are needed: the import below is told 32, yet the command it must send
    // carries all 64 bytes.
    const Bytes enciphered = Join(OpenSslSm4(true, sessionKey, {}, pair.privateKey), Bytes(32, 0));
    const Bytes publicBlob = PublicKeyBlob(pair.publicKey);
    ForgetSent();

    // An algorithm that is not accepted gives a different code from a missing blob, and both are
    // found before anything is sent.
    EXPECT_EQ(Token().ImportSM1Key(5, 0x301, AsCipherBlob(wrapped)), CKR_MECHANISM_INVALID);
    EXPECT_EQ(Token().ImportSM1Key(5, 0x401, nullptr), kSarInvalidParam);
    EXPECT_EQ(Token().ImportECCKeyPair(6, nullptr, 32, AsPublicKeyBlob(publicBlob)), kSarInvalidParam);
    EXPECT_EQ(Token().ImportECCKeyPair(6, enciphered.data(), 32, nullptr), kSarInvalidParam);
    EXPECT_TRUE(Sent().empty());

    // The order matters: the pair is enciphered under the session key that this first import
    // leaves on the card.
    ASSERT_EQ(Token().ImportSM1Key(5, 0x401, AsCipherBlob(wrapped)), CKR_OK);
    ASSERT_EQ(Token().ImportECCKeyPair(6, enciphered.data(), 32, AsPublicKeyBlob(publicBlob)), CKR_OK);
    const auto log = Sent();
    ASSERT_EQ(log.size(), 2u);
    // SMS4's class byte; the card's SM2 key 05 unwraps; X, Y, C2 and HASH of a 16-byte key.
    EXPECT_EQ(ToHex(log[0].command), "C0D0051970" + ToHex(ByteView(c1c2c3).subspan(1, 64)) +
                                         ToHex(ByteView(c1c2c3).subspan(65, 16)) + ToHex(ByteView(c1c2c3).last(32)));
    // The length 80 is 128 bytes: 64 of enciphered key and 64 of X and Y, without the blob's
    // padding.
    EXPECT_EQ(ToHex(log[1].command), "00D4061A80" + ToHex(enciphered) + ToHex(pair.publicKey));

    // Reading the public key back shows only that it was stored. The signature below also shows
    // that the private half was deciphered correctly and belongs to it.
    EXPECT_EQ(ToHex(Sm2KeyOf(6)), ToHex(pair.publicKey));
    const Bytes e = Pattern(32, 6);
    EXPECT_TRUE(OpenSslSm2Verify(pair, e, Sm2Sign(6, e)));
}

// The provider's road: an RSA key of the card unwraps the session key, under which the new pair's DER arrives.
TEST_F(CardKeys, AnRsaPairArrivesUnderASessionKeyThatACardKeyUnwraps) {
    ASSERT_EQ(Token().RSAGenerateKeyPair(1, 1, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    const OpenSslRsaKey wrapping = RsaKeyOf(1);
    const Bytes sessionKey = Pattern(16, 11);
    const OpenSslRsaKey imported = GenerateRsaKey(1024);
    Bytes der = RsaPrivateKeyDer(imported);
    // Pads to whole blocks with bytes that hold their own count, from 1 to 16. A DER of 610 bytes
    // gets 14 bytes of 0E and becomes 624; one that already fills its last block gets a whole
    // block more.
    const uint8_t pad = static_cast<uint8_t>(16 - der.size() % 16);
    der.insert(der.end(), pad, pad);
    const Bytes enciphered = OpenSslSm4(true, sessionKey, {}, der);
    const uint32_t size = static_cast<uint32_t>(enciphered.size());
    ForgetSent();

    const Bytes wrapped = RsaEncryptPkcs1(wrapping, sessionKey);
    ASSERT_EQ(Token().ImportSecretKey(1, CKK_SMS4, wrapped.data(), 128), CKR_OK);
    // Larger than the modulus, so that the length must come from the driver before the resize.
    Bytes modulus(280);
    uint32_t length = 280;
    ASSERT_EQ(Token().ImportSelf(2, 0xD5, enciphered.data(), size, modulus.data(), &length), CKR_OK);
    modulus.resize(length);
    EXPECT_EQ(ToHex(modulus), ToHex(imported.modulus));
    const auto log = Sent();
    ASSERT_EQ(log.size(), 2u);
    // Key index 1 is the card's key 02, index 2 its key 03; the pair's length always in three bytes.
    EXPECT_EQ(ToHex(log[0].command), "C0D0022280" + ToHex(wrapped));
    // The cast keeps 16 bits, so the enciphered pair has to stay below 65536 bytes. A size of 624
    // goes out as 00 02 70.
    EXPECT_EQ(ToHex(log[1].command), "80D5032200" + ToHex(BigEndian(static_cast<uint16_t>(size))) + ToHex(enciphered));

    // A signature that OpenSSL's own copy of the pair can undo proves that the card took the
    // private key, not just the modulus.
    const Bytes block = SignatureBlock(128, Pattern(35, 2));
    Bytes signature(128);
    length = 128;
    ASSERT_EQ(Token().RSAPrvRawCipher(2, block.data(), 128, signature.data(), &length), CKR_OK);
    EXPECT_EQ(ToHex(RsaPublicRaw(imported, signature)), ToHex(block));

    // A modulus that does not fit the caller's buffer is not reported as delivered.
    ASSERT_EQ(Token().ImportSecretKey(1, CKK_SMS4, RsaEncryptPkcs1(wrapping, sessionKey).data(), 128), CKR_OK);
    // The session key has just been loaded again for this second import. Only the output buffer is
    // too small here; the enciphered pair is the one that was accepted above.
    Bytes shortModulus(127, 0xEE);
    length = 127;
    EXPECT_EQ(Token().ImportSelf(2, 0xD5, enciphered.data(), size, shortModulus.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(shortModulus, Bytes(127, 0xEE));

    // Everything below differs from an accepted call in one argument: a length of 192, another key
    // type, an index outside the table, or a null pointer.
    ForgetSent();
    EXPECT_EQ(Token().ImportSecretKey(1, CKK_SMS4, wrapped.data(), 192), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().ImportSecretKey(1, CKK_DES, wrapped.data(), 128), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().ImportSecretKey(9, CKK_SMS4, wrapped.data(), 128), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().ImportSelf(9, 0xD5, enciphered.data(), size, modulus.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().ImportSelf(2, 0xD5, nullptr, size, modulus.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Sent().empty());
}

} // namespace
} // namespace useal::test
