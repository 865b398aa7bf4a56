#include "card/fixture.h"
#include "support/hex.h"

namespace useal::test {
namespace {

using Files = PersonalisedCard;

TEST_F(Files, SelectAnswersTheSizeAndLooksOnlyWhereTheFileCanBe) {
    const Bytes answer = host.Data("00A4000002A001");
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(ToHex(ByteView(answer).last(2)), "01DA");
    EXPECT_EQ(host.Status("00A40000021234"), 0x6A82);

    // The application list lives in the MF: finding it from the application leaves the application.
    EXPECT_EQ(ToHex(ByteView(host.Data("00A40000022FEE")).last(2)), "0066");
    EXPECT_EQ(host.Status("00A4000002A001"), 0x6A82);
    EXPECT_EQ(host.Status("00A40000025015"), 0x9000);
    EXPECT_EQ(host.Status("00A4000002A001"), 0x9000);
    EXPECT_EQ(host.Status("00A4040010" + ToHex(Bytes(16, 0x41))), 0x6A82);
}

TEST_F(Files, ReadAndWriteFollowTheFilesAccessCodes) {
    ASSERT_EQ(host.Status("00A4000002A002"), 0x9000);
    EXPECT_EQ(host.Status("80D600100412345678"), 0x9000);
    EXPECT_EQ(ToHex(host.Data("80B0000E08")), "0000123456780000");

    // The private object file needs the user PIN for either.
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    EXPECT_EQ(host.Status("80B0000010"), 0x6982);
    EXPECT_EQ(host.Status("80D6000002ABCD"), 0x6982);
    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    EXPECT_EQ(host.Status("80D6000002ABCD"), 0x9000);
    EXPECT_EQ(ToHex(host.Data("80B0000002")), "ABCD");

    // The device record took its one first write at personalisation; now nobody reads or writes it.
    ASSERT_EQ(host.Status("00A40000023F00"), 0x9000);
    ASSERT_EQ(host.Status("00A40000022F01"), 0x9000);
    EXPECT_EQ(host.Status("80B000000F"), 0x6982);
    EXPECT_EQ(host.Status("80D6000001FF"), 0x6982);
}

TEST_F(Files, ReadAndWriteStayInsideTheFile) {
    ASSERT_EQ(host.Status("00A4000002A001"), 0x9000);
    EXPECT_EQ(host.Send(FromHex("80B001D608")), FromHex("00000000 6282")); // 474 bytes: four are left at 470
    EXPECT_EQ(host.Status("80B001DB01"), 0x6B00);
    EXPECT_EQ(host.Status("80D601D60811223344556677 88"), 0x6700);
    EXPECT_EQ(ToHex(host.Data("80B001D204")), "00000000");
    // A long read in the extended form, Le 00 01 DA.
    EXPECT_EQ(host.Data("80B00000 0001DA").size(), 474u);

    // Selecting a DF leaves no current file: the reader must select one again.
    ASSERT_EQ(host.SelectPki(), 0x9000);
    EXPECT_EQ(host.Status("80B0000001"), 0x6283);
    EXPECT_EQ(host.Status("80D6000001FF"), 0x6283);
    // The key file holds key records, not data.
    ASSERT_EQ(host.Status("00A4000002FFFD"), 0x9000);
    EXPECT_EQ(host.Status("80B0000001"), 0x6981);
}

TEST_F(Files, AFileThatDoesNotFitIsNotMade) {
    const Bytes spaceBefore = host.Data("00CA018200");
    uint16_t status = 0x9000;
    uint16_t fid = 0x1000;
    for (; status == 0x9000 && fid < 0x1010; ++fid)
        status = host.SendMac("84E00200",
                              ToHex(Bytes{uint8_t(fid >> 8), uint8_t(fid)}) + "FFFF" + "000000101010101010101010100000",
                              kFileManagementKey);
    ASSERT_EQ(status, 0x6A84);
    const std::string refused = ToHex(Bytes{uint8_t((fid - 1) >> 8), uint8_t(fid - 1)});
    EXPECT_EQ(host.Status("00A4000002" + refused), 0x6A82);
    const Bytes spaceAfter = host.Data("00CA018200");
    EXPECT_LT(spaceAfter[4], spaceBefore[4]);

    // Deleting one of the files makes room again.
    ASSERT_EQ(host.SendMac("84EE0200", "1000", kFileManagementKey), 0x9000);
    EXPECT_EQ(host.SendMac("84E00200", refused + "FFFF000000101010101010101010100000", kFileManagementKey), 0x9000);
}

TEST_F(Files, NamesAreTakenOnce) {
    EXPECT_EQ(host.SendMac("84E00200", "A001 0010 000000101010101010101010100000", kFileManagementKey), 0x6A89);
    EXPECT_EQ(host.SendMac("84E00200", "FFFE 0010 158000101010101010101010100000", kFileManagementKey), 0x6A89);
    ASSERT_EQ(host.Status("00A40000023F00"), 0x9000);
    const Bytes name = FromHex("4B455953 5452414E 442D4B53 504B0000"); // KEYSTRAND-KSPK
    EXPECT_EQ(host.Status(host.MacCommand(
                  "84E00100",
                  [&] {
                      Bytes data = FromHex("5016 10011F4E 10 C010");
                      data.insert(data.end(), name.begin(), name.end());
                      data.insert(data.end(), kFileManagementKey.begin(), kFileManagementKey.end());
                      return data;
                  }(),
                  kFileManagementKey)),
              0x6A89);
}

TEST_F(Files, DeletingTheMfLeavesABlankCardThatCanBePersonalisedAgain) {
    ASSERT_EQ(host.SendMac("84EE0000", "3F00", kSecureMessagingKey), 0x9000);
    EXPECT_EQ(host.Status("00A40000023F00"), 0x6A82);
    EXPECT_EQ(host.SelectPki(), 0x6A82);
    EXPECT_EQ(host.Data("00CA018100"), Bytes(32, 0));
    EXPECT_EQ(host.Data("80FC020004"), Bytes(settings::kDeviceId.begin(), settings::kDeviceId.end()));
    // Without an MF there is no file-management key to check a MAC with.
    EXPECT_EQ(host.SendMac("84E00200", "A001 0010 000000101010101010101010100000", kFileManagementKey), 0x6985);

    host.Personalise();
    EXPECT_EQ(host.SelectPki(), 0x9000);
    EXPECT_EQ(host.VerifyUser(kUserPin), 0x9000);
}

} // namespace
} // namespace useal::test
