// The PIN state that the driver keeps from the card's answers, on a card whose answer to PIN commands the test
// chooses: the PKCS#11 PIN bits, the kept PIN and its verification after a reset, and the retry counters.
#include "foundation/trace_file.h"
#include "support/hex.h"
#include "transport_fixture.h"

#include <build_settings.h>

#include <gtest/gtest.h>

namespace useal::test {
namespace {

namespace sim = simulator;
using sim::TransportCard;

constexpr char kPin[] = "123456";
const uint8_t* kPinBytes = reinterpret_cast<const uint8_t*>(kPin);

class PinState : public OnTransportCard {
protected:
    // From now on the card answers every PIN command with this status word.
    void CardAnswers(uint16_t status) {
        ASSERT_EQ(Send(Join(FromHex("8030000002"), BigEndian(status))), CKR_OK);
        sim::ClearCommandLog(0);
    }

    CK_RV VerifyUser() { return token.VerifyPIN(true, CKU_USER, kPinBytes, 6); }

    // The PIN commands that reached the card since the log was last cleared, by their first four bytes and Lc.
    static std::vector<std::string> PinCommands() {
        std::vector<std::string> commands;
        for (const Bytes& command : TakeCommands()) {
            const uint8_t ins = command[1];
            if (command[0] == 0x00 && (ins == 0x20 || ins == 0x24 || ins == 0x2C))
                commands.push_back(ToHex(ByteView(command).first(5)));
        }
        return commands;
    }

