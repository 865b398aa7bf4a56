// The PIN commands on a personalised simulated card, which unwraps each PIN block and keeps the retry counters.
#include "driver_on_card.h"

#include "support/hex.h"

#include <build_settings.h>

#include <string_view>

namespace useal::test {
namespace {

namespace sim = simulator;

// The bytes belong to the caller's string and need not end in a zero, so Length must go with them
// to the driver.
const uint8_t* Text(std::string_view pin) {
    return reinterpret_cast<const uint8_t*>(pin.data());
}

uint32_t Length(std::string_view pin) {
    return static_cast<uint32_t>(pin.size());
}

class PinsOnCard : public DriverOnCard {
protected:
    PinsOnCard() : DriverOnCard({.personalised = true}) {}

    // The first argument says that the PIN is given as text, to be turned into the 16-byte value
    // that the card knows.
    CK_RV Verify(uint32_t user, std::string_view pin) { return Token().VerifyPIN(true, user, Text(pin), Length(pin)); }

    PinInfo Info() {
        PinInfo info{};
        EXPECT_EQ(Token().GetPinInfo(&info), CKR_OK);
        return info;
    }

    // The VERIFY commands since the last look, with the card's answer.
    std::vector<std::string> Verifications() {
        // The prefix matches the user's VERIFY. The SO PIN is checked with a different command,
        // 002C01, so an SO login does not show up here. The last two bytes of the answer are the
        // status word, such as 9000 or 63C9.
        std::vector<std::string> verifications;
        for (const sim::Exchange& exchange : Sent())
            if (ToHex(exchange.command).starts_with("00200000"))
                verifications.push_back(ToHex(ByteView(exchange.answer).last(2)));
        return verifications;
    }

    // Ends the sequence, resets the card and begins the next one: the VERIFY commands that the lock sent.
    std::vector<std::string> VerificationsOfALockAfterAReset() {
        // The order matters: the sequence ends first so that the reset falls between two
        // sequences, and the log is emptied before the reset so that it holds just what the new
        // lock sends. The token is left locked, ready for further commands.
        EXPECT_EQ(Token().UnlockToken(), CKR_OK);
        ForgetSent();
        sim::ResetToken(0);
        EXPECT_EQ(Token().LockToken(), CKR_OK);
        return Verifications();
    }

    const std::string_view kUserPin = settings::kDefaultUserPin;
    const std::string_view kSoPin = settings::kDefaultSoPin;
};

TEST_F(PinsOnCard, WrongUserPinCountsDownAndLocksUntilTheSoPinUnblocksIt) {
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_OK);
    PinInfo info = Info();
    EXPECT_EQ(ToHex(RecordBytes(info)), ToHex(RecordBytes(PinInfo{10, 10, 10, 10, 0})));

    // The tenth wrong try, with left at 0, still returns CKR_PIN_INCORRECT although it sets the
    // locked flag. CKR_PIN_LOCKED comes from the next attempt. The final-try flag joins the
    // low-count flag at 1, and at 0 the locked flag replaces both.
    for (int left = 9; left >= 0; --left) {
        EXPECT_EQ(Verify(CKU_USER, "000000"), CKR_PIN_INCORRECT) << left;
        const CK_FLAGS expected = left == 0   ? CKF_USER_PIN_LOCKED
                                  : left == 1 ? CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY
                                              : CKF_USER_PIN_COUNT_LOW;
        EXPECT_EQ(Token().GetTokenFlags(), expected) << left;
        EXPECT_EQ(Info().userTriesLeft, left);
    }
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_PIN_LOCKED) << "the right PIN no longer helps";
    EXPECT_EQ(Token().GetTokenFlags(), static_cast<CK_FLAGS>(CKF_USER_PIN_LOCKED));

    // A wrong SO PIN does not unblock it, and counts on the SO's counter.
    const SecureBytes wrongSo = Token().GetPKIPin(Text("99999999"), 8);
    // The SO PIN is passed as its derived value, the new user PIN as text.
    EXPECT_EQ(Token().ReloadUserPin(wrongSo, Text("111111"), 6), CKR_PIN_INCORRECT);
    // Masked, because the user's locked flag is still set beside the SO's flag.
    EXPECT_EQ(Token().GetTokenFlags() & CKF_SO_PIN_COUNT_LOW, static_cast<CK_FLAGS>(CKF_SO_PIN_COUNT_LOW));
    EXPECT_EQ(Info().soTriesLeft, 9);

