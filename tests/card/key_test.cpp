/*
 * Exercises key generation, signing, decryption and raw RSA on a simulated card and lets OpenSSL
 * judge the results, so that an error shared by both halves of the card's own arithmetic would
 * still show. A generation fills a key slot, and later commands name that slot by its id. An
 * operation with a private key needs the application selected, the user PIN verified and a
 * matching environment set; the helpers set the environment themselves. The later tests take one
 * of these conditions away, or spoil a command, and expect a particular status word.
 */
#include "card/key_host.h"
#include "support/hex.h"

namespace useal::test {
namespace {

using Keys = UserCard;

// A card whose user PIN has not been verified.
class KeyRights : public PersonalisedCard {};

struct RsaCase {
    KeyId id;
    unsigned bits;
};

// googletest builds the fixture anew for each parameter, so the inherited SetUp verifies the PIN
// before either key size is tried.
class RsaKeys : public Keys, public ::testing::WithParamInterface<RsaCase> {};

TEST_P(RsaKeys, RawPrivateOperationInvertsThePublicKeyThatTheCardReports) {
    const auto [id, bits] = GetParam();
    const Bytes generated = GenerateRsa(host, id, bits);
    const RsaPublic key = ReadRsaPublic(host, id);
    // The generation answers in the form of the public-key read, so one parser serves both and the
    // two moduli can be compared.
    EXPECT_EQ(ParseRsaPublic(generated).modulus, key.modulus);
    ASSERT_EQ(key.modulus.size(), bits / 8);
    EXPECT_EQ(key.exponent, FromHex("00010001"));

    // A block below the modulus, as the key object pads it: 00 01 FF .. FF 00 data.
    Bytes block(bits / 8, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const Bytes data = Pattern(20);
    std::copy(data.begin(), data.end(), block.end() - static_cast<ptrdiff_t>(data.size()));
    // With 1024 bits the block has 128 bytes: the data fills 108 to 127 and this separator lands
    // at 107.
    block[block.size() - data.size() - 1] = 0x00;
    const Bytes response = RsaPrivate(host, id, block);
    ASSERT_EQ(StatusOf(response), 0x9000);
    // The public operation undoes the private one only if both belong to the same pair, so this
    // ties the stored private key to the modulus that was read.
    EXPECT_EQ(RsaPublicRaw(key, DataOf(response)), block);
}

INSTANTIATE_TEST_SUITE_P(BothSizes, RsaKeys, ::testing::Values(RsaCase{0x02, 1024}, RsaCase{0x04, 2048}));

TEST_F(Keys, Sm2SignatureOverAGivenValueVerifiesWithOpenSsl) {
    const Bytes generated = GenerateSm2(host, 0x02);
    const Bytes publicKey = ReadSm2Public(host, 0x02);
    EXPECT_EQ(generated, publicKey);
    const Bytes e = Pattern(32, 7);
    const Bytes response = Sm2Sign(host, 0x02, e);
    ASSERT_EQ(StatusOf(response), 0x9000);
    EXPECT_TRUE(VerifySm2(publicKey, e, DataOf(response)));
    // The same signature must fail over another value, or the check above would prove nothing.
    EXPECT_FALSE(VerifySm2(publicKey, Pattern(32, 8), DataOf(response)));
    // The value is signed once: a second signature needs it given again.
    EXPECT_EQ(host.Status("002A9E0000"), 0x6985);
}

TEST_F(Keys, Sm2DecryptsWhatOpenSslEncrypted) {
    // The answer to the generation is used directly as the public key; the signature test shows
    // that it equals a later read.
    const Bytes publicKey = GenerateSm2(host, 0x03);
    // 200 bytes of plaintext make a ciphertext of 296 bytes, which goes with the three-byte Lc.
    for (const size_t size : {1u, 16u, 200u}) {
        const Bytes plain = Pattern(size, static_cast<uint32_t>(size));
        const Bytes response = Sm2Decrypt(host, 0x03, HostSm2Encrypt(publicKey, plain));
        ASSERT_EQ(StatusOf(response), 0x9000) << size;
        EXPECT_EQ(DataOf(response), plain);
    }
    // The length stays right and one bit is wrong, so the refusal comes from the content (6A80)
    // and not from the length (6700).
    Bytes damaged = HostSm2Encrypt(publicKey, Pattern(16));
    damaged.back() ^= 1;
    EXPECT_EQ(StatusOf(Sm2Decrypt(host, 0x03, damaged)), 0x6A80);
}

TEST_F(KeyRights, PrivateKeysServeOnlyWhileTheUserPinIsVerified) {
    // Neither generation nor use before the PIN.
    EXPECT_EQ(host.Status("002201B804 83020119"), 0x9000);
    // Setting the environment is open to anyone; the PIN is asked for at the generation itself,
    // which answers 6982.
    EXPECT_EQ(host.Status("0046000102 0100"), 0x6982);
    EXPECT_EQ(host.Status("002201B804 8302022A"), 0x9000);
    EXPECT_EQ(host.Status("0046000002 0400"), 0x6982);

    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    GenerateSm2(host, 0x01);
    GenerateRsa(host, 0x02, 1024);
    const Bytes e = Pattern(32);
    const Bytes block = Pattern(128, 3);
    Bytes safeBlock = block;
    // A zero top byte keeps the number below the 1024-bit modulus. Without it the card could
    // answer 6A80 for the value, and a 6982 would no longer be the single thing under test.
    safeBlock[0] = 0;
    // Both operations succeed once here, so the refusals that follow can't come from an empty slot
    // or a bad block.
    ASSERT_EQ(StatusOf(Sm2Sign(host, 0x01, e)), 0x9000);
    ASSERT_EQ(StatusOf(RsaPrivate(host, 0x02, safeBlock)), 0x9000);

    // Expects 6982 from all three private-key operations. The decryption case first reads the
    // public key to encrypt for it, so it also relies on that read working without a PIN.
    const auto refused = [&](const char* when) {
        EXPECT_EQ(StatusOf(Sm2Sign(host, 0x01, e)), 0x6982) << when;
        EXPECT_EQ(StatusOf(RsaPrivate(host, 0x02, safeBlock)), 0x6982) << when;
        EXPECT_EQ(StatusOf(Sm2Decrypt(host, 0x01, HostSm2Encrypt(ReadSm2Public(host, 0x01), e))), 0x6982) << when;
        // The public halves stay readable.
        EXPECT_EQ(ReadSm2Public(host, 0x01).size(), 64u) << when;
        EXPECT_EQ(ReadRsaPublic(host, 0x02).modulus.size(), 128u) << when;
    };
    card.Reset();
    ASSERT_EQ(host.SelectPki(), 0x9000);
    refused("after a reset");

    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    // Selecting the MF leaves the application. Coming back does not bring the verified PIN with
    // it.
    ASSERT_EQ(host.Status("00A40000023F00"), 0x9000);
    ASSERT_EQ(host.SelectPki(), 0x9000);
    refused("after leaving the application");

    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    // No key is generated again: the PIN alone brings the old one back into use.
    EXPECT_EQ(StatusOf(Sm2Sign(host, 0x01, e)), 0x9000);
}

TEST_F(Keys, PinWrapKeyServesNoHostOperation) {
    // Pair 1F is there without a generation, since the personalised card already holds it, and its
    // public half can be read.
    const Bytes publicKey = ReadSm2Public(host, 0x1F);
    // A recorded VERIFY is the wrapped PIN block: decrypting it with the wrap key would give the PIN away.
    EXPECT_EQ(StatusOf(Sm2Decrypt(host, 0x1F, HostSm2Encrypt(publicKey, Pattern(16)))), 0x6985);
    EXPECT_EQ(StatusOf(Sm2Sign(host, 0x1F, Pattern(32))), 0x6985);
    // This command also names pair 1F, in the third byte of its header, and carries a well-formed
    // SM2 ciphertext, so the refusal is about the key and not the data.
    EXPECT_EQ(host.Status(CommandWithLc("C0D01F19", HostSm2Encrypt(publicKey, Pattern(16)))), 0x6985);
}

// Each command is wrong in one way; the card answers its status and nothing of its memory changes.
TEST_F(Keys, MalformedKeyCommandsAreRefusedAndChangeNothing) {
    GenerateSm2(host, 0x01);
    GenerateRsa(host, 0x02, 1024);
    // Taken after the two generations, so the comparison at the end covers the refused commands
    // alone.
    const Bytes before = card.SaveMemory();
    struct Case {
        const char* what;
        std::vector<std::string> commands; // the last one's status counts
        uint16_t status;
    };
    // The leading 00 keeps this 128-byte block below a 1024-bit modulus, so the cases that use it
    // fail for their slot or environment.
    const std::string e32 = ToHex(Pattern(32)), block128 = "00" + ToHex(Pattern(127));
    // In the environment data 83 02 03 2A, 03 is the key id and 2A goes with RSA, where 19 goes
    // with SM2. The generation carries the key size in bits: 0600 is 1536, 0400 is 1024, 00C0 is
    // 192.
    const Case cases[] = {
        {"RSA of 1536 bits", {"002201B804 8302032A", "0046000002 0600"}, 0x6A80},
        {"a generation of the kind the environment does not name", {"002201B804 83020319", "0046000002 0400"}, 0x6985},
        {"an SM2 key of 192 bits", {"002201B804 83020319", "0046000102 00C0"}, 0x6A80},
        {"a key slot beyond the last SM2 record", {"002201B804 83020B19", "0046000102 0100"}, 0x6A88},
        {"a key slot beyond the last RSA record", {"002201B804 8302082A", "0046000002 0400"}, 0x6A88},
        {"a generation without its length", {"002201B804 8302032A", "00460000"}, 0x6700},
        {"an RSA block one byte short", {"002241B807 800180 83020222", "002A86807F" + ToHex(Pattern(127))}, 0x6700},
        {"an RSA block not below the modulus",
         {"002241B807 800180 83020222", "002A868080" + ToHex(Bytes(128, 0xFF))},
         0x6A80},
        {"an empty RSA key slot", {"002241B807 800180 83020322", "002A868080" + block128}, 0x6A88},
        {"an empty SM2 key slot", {"002241B607 800142 83020519", "002A908120" + e32, "002A9E0000"}, 0x6A88},
        {"a value of 31 bytes to sign", {"002241B607 800142 83020119", "002A90811F" + ToHex(Pattern(31))}, 0x6700},
        {"a signature under the RSA environment", {"002241B807 800180 83020222", "002A908120" + e32}, 0x6985},
        {"an RSA operation under the signature environment",
         {"002241B607 800142 83020119", "002A868080" + block128},
         0x6985},
        {"an unknown operation", {"002241B807 800180 83020222", "002A8681"}, 0x6A86},
        {"an unknown environment", {"002211B804 83020119"}, 0x6A86},
        {"a decryption too short to hold a ciphertext",
         {"002281B807 800183 83020111", "002A808660" + ToHex(Pattern(96))},
         0x6700},
        {"the public key of an empty RSA slot", {"80E62A0500"}, 0x6A88},
        {"the public key of an empty SM2 slot", {"80E6190600"}, 0x6A88},
    };
    // The cases share one card, so those that generate or use a key begin by setting their own
    // environment and don't depend on what the previous case left.
    for (const Case& c : cases) {
        uint16_t status = 0;
        for (const std::string& command : c.commands)
            status = host.Status(command);
        EXPECT_EQ(status, c.status) << c.what;
    }
    EXPECT_EQ(card.SaveMemory(), before);
    EXPECT_EQ(StatusOf(Sm2Sign(host, 0x01, Pattern(32))), 0x9000);
}

TEST_F(Keys, KeysOutliveARestartOfTheCard) {
    const Bytes sm2 = GenerateSm2(host, 0x01);
    GenerateRsa(host, 0x02, 1024);
    // Read from the first card on purpose: the result of the second one is checked against it
    // below.
    const RsaPublic rsa = ReadRsaPublic(host, 0x02);
    const std::unique_ptr<simulator::mq::MqCard> again =
        simulator::mq::MqCard::Restore(simulator::CardIdentity{kSerialNumber}, card.SaveMemory());
    // The assertion has to stop the test here, because the next line dereferences the pointer.
    ASSERT_NE(again, nullptr);
    Host other(*again);
    ASSERT_EQ(other.SelectPki(), 0x9000);
    ASSERT_EQ(other.VerifyUser(kUserPin), 0x9000);
    EXPECT_EQ(ReadSm2Public(other, 0x01), sm2);
    const Bytes e = Pattern(32);
    EXPECT_TRUE(VerifySm2(sm2, e, DataOf(Sm2Sign(other, 0x01, e))));
    Bytes block = Pattern(128);
    block[0] = 0;
    EXPECT_EQ(RsaPublicRaw(rsa, DataOf(RsaPrivate(other, 0x02, block))), block);
}

} // namespace
} // namespace useal::test
