#include "card/fixture.h"
#include "support/hex.h"

namespace useal::test {
namespace {

using SecureMessaging = PersonalisedCard;

constexpr std::string_view kNewFile = "1234 0010 000000101010101010101010100000";

TEST_F(SecureMessaging, MacServesOnceAndOnlyWithTheLastChallenge) {
    // DELETE FILE of EF A002 as it goes on the wire: 84 EE 02 00, Lc' 06, the FID, the retail MAC.
    const Bytes challenge = host.Challenge();
    Bytes command = FromHex("84EE020006A002");
    const Bytes mac = HostMac(kFileManagementKey, challenge, command);
    command.insert(command.end(), mac.begin(), mac.end());
    ASSERT_EQ(command.size(), 11u);
    EXPECT_EQ(host.Status(command), 0x9000);
    EXPECT_EQ(host.Status("00A4000002A002"), 0x6A82);

    // The same bytes again: the challenge is spent; after a new one, the MAC is stale.
    EXPECT_EQ(host.Status(command), 0x6984);
    host.Challenge();
    EXPECT_EQ(host.Status(command), 0x6988);

    // A MAC over an older challenge than the last.
    const Bytes older = host.Challenge();
    host.Challenge();
    EXPECT_EQ(host.Status(host.MacCommand("84E00200", FromHex(kNewFile), kFileManagementKey, older)), 0x6988);
    EXPECT_EQ(host.Status("00A40000021234"), 0x6A82);
}

TEST_F(SecureMessaging, WrongMacChangesNothing) {
    const Bytes before = card.SaveMemory();
    Bytes command = host.MacCommand("84E00200", FromHex(kNewFile), kFileManagementKey);
    command.back() ^= 0x01;
    EXPECT_EQ(host.Status(command), 0x6988);
    // The command was right but for its key: the 8-byte key does not make file-management MACs.
    EXPECT_EQ(host.Status(host.MacCommand("84E00200", FromHex(kNewFile), kSecureMessagingKey)), 0x6988);
    EXPECT_EQ(card.SaveMemory(), before);
    EXPECT_EQ(host.Status("00A40000021234"), 0x6A82);

    // Without any challenge since the reset.
    card.Reset();
    EXPECT_EQ(host.Status(host.MacCommand("84E00200", FromHex(kNewFile), kFileManagementKey, Bytes(8, 0))), 0x6984);
    EXPECT_EQ(card.SaveMemory(), before);
}

TEST_F(SecureMessaging, CardLevelDataNeedsTheSingleDesKey) {
    EXPECT_EQ(host.SendMac("84EC0200", "01020304", kFileManagementKey), 0x6988);
    EXPECT_EQ(host.SendMac("84EC0200", "01020304", kSecureMessagingKey), 0x9000);
    EXPECT_EQ(ToHex(host.Data("80FC020004")), "01020304");
    EXPECT_EQ(host.SendMac("84EC0200", "010203", kSecureMessagingKey), 0x6700);
}

TEST_F(SecureMessaging, EncipheredKeyUpdateReplacesAKeyUnderTheKeyUpdateKey) {
    // 84 F4, P1 the record's type 03, P2 its id 03: the key-update key replaces itself.
    const Bytes newKey = FromHex("00112233445566778899AABBCCDDEEFF");
    const Bytes command = host.EncryptedCommand("84F40303", newKey, kKeyUpdateKey);
    // Lc 16 and the 16 key bytes pad to 24 enciphered bytes; with the MAC Lc' is 0x1C.
    EXPECT_EQ(ToHex(ByteView(command).first(5)), "84F403031C");
    EXPECT_EQ(host.Status(command), 0x9000);

    EXPECT_EQ(host.Status(host.EncryptedCommand("84F40303", newKey, kKeyUpdateKey)), 0x6988);
    EXPECT_EQ(host.Status(host.EncryptedCommand("84F40303", FromHex("0011"), newKey)), 0x6700);
    EXPECT_EQ(host.Status(host.EncryptedCommand("84F40309", newKey, newKey)), 0x6A88);
    EXPECT_EQ(host.Status(host.EncryptedCommand("84F40303", kKeyUpdateKey, newKey)), 0x9000);
}

} // namespace
} // namespace useal::test