    const SecureBytes soPin = Token().GetPKIPin(Text(kSoPin), Length(kSoPin));
    EXPECT_EQ(Token().ReloadUserPin(soPin, Text("111111"), 6), CKR_OK);
    EXPECT_EQ(Token().GetTokenFlags(), 0u) << "the card has set the user's tries back: the PIN is no longer locked";
    EXPECT_EQ(Verify(CKU_USER, "111111"), CKR_OK);
    info = Info();
    EXPECT_EQ(info.userTriesLeft, 10);
    EXPECT_EQ(info.soTriesLeft, 10) << "the right SO PIN sets its counter back";
    EXPECT_EQ(info.flags, 0u);
}

TEST_F(PinsOnCard, AChangedPinIsTheOneThatAResetVerifiesAgain) {
    EXPECT_EQ(Token().ChangePIN(CKU_USER, Text(kUserPin), Length(kUserPin), Text("222222"), 6), CKR_OK);
    // This wrong try takes the counter to 9, and the right PIN on the next line sets it back to
    // 10.
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(CKU_USER, "222222"), CKR_OK);
    EXPECT_EQ(Token().ChangePIN(CKU_SO, Text(kSoPin), Length(kSoPin), Text("33333333"), 8), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, "33333333"), CKR_OK);
    ForgetSent();

    ASSERT_EQ(Token().UnlockToken(), CKR_OK);
    sim::ResetToken(0);
    ASSERT_EQ(Token().LockToken(), CKR_OK);
    // The SO login came after the user's, yet the lock still verifies the user PIN. A status of
    // 9000 shows that the new PIN was kept, since the old one would have been refused and would
    // have cost a try.
    EXPECT_EQ(Verifications(), std::vector<std::string>{"9000"});
    EXPECT_EQ(Info().userTriesLeft, 10);
}

TEST_F(PinsOnCard, AKeptPinThatWasChangedElsewhereCostsOneTryAndNoMore) {
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(Token().UnlockToken(), CKR_OK);

    // Another program changes the PIN on its own connection.
    {
        // A second driver object on the same reader stands for the other program. The fixture's
        // token gave up its lock above so that this one can take it, and it does not learn of the
        // new PIN.
        CToken6kMQ other(nullptr, sim::ReaderName(0));
        ASSERT_EQ(other.ConnectToken(), CKR_OK);
        ASSERT_EQ(other.LockToken(), CKR_OK);
        ASSERT_EQ(other.ChangePIN(CKU_USER, Text(kUserPin), Length(kUserPin), Text("444444"), 6), CKR_OK);
        ASSERT_EQ(other.UnlockToken(), CKR_OK);
    }
    ForgetSent();
    for (int reset = 0; reset < 3; ++reset) {
        sim::ResetToken(0);
        ASSERT_EQ(Token().LockToken(), CKR_OK);
        // The first lock tries the kept PIN and gets 63C9, whose last digit is the nine tries
        // left. That refusal drops the PIN, so the two later resets send no VERIFY and the counter
        // stays at 9.
        EXPECT_EQ(Verifications(), reset == 0 ? std::vector<std::string>{"63C9"} : std::vector<std::string>{}) << reset;
        ASSERT_EQ(Token().UnlockToken(), CKR_OK);
    }
    ASSERT_EQ(Token().LockToken(), CKR_OK);
    EXPECT_EQ(Info().userTriesLeft, 9);
    // An all-zero value means that no PIN is kept.
    PinValue kept;
    Token().GetVerifiedPin(kept);
    EXPECT_TRUE(IsAllZero(kept));
}

TEST_F(PinsOnCard, AnUnblockWithANewPinLeavesNoOldPinForAResetToTry) {
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_OK);
    const SecureBytes soPin = Token().GetPKIPin(Text(kSoPin), Length(kSoPin));
    EXPECT_EQ(Token().ReloadUserPin(soPin, Text("555555"), 6), CKR_OK);
    // Had the old PIN been kept, the list would hold a 63C9 and the counter below would read 9.
    EXPECT_EQ(VerificationsOfALockAfterAReset(), std::vector<std::string>{}) << "the PIN of before is wrong now";
    EXPECT_EQ(Info().userTriesLeft, 10);
}

