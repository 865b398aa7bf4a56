#include "card/key_host.h"
#include "foundation/bytes.h"
#include "support/hex.h"

#include "build_settings.h"

namespace useal::test {
namespace {

using Agreements = UserCard;

// The key-agreement example of GB/T 32918.5: A's long-term and temporary private keys, B's, both identities
// "1234567812345678", and the 128-bit key that both sides derive.
const Bytes kDA = FromHex("81EB26E941BB5AF16DF116495F90695272AE2CD63D6C4AE1678418BE48230029");
const Bytes kRA = FromHex("D4DE15474DB74D06491C440D305E012400990F3E390C7E87153C12DB2EA60BB3");
const Bytes kDB = FromHex("785129917D45A9EA5437A59356B82338EAADDA6CEB199088F14AE10DEFA229B5");
const Bytes kRB = FromHex("7E07124814B309489125EAED101113164EBF0F3458C5BD88335C1F9D596243D6");
const Bytes kIdentity = FromHex("31323334353637383132333435363738");
const Bytes kAgreedKey = FromHex("6C89347354DE2484C60B4AB1FDE4C6E5");
// The same key stream to 32 bytes, as another implementation of the standard derives it.
const Bytes kAgreedStream = FromHex("6C89347354DE2484C60B4AB1FDE4C6E579391A21FA6CB72AE8754EC21AD8B703");

constexpr KeyId kSignatureKey = 0x01, kTemporaryKey = 0x1E, kWrapKey = 0x03;

// 80 DA 00 00, the own identity; then CLA DE, P1 the long-term key, P2 10, the peer's keys and identity.
Bytes Agree(Host& host, const char* cla, ByteView peerPublic, ByteView peerTemporary, ByteView peerIdentity) {
    EXPECT_EQ(host.Status(CommandWithLc("80DA0000", kIdentity)), 0x9000);
    return host.Send(CommandWithLc(std::string(cla) + "DE0110", Join(peerPublic, peerTemporary, peerIdentity)));
}

struct Role {
    const char* cla;
    const Bytes *ownLongTerm, *ownTemporary, *peerLongTerm, *peerTemporary;
};

class AgreementRoles : public Agreements, public ::testing::WithParamInterface<Role> {};

TEST_P(AgreementRoles, DerivesTheKeyOfTheStandardsExample) {
    const Role& role = GetParam();
    GenerateSm2(host, kWrapKey);
    ASSERT_EQ(ImportSm2(host, kWrapKey, kSignatureKey, *role.ownLongTerm), 0x9000);
    ASSERT_EQ(ImportSm2(host, kWrapKey, kTemporaryKey, *role.ownTemporary), 0x9000);
    // 16 bytes of identity: Lc 90, 149 bytes in all.
    const Bytes response =
        Agree(host, role.cla, Sm2PublicOf(*role.peerLongTerm), Sm2PublicOf(*role.peerTemporary), kIdentity);
    ASSERT_EQ(StatusOf(response), 0x9000);
    const Bytes key = DataOf(response);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 16), kAgreedKey);
    EXPECT_EQ(key, kAgreedStream);
}

INSTANTIATE_TEST_SUITE_P(BothRoles, AgreementRoles,
                         ::testing::Values(Role{"1E", &kDA, &kRA, &kDB, &kRB}, Role{"9E", &kDB, &kRB, &kDA, &kRA}));

TEST_F(Agreements, TwoCardsAgreeWithTemporaryKeysOfTheirOwn) {
    simulator::mq::MqCard other{simulator::CardIdentity{kSerialNumber}};
    Host responder(other);
    responder.Personalise();
    ASSERT_EQ(responder.SelectPki(), 0x9000);
    ASSERT_EQ(responder.VerifyUser(kUserPin), 0x9000);

    const Bytes initiatorKey = GenerateSm2(host, kSignatureKey), initiatorTemporary = GenerateSm2(host, kTemporaryKey);
    const Bytes responderKey = GenerateSm2(responder, kSignatureKey);
    const Bytes responderTemporary = GenerateSm2(responder, kTemporaryKey);
    const Bytes b = Agree(responder, "9E", initiatorKey, initiatorTemporary, kIdentity);
    const Bytes a = Agree(host, "1E", responderKey, responderTemporary, kIdentity);
    ASSERT_EQ(StatusOf(a), 0x9000);
    EXPECT_EQ(a, b);
}