    PinValue Kept() {
        PinValue kept;
        token.GetVerifiedPin(kept);
        return kept;
    }
};

TEST_F(PinState, WrongTriesCountDownToLockedAndTheRightPinClearsThem) {
    constexpr CK_FLAGS kUserBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    const struct {
        uint16_t answer;
        CK_RV result;
        CK_FLAGS bits;
    } steps[] = {
        {0x63C2, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {0x63C1, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {0x6A88, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY}, // not a try: nothing changes
        {0x63C0, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
        {0x6983, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {0x9000, CKR_OK, 0},
    };
    for (const auto& step : steps) {
        CardAnswers(step.answer);
        EXPECT_EQ(VerifyUser(), step.result) << std::hex << step.answer;
        EXPECT_EQ(token.GetTokenFlags() & kUserBits, step.bits) << std::hex << step.answer;
    }
    EXPECT_EQ(token.GetTokenFlags(), 0u) << "the SO bits are not touched";

    // The SO PIN has bits of its own.
    CardAnswers(0x6983);
    EXPECT_EQ(token.VerifyPIN(true, CKU_SO, kPinBytes, 6), CKR_PIN_LOCKED);
    EXPECT_EQ(token.GetTokenFlags(), static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED));
}

TEST_F(PinState, EachPinCommandWrapsItsBlockUnderTheCardsKeyWithAFreshChallenge) {
    ASSERT_EQ(VerifyUser(), CKR_OK);
    ASSERT_EQ(token.VerifyPIN(true, CKU_SO, kPinBytes, 6), CKR_OK);
    ASSERT_EQ(token.ChangePIN(CKU_USER, kPinBytes, 6, kPinBytes, 6), CKR_OK);
    ASSERT_EQ(token.ChangePIN(CKU_SO, kPinBytes, 6, kPinBytes, 6), CKR_OK);
    ASSERT_EQ(token.ReloadUserPin(token.GetPKIPin(kPinBytes, 6), kPinBytes, 6), CKR_OK);
    const Bytes key = Pattern(16, 1);
    ASSERT_EQ(token.ChangeDevAuth(key.data(), 16, key.data(), 16), CKR_OK);

    // 64 + block + 32 bytes: 112 for one PIN value, 128 for two.
    const auto log = sim::CommandLog(0);
    std::vector<std::string> sequence;
    for (const sim::Exchange& exchange : log)
        sequence.push_back(ToHex(ByteView(exchange.command).first(std::min<size_t>(5, exchange.command.size()))));
    const std::vector<std::string> one = {"0084000008", "80E6191F40"};
    std::vector<std::string> expected;
    for (const char* command : {"0020000070", "002C010070", "0024000B80", "0024000480", "002C000080", "0024000980"}) {
        expected.insert(expected.end(), one.begin(), one.end());
        expected.push_back(command);
    }
    EXPECT_EQ(sequence, expected);

    // Nothing is sent for what cannot be a PIN.
    sim::ClearCommandLog(0);
    EXPECT_EQ(token.VerifyPIN(false, CKU_USER, kPinBytes, 6), CKR_ARGUMENTS_BAD) << "a PIN value is 16 bytes";
    EXPECT_EQ(token.VerifyPIN(true, CKU_USER, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.ReloadUserPin(ByteView(key).first(15), kPinBytes, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.ChangeDevAuth(key.data(), 16, key.data(), 17), CKR_ARGUMENTS_BAD) << "beyond the 32-byte mask";
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(PinState, TheKeptPinIsVerifiedAgainAfterAResetAndForgottenWhenTheCardRefusesIt) {
    // No PIN verified yet: a reset brings no verification.
    sim::ResetToken(0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(PinCommands(), std::vector<std::string>{});
    ASSERT_EQ(token.UnlockToken(), CKR_OK);

    ASSERT_EQ(VerifyUser(), CKR_OK);
    const SecureBytes pkiPin = token.GetPKIPin(kPinBytes, 6);
    EXPECT_EQ(ToHex(Kept()), ToHex(pkiPin));
    sim::ClearCommandLog(0);
    sim::ResetToken(0);
    ASSERT_TRUE(CreateDirectoryA(settings::kTraceFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << GetLastError();
    const TraceTail trace;
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(PinCommands(), std::vector<std::string>{"0020000070"});
    EXPECT_TRUE(trace.Contains("VerifyPIN") && trace.Contains("cmdVerifyUserPIN")) << "traced as a verification";
    ASSERT_EQ(token.UnlockToken(), CKR_OK);

    // The PIN was changed elsewhere: the card refuses the kept one once, and it is not tried again.
    CardAnswers(0x63C4);
    sim::ResetToken(0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(PinCommands(), std::vector<std::string>{"0020000070"});
    EXPECT_TRUE(IsAllZero(Kept()));
    ASSERT_EQ(token.UnlockToken(), CKR_OK);
    sim::ResetToken(0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(PinCommands(), std::vector<std::string>{});
    ASSERT_EQ(token.UnlockToken(), CKR_OK);
}

TEST_F(PinState, AChangeKeepsTheNewPinAndAFailedVerificationKeepsTheOldOne) {
    constexpr char kNewPin[] = "654321";
    const uint8_t* newPin = reinterpret_cast<const uint8_t*>(kNewPin);
    ASSERT_EQ(VerifyUser(), CKR_OK);
    ASSERT_EQ(token.ChangePIN(CKU_USER, kPinBytes, 6, newPin, 6), CKR_OK);
    EXPECT_EQ(ToHex(Kept()), ToHex(token.GetPKIPin(newPin, 6)));

    CardAnswers(0x63C3);
    EXPECT_EQ(token.VerifyPIN(true, CKU_USER, kPinBytes, 6), CKR_PIN_INCORRECT);
    EXPECT_EQ(ToHex(Kept()), ToHex(token.GetPKIPin(newPin, 6)));
    // A change that the card refuses keeps the PIN as it was.
    EXPECT_EQ(token.ChangePIN(CKU_USER, newPin, 6, kPinBytes, 6), CKR_PIN_INCORRECT);
    EXPECT_EQ(ToHex(Kept()), ToHex(token.GetPKIPin(newPin, 6)));
}

TEST_F(PinState, NeitherAPinNorACommandNorAnAnswerReachesTheTrace) {
    ASSERT_TRUE(CreateDirectoryA(settings::kTraceFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << GetLastError();
    const TraceTail trace;
    ASSERT_EQ(VerifyUser(), CKR_OK);
    CardAnswers(0x63C2);
    ASSERT_EQ(token.ChangePIN(CKU_USER, kPinBytes, 6, kPinBytes, 6), CKR_PIN_INCORRECT);
    Bytes random(8);
    ASSERT_EQ(token.GenerateRandom(random.data(), 8), CKR_OK);
    EXPECT_TRUE(trace.Contains("VerifyPIN")) << "the calls are traced";

    std::vector<Bytes> secrets = {ToBytes(token.GetPKIPin(kPinBytes, 6)), ToBytes(TextBytes(kPin)), random};
    for (const sim::Exchange& exchange : sim::CommandLog(0)) {
        if (exchange.command.size() > 16)
            secrets.push_back(Bytes(exchange.command.begin() + 5, exchange.command.begin() + 16));
        if (exchange.answer.size() > 2)
            secrets.push_back(Bytes(exchange.answer.begin(), exchange.answer.end() - 2));
    }
    for (const std::string& entry : trace.Entries()) {
        for (const Bytes& secret : secrets) {
            EXPECT_EQ(entry.find(BytesText(secret)), std::string::npos) << entry;
            EXPECT_EQ(entry.find(ToHex(secret)), std::string::npos) << entry;
        }
    }
}

} // namespace
} // namespace useal::test