// A reset that a command meets in the middle of a sequence costs the login as one that a lock meets does: the next
// lock restores it.
TEST_F(PinsOnCard, ALoginLostToAResetInTheMiddleOfASequenceIsRestoredByTheNextLock) {
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_OK);
    ForgetSent();
    // The sequence is still open here, so the reset is noticed by the next command and not by a
    // lock.
    sim::ResetToken(0);
    uint8_t random[8];
    EXPECT_EQ(Token().GenerateRandom(random, sizeof random), CKR_DEVICE_ERROR) << "the reset costs the command";
    Token().UnlockToken();
    // Neither the failed command nor the unlock verifies the PIN. That is left to the next lock.
    EXPECT_EQ(Verifications(), std::vector<std::string>{});

    ASSERT_EQ(Token().LockToken(), CKR_OK);
    EXPECT_EQ(Verifications(), std::vector<std::string>{"9000"});
    ASSERT_EQ(Token().UnlockToken(), CKR_OK);
    ASSERT_EQ(Token().LockToken(), CKR_OK);
    EXPECT_EQ(Verifications(), std::vector<std::string>{}) << "once restored, the login is not verified again";
}

TEST_F(PinsOnCard, AfterARestartedServiceTheKeptPinIsVerifiedInTheApplicationThatItBelongsTo) {
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_OK);
    // Moves the selection out of the application, so that the lock cannot rely on what was
    // selected before.
    ASSERT_EQ(Token().cmdSelectFile(FID_MF), CKR_OK);
    ASSERT_EQ(Token().UnlockToken(), CKR_OK);
    sim::StopCardService();
    sim::ResumeCardService();
    ForgetSent();

    ASSERT_EQ(Token().LockToken(), CKR_OK);
    std::vector<std::string> sequence;
    for (const sim::Exchange& exchange : Sent())
        sequence.push_back(ToHex(ByteView(exchange.command).first(4)) + ToHex(ByteView(exchange.answer).last(2)));
    // The application is selected by name first, because the user PIN belongs to it. The challenge
    // and the card's public key follow, as both are needed to wrap the PIN block, and VERIFY comes
    // last.
    EXPECT_EQ(sequence, (std::vector<std::string>{"00A404009000", "008400009000", "80E6191F9000", "002000009000"}));
}

TEST_F(PinsOnCard, ErasingThePersonalisedCardTakesItsSoPinAndAWrongOneErasesNothing) {
    EXPECT_EQ(Token().ResetFileSystem(Text("99999999"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(Token().SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize), CKR_OK) << "the application is still there";
    // The refused erase counts as a wrong SO PIN: one of the ten tries is gone.
    EXPECT_EQ(Info().soTriesLeft, 9);

    EXPECT_EQ(Token().ResetFileSystem(Text(kSoPin), Length(kSoPin)), CKR_OK);
    EXPECT_EQ(Token().SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize), CKR_TOKEN_NOT_RECOGNIZED);
}

TEST_F(PinsOnCard, AnErasedCardKeepsNoPinOfBeforeForAResetToTry) {
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(Token().ResetFileSystem(Text(kSoPin), Length(kSoPin)), CKR_OK);
    LowLevelInitParams params = DefaultInitParams(kLabel);
    // The new card gets a different user PIN, so trying the old one would be refused and lower the
    // counter checked at the end.
    params.userPin = "666666";
    ASSERT_EQ(Token().LowLevelPKIInit(&params, nullptr), CKR_OK);
    EXPECT_EQ(VerificationsOfALockAfterAReset(), std::vector<std::string>{}) << "the erased card's PIN is gone";
    EXPECT_EQ(Info().userTriesLeft, 10);
}

class CardWithoutApplication : public DriverOnCard {};

TEST_F(CardWithoutApplication, HasNoSoPinToAskForAndIsErasedAsItIs) {
    // Creates an MF without an application in it, so there is something to erase but no SO PIN to
    // check. That is why the null PIN is accepted below.
    ASSERT_EQ(Token().guomi_CreateMF(), CKR_OK);
    EXPECT_EQ(Token().ResetFileSystem(nullptr, 0), CKR_OK);
    // Nothing is left to erase: the card refuses, and the erase says so.
    EXPECT_EQ(Token().ResetFileSystem(nullptr, 0), CKR_GENERAL_ERROR);
}

} // namespace
} // namespace useal::test