TEST_F(Agreements, RefusesWhatItCannotAgreeOn) {
    const Bytes peer = Sm2PublicOf(kDB), peerTemporary = Sm2PublicOf(kRB);
    GenerateSm2(host, kSignatureKey);
    GenerateSm2(host, kTemporaryKey);
    const Bytes data = Join(peer, peerTemporary, kIdentity);
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0110", data)), 0x6985) << "no identity yet";
    ASSERT_EQ(host.Status(CommandWithLc("80DA0000", kIdentity)), 0x9000);
    Bytes offCurve = data;
    offCurve[63] ^= 1;
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0110", offCurve)), 0x6A80);
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0110", ByteView(data).first(128))), 0x6700) << "no peer identity";
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0100", data)), 0x6A86);
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0510", data)), 0x6A88) << "an empty long-term key";
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0110", data)), 0x9000);
    // Both keys are private keys: after a reset the PIN is needed again, and the identity is gone.
    card.Reset();
    ASSERT_EQ(host.SelectPki(), 0x9000);
    ASSERT_EQ(host.Status(CommandWithLc("80DA0000", kIdentity)), 0x9000);
    EXPECT_EQ(host.Status(CommandWithLc("1EDE0110", data)), 0x6982);
}

class DeviceAuthentication : public PersonalisedCard {
protected:
    void SetUp() override {
        PersonalisedCard::SetUp();
        ASSERT_EQ(host.Status("00A40000023F00"), 0x9000);
    }

    // The card's challenge and 8 zero bytes, enciphered with SMS4 (GET DATA 85 answers 84) under the key.
    Bytes Cryptogram(ByteView challenge,
                     ByteView key = Bytes(settings::kDeviceAuthKey, settings::kDeviceAuthKey + 16)) {
        Bytes block(challenge.begin(), challenge.end());
        block.resize(16);
        return HostEncrypt("SM4-ECB", key, block);
    }
    uint16_t Authenticate(ByteView cryptogram) { return host.Status(CommandWithLc("00820000", cryptogram)); }
};

TEST_F(DeviceAuthentication, TakesTheChallengeEncipheredUnderTheDeviceKeyOnce) {
    EXPECT_EQ(host.Data("00CA018500"), FromHex("84"));
    const Bytes cryptogram = Cryptogram(host.Challenge());
    EXPECT_EQ(Authenticate(cryptogram), 0x9000);
    EXPECT_EQ(Authenticate(cryptogram), 0x6984) << "the challenge is spent";

    EXPECT_EQ(Authenticate(Cryptogram(host.Challenge(), Pattern(16))), 0x63C9);
    EXPECT_EQ(host.Counter(0x09), 0xA9);
    EXPECT_EQ(Authenticate(Cryptogram(host.Challenge())), 0x9000);
    EXPECT_EQ(host.Counter(0x09), 0xAA);
}

TEST_F(DeviceAuthentication, WrongCryptogramsLockTheKey) {
    for (int left = 9; left >= 0; --left)
        EXPECT_EQ(Authenticate(Cryptogram(host.Challenge(), Pattern(16))), 0x63C0 | left);
    EXPECT_EQ(Authenticate(Cryptogram(host.Challenge())), 0x6983);
    // The count outlives a restart of the card.
    const std::unique_ptr<simulator::mq::MqCard> again =
        simulator::mq::MqCard::Restore(simulator::CardIdentity{kSerialNumber}, card.SaveMemory());
    ASSERT_NE(again, nullptr);
    Host other(*again);
    EXPECT_EQ(other.Counter(0x09), 0xA0);
}

TEST_F(DeviceAuthentication, NeedsTheDirectoryThatHoldsTheKey) {
    ASSERT_EQ(host.SelectPki(), 0x9000);
    EXPECT_EQ(Authenticate(Cryptogram(host.Challenge())), 0x6A88);
    EXPECT_EQ(Authenticate(Bytes(15, 0)), 0x6700);
}

} // namespace
} // namespace useal::test
