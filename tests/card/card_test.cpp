#include "card/fixture.h"
#include "support/hex.h"

namespace useal::test {
namespace {

using simulator::mq::kMqCardKind;
using simulator::mq::kMqCardLaterKind;
using simulator::mq::MakeMqCard;
using simulator::mq::MqCard;

TEST(BlankCard, AnswersWhatTheDriverRecognisesItBy) {
    MqCard card{simulator::CardIdentity{kSerialNumber}};
    Host host{card};
    const Bytes atr = card.AnswerToReset();
    ASSERT_EQ(atr.size(), 23u);
    EXPECT_EQ(ToHex(ByteView(atr).first(12)), "3B9F958131FE9F0066465305");
    EXPECT_EQ(atr[14], 0x05);
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    EXPECT_EQ(check, 0) << "TCK";

    EXPECT_EQ(host.Data("80FC020004"), Bytes(settings::kDeviceId.begin(), settings::kDeviceId.end()));
    EXPECT_EQ(host.Data("00CA018000"), kSerialNumber);
    EXPECT_EQ(ToHex(host.Data("00CA018400")), "04");
    EXPECT_EQ(host.Data("80FC030016").at(12), 0x10);
    EXPECT_EQ(host.Data("80EA000200").size(), 5u);
    EXPECT_EQ(host.Data("00CA018200").at(3), 128);

    // Blank: no MF to select or delete; only the factory key creates one.
    EXPECT_EQ(host.Status("00A40000023F00"), 0x6A82);
    EXPECT_EQ(host.SendMac("84EE0000", "3F00", kSecureMessagingKey), 0x6A82);
    const std::string mf = "3F00 10100100 3AC010 " + ToHex(Bytes(16, 0x31)) + ToHex(kFileManagementKey);
    EXPECT_EQ(host.SendMac("84E00084", mf, kFileManagementKey), 0x6988);
    EXPECT_EQ(host.SendMac("84E00000", mf, kSecureMessagingKey), 0x6A86);
    EXPECT_EQ(host.SendMac("84E00084", mf, kSecureMessagingKey), 0x9000);
    EXPECT_EQ(host.SendMac("84E00084", mf, kSecureMessagingKey), 0x6A89);
}

TEST(BlankCard, LaterKindReportsALaterOperatingSystem) {
    const auto card = MakeMqCard(kMqCardLaterKind, {kSerialNumber}, {});
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Process(FromHex("80FC030016")).at(12), 0x11);
    EXPECT_EQ(MakeMqCard("6200", {kSerialNumber}, {}), nullptr);
}

using Memory = PersonalisedCard;

TEST_F(Memory, SavedMemoryMakesTheSameCard) {
    ASSERT_EQ(host.Status("00A4000002A002"), 0x9000);
    const Bytes content = Pattern(3000, 7);
    Bytes write = FromHex("80D60010 000BB8");
    write.insert(write.end(), content.begin(), content.end());
    ASSERT_EQ(host.Status(write), 0x9000);
    ASSERT_EQ(host.VerifyUser("000000"), 0x63C9);
    const Bytes wrapKey = host.Data("80E6191F40");

    const Bytes image = card.SaveMemory();
    const auto restored = MakeMqCard(kMqCardKind, {kSerialNumber}, image);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->SaveMemory(), image);

    Host again{*restored};
    ASSERT_EQ(again.SelectPki(), 0x9000);
    EXPECT_EQ(again.Data("80E6191F40"), wrapKey);
    EXPECT_EQ(again.Counter(0x0B), 0xA9);
    ASSERT_EQ(again.Status("00A4000002A002"), 0x9000);
    EXPECT_EQ(again.Data("80B00010 000BB8"), content);
    EXPECT_EQ(again.VerifyUser(kUserPin), 0x9000);
    EXPECT_EQ(ToHex(ByteView(again.Data("00CA018100")).first(11)), ToHex(ByteView(host.Data("00CA018100")).first(11)));
}

TEST_F(Memory, DamagedImageMakesNoCard) {
    const Bytes image = card.SaveMemory();
    EXPECT_EQ(MakeMqCard(kMqCardKind, {kSerialNumber}, ByteView(image).first(image.size() - 1)), nullptr);
    Bytes longer = image;
    longer.push_back(0);
    EXPECT_EQ(MakeMqCard(kMqCardKind, {kSerialNumber}, longer), nullptr);
    Bytes magic = image;
    magic[0] ^= 0xFF;
    EXPECT_EQ(MakeMqCard(kMqCardKind, {kSerialNumber}, magic), nullptr);
}

using Malformed = PersonalisedCard;

TEST_F(Malformed, CommandsGetAnErrorStatusAndChangeNothing) {
    ASSERT_EQ(host.Status("00A4000002A002"), 0x9000);
    const Bytes before = card.SaveMemory();
    const struct {
        std::string command;
        uint16_t status;
    } cases[] = {
        {"00", 0x6700},
        {"00A400", 0x6700},
        {"00A40000033F00", 0x6700},     // Lc says 3, two bytes follow
        {"00A40000023F000000", 0x6700}, // two bytes after a short data field
        {"00A4000000 00023F", 0x6700},  // extended Lc 2, one byte follows
        {"80D6000000 0000", 0x6700},    // extended Lc 0
        {"80D6000002 AA", 0x6700},      // UPDATE with less data than Lc
        {"80D60000", 0x6700},           // UPDATE without data
        {"80B0000005 01", 0x6700},      // READ with a data field that lies
        {"84E0020003 010203", 0x6700},  // too short for a MAC
        {"84E0020016 A001", 0x6700},    // Lc' lies
        {"0084000004", 0x6700},
        {"0084000008 00", 0x6700},
        {"0077000000", 0x6D00},
        {"00C0000010", 0x6D00},
        {"90A40000023F00", 0x6E00},
        {"80A40000023F00", 0x6E00},
        {"00A40800023F00", 0x6A86},
        {"00A4000C023F00", 0x6A86},
        {"0084010008", 0x6A86},
        {"00CA028000", 0x6A86},
        {"00CA019900", 0x6A88},
        {"00CA018004", 0x6C08}, // the serial number has 8 bytes
        {"80FC050000", 0x6A86},
        {"80EA000300", 0x6A86},
        {"0020000100", 0x6A86},
        {"002C020000", 0x6A86},
        {"00240005 00", 0x6A86},
        {"0022F3B6 00", 0x6A86},
        {"002241B6 03 830201", 0x6A80},                           // a key reference that ends early
        {"80D6000000 1001" + std::string(2 * 4097, 'A'), 0x6700}, // more than the card takes
    };
    for (const auto& [command, status] : cases)
        EXPECT_EQ(host.Status(command), status) << command;
    EXPECT_EQ(card.SaveMemory(), before);
}

} // namespace
} // namespace useal::test
