/*
 * Checks how the card counts PIN tries, blocks and unblocks a PIN, and when a login ends. The host
 * helpers turn a PIN into an enciphered block tied to a fresh challenge, and the card answers 63Cx
 * with x tries left after a wrong one. Tests read the counter separately to see that the status
 * and the stored count agree. The last test does the same for a key that lives in the MF and not
 * in the application.
 */
#include "card/fixture.h"
#include "support/hex.h"

namespace useal::test {
namespace {

class Pins : public PersonalisedCard {
protected:
    // Three tries for each PIN keep the way to a blocked one short.
    Pins() : PersonalisedCard({.userTries = 3, .soTries = 3}) {}
};

TEST_F(Pins, WrongPinCountsDownAndLocks) {
    // The high digit is the limit and the low one what is left: 33 is three of three, 32 follows
    // one wrong PIN, 30 is blocked.
    EXPECT_EQ(host.Counter(0x0B), 0x33);
    EXPECT_EQ(host.VerifyUser("000000"), 0x63C2);
    EXPECT_EQ(host.Counter(0x0B), 0x32);
    EXPECT_EQ(host.VerifyUser("000000"), 0x63C1);
    EXPECT_EQ(host.VerifyUser("000000"), 0x63C0);
    // Once the count is at zero even the right PIN is refused, with 6983 and not 63Cx.
    EXPECT_EQ(host.VerifyUser(kUserPin), 0x6983);
    EXPECT_EQ(host.Counter(0x0B), 0x30);
    EXPECT_EQ(host.ChangeUser(kUserPin, "654321"), 0x6983);
    // The lock outlives a reset; the SO PIN counts on its own.
    card.Reset();
    ASSERT_EQ(host.SelectPki(), 0x9000);
    EXPECT_EQ(host.VerifyUser(kUserPin), 0x6983);
    EXPECT_EQ(host.Counter(0x04), 0x33);
}

TEST_F(Pins, RightPinRestoresTheTries) {
    EXPECT_EQ(host.VerifyUser("000000"), 0x63C2);
    EXPECT_EQ(host.VerifyUser(kUserPin), 0x9000);
    EXPECT_EQ(host.Counter(0x0B), 0x33);
    EXPECT_EQ(host.VerifySo("00000000"), 0x63C2);
    EXPECT_EQ(host.VerifySo(kSoPin), 0x9000);
    EXPECT_EQ(host.Counter(0x04), 0x33);
}

TEST_F(Pins, SoPinUnblocksTheUserPin) {
    for (int i = 0; i < 3; ++i)
        host.VerifyUser("000000");
    ASSERT_EQ(host.Counter(0x0B), 0x30);

    // A wrong SO PIN costs a try of its own counter and leaves the user PIN blocked.
    EXPECT_EQ(host.UnblockUser("00000000", "654321"), 0x63C2);
    EXPECT_EQ(host.Counter(0x0B), 0x30);
    EXPECT_EQ(host.UnblockUser(kSoPin, "654321"), 0x9000);
    EXPECT_EQ(host.Counter(0x0B), 0x33);
    // Back from 32: the right SO PIN restored its own tries along with the user's.
    EXPECT_EQ(host.Counter(0x04), 0x33);
    EXPECT_EQ(host.VerifyUser(kUserPin), 0x63C2);
    EXPECT_EQ(host.VerifyUser("654321"), 0x9000);
}

TEST_F(Pins, ChangeTakesTheOldPinFirst) {
    EXPECT_EQ(host.ChangeUser("000000", "654321"), 0x63C2);
    EXPECT_EQ(host.ChangeUser(kUserPin, "654321"), 0x9000);
    EXPECT_EQ(host.Counter(0x0B), 0x33);
    EXPECT_EQ(host.VerifyUser(kUserPin), 0x63C2);
    EXPECT_EQ(host.VerifyUser("654321"), 0x9000);
}

TEST_F(Pins, ABlockThatIsNotFreshOrNotWellFormedCostsNoTry) {
    // A VERIFY carries 112 bytes: X, Y, the 16-byte C2, C3.
    const Bytes wrong = host.PinCommand("00200000", PkiPin("000000"));
    ASSERT_EQ(wrong.size(), 5u + 112u);
    EXPECT_EQ(host.Status(wrong), 0x63C2);
    // Replayed: the challenge was spent.
    EXPECT_EQ(host.Status(wrong), 0x6984);

    Bytes garbled = host.PinCommand("00200000", PkiPin(kUserPin));
    // After the 5 header bytes, offset 40 is byte 35 of the data, inside Y (bytes 32 to 63).
    garbled[40] ^= 0x01;
    EXPECT_EQ(host.Status(garbled), 0x6A80);
    // Fifteen bytes in place of sixteen make 111 bytes of data, which fails on length alone.
    const Bytes shortBlock = host.PinCommand("00200000", Bytes(15, 0x11));
    EXPECT_EQ(host.Status(shortBlock), 0x6700);
    // Of the four commands sent, the first alone reached the comparison and cost a try.
    EXPECT_EQ(host.Counter(0x0B), 0x32);
}

TEST_F(Pins, SecurityStateEndsWithResetAndWithLeavingTheApplication) {
    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    ASSERT_EQ(host.Status("80D6000003C0FFEE"), 0x9000);

    // Selecting the application again keeps the login.
    ASSERT_EQ(host.SelectPki(), 0x9000);
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    EXPECT_EQ(ToHex(host.Data("80B0000003")), "C0FFEE");

    // The MF and back: the login is gone, the file is not.
    ASSERT_EQ(host.Status("00A40000023F00"), 0x9000);
    ASSERT_EQ(host.SelectPki(), 0x9000);
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    // Selecting the file works without a login; reading it does not.
    EXPECT_EQ(host.Status("80B0000003"), 0x6982);

    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    card.Reset();
    ASSERT_EQ(host.SelectPki(), 0x9000);
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    EXPECT_EQ(host.Status("80B0000003"), 0x6982);
    ASSERT_EQ(host.VerifyUser(kUserPin), 0x9000);
    ASSERT_EQ(host.Status("00A4000002A003"), 0x9000);
    EXPECT_EQ(ToHex(host.Data("80B0000003")), "C0FFEE");
}

TEST_F(Pins, DeviceAuthenticationKeyChangesInTheMfWithTheOldKey) {
    const Bytes oldKey(settings::kDeviceAuthKey, settings::kDeviceAuthKey + 16);
    const Bytes newKey = FromHex("0F0E0D0C0B0A09080706050403020100");
    Bytes block = newKey;
    // The old key goes in front: 16 bytes of it, then 16 of the new one.
    block.insert(block.begin(), oldKey.begin(), oldKey.end());
    EXPECT_EQ(host.Status(host.PinCommand("00240009", block)), 0x6A88); // not in the application
    ASSERT_EQ(host.Status("00A40000023F00"), 0x9000);
    EXPECT_EQ(host.Counter(0x09), 0xAA);
    EXPECT_EQ(host.Status(host.PinCommand("00240009", block)), 0x9000);
    // The block still opens with the old key, which no longer matches, so one of the ten tries
    // (AA) is gone and nine are left.
    EXPECT_EQ(host.Status(host.PinCommand("00240009", block)), 0x63C9);
}

} // namespace
} // namespace useal::test
