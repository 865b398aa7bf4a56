// The PINs of an SKF application and the device authentication on the simulated token: verification with its
// counters, change, unblock, logout, and the host's answer to the card's challenge.
#include "skf_fixture.h"

#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace useal::test {
namespace {

constexpr ULONG kAdmin = 0;
constexpr ULONG kUser = 1;
constexpr ULONG kReadyTries = 10; // what the ready token gives both PINs
// Eight digits pass the length check, which refuses 5 and 17 characters, so this PIN is refused
// for its value and costs a try.
constexpr char kWrongPin[] = "99999999";
constexpr char kNewUserPin[] = "24681357";

// 99 is no value that the tests expect, so a field that SKF_GetPINInfo leaves unwritten fails the
// comparison.
struct PinState {
    ULONG maxTries = 99;
    ULONG triesLeft = 99;
    BOOL isDefault = 99;
};

class Pins : public ApplicationTest {
protected:
    ULONG Verify(ULONG type, const std::string& pin, ULONG* tries) {
        // The temporary Text lives until the whole return expression is evaluated, so its buffer
        // outlasts the call.
        return Skf().SKF_VerifyPIN(m_application, type, Text(pin), tries);
    }

    PinState State(ULONG type) {
        PinState state;
        EXPECT_EQ(Skf().SKF_GetPINInfo(m_application, type, &state.maxTries, &state.triesLeft, &state.isDefault),
                  SAR_OK);
        return state;
    }
};

TEST_F(Pins, VerificationRefusesBadArgumentsBeforeTheCard) {
    // Earlier traffic is dropped here, so the empty log below speaks for the six refused calls
    // alone. tries starts at 77 to show that none of them writes it.
    simulator::ClearCommandLog(0);
    ULONG tries = 77;
    EXPECT_EQ(Verify(2, settings::kDefaultUserPin, &tries), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Verify(kUser, "12345", &tries), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(Verify(kUser, std::string(17, '1'), &tries), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(Skf().SKF_VerifyPIN(m_application, kUser, nullptr, &tries), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Verify(kUser, settings::kDefaultUserPin, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_VerifyPIN(nullptr, kUser, Text(settings::kDefaultUserPin), &tries), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(tries, 77u);
    EXPECT_TRUE(simulator::CommandLog(0).empty());
    EXPECT_EQ(Verify(kUser, settings::kDefaultUserPin, &tries), SAR_OK);
    EXPECT_FALSE(simulator::CommandLog(0).empty()) << "the log is the token's";
}

TEST_F(Pins, WrongUserPinsCountDownToTheLock) {
    ULONG tries = 0;
    ASSERT_EQ(Verify(kUser, settings::kDefaultUserPin, &tries), SAR_OK);
    EXPECT_EQ(tries, kReadyTries);

    // left is compared before it is decremented, so the body sees 9 first and 0 last: ten wrong
    // PINs, each expecting the number of tries that remain after it. The final decrement wraps the
    // unsigned value, which nothing reads any more.
    for (ULONG left = kReadyTries; left-- > 0;) {
        ASSERT_EQ(Verify(kUser, kWrongPin, &tries), SAR_PIN_INCORRECT);
        EXPECT_EQ(tries, left);
    }
    EXPECT_EQ(State(kUser).triesLeft, 0u);
    // Once the card reports the PIN blocked, even the right one is refused.
    tries = 99;
    EXPECT_EQ(Verify(kUser, settings::kDefaultUserPin, &tries), SAR_PIN_LOCKED);
    EXPECT_EQ(tries, 0u);

    // The administrator sets a new user PIN; a wrong administrator PIN costs one of its own tries.
    EXPECT_EQ(Skf().SKF_UnblockPIN(m_application, Text(kWrongPin), Text(kNewUserPin), &tries), SAR_PIN_INCORRECT);
    // After a refused unblock the count is the administrator PIN's, 10 - 1 = 9, while the user PIN
    // still stands at 0.
    EXPECT_EQ(tries, kReadyTries - 1);
    ASSERT_EQ(Skf().SKF_UnblockPIN(m_application, Text(settings::kDefaultSoPin), Text(kNewUserPin), &tries), SAR_OK);
    EXPECT_EQ(tries, kReadyTries);
    EXPECT_EQ(State(kUser).triesLeft, kReadyTries);
    EXPECT_EQ(Verify(kUser, kNewUserPin, &tries), SAR_OK);
    EXPECT_EQ(tries, kReadyTries);
}

TEST_F(Pins, AChangedUserPinIsNoLongerTheDefault) {
    const PinState admin = State(kAdmin);
    EXPECT_EQ(admin.maxTries, kReadyTries);
    EXPECT_EQ(State(kUser).isDefault, TRUE);
    EXPECT_EQ(State(7).maxTries, kReadyTries) << "every type but 0 is the user's";

    ULONG tries = 0;
    EXPECT_EQ(Skf().SKF_ChangePIN(m_application, kUser, Text(kWrongPin), Text(kNewUserPin), &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, kReadyTries - 1);
    EXPECT_EQ(Skf().SKF_ChangePIN(m_application, kUser, Text("12345"), Text(kNewUserPin), &tries), SAR_PIN_LEN_RANGE);
    ASSERT_EQ(Skf().SKF_ChangePIN(m_application, kUser, Text(settings::kDefaultUserPin), Text(kNewUserPin), &tries),
              SAR_OK);
    // The right old PIN gives back the try that the wrong one cost: 9 becomes 10 again.
    EXPECT_EQ(tries, kReadyTries);

    const PinState user = State(kUser);
    EXPECT_EQ(user.isDefault, FALSE);
    EXPECT_EQ(user.triesLeft, kReadyTries);
    EXPECT_EQ(State(kAdmin).isDefault, admin.isDefault) << "the administrator's PIN is another PIN";

    EXPECT_EQ(Verify(kUser, settings::kDefaultUserPin, &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(kUser, kNewUserPin, &tries), SAR_OK);
}

TEST_F(Pins, DeviceAuthenticationAnswersTheCardsChallenge) {
    std::array<uint8_t, 32> data{};
    EXPECT_EQ(Skf().SKF_DevAuth(m_device, data.data(), 24), SAR_INDATALENERR);
    EXPECT_EQ(Skf().SKF_DevAuth(m_device, data.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_DevAuth(nullptr, data.data(), 16), SAR_INVALIDPARAMERR);
    // No challenge was asked for: the card refuses any answer.
    EXPECT_EQ(Skf().SKF_DevAuth(m_device, data.data(), 16), SAR_INDATAERR);
    // A key change takes the old and the new key together, 32 bytes, so the 16 bytes of a single
    // key are refused.
    EXPECT_EQ(Skf().SKF_ChangeDevAuthKey(m_device, data.data(), 16), SAR_INVALIDPARAMERR);
}

// The card's challenge, asked for through the PKCS#11 random generator, which hands the card's bytes out.
class CardChallenge {
public:
    // GoogleTest's ASSERT macros return from the function and can't stand in a constructor, hence
    // EXPECT.
    CardChallenge() {
        EXPECT_EQ(Skf().p11->C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &m_session), CKR_OK);
    }
    // C_Finalize closes all PKCS#11 sessions of the process, m_session included. An object
    // declared in a test body is destroyed before the fixture's TearDown runs.
    ~CardChallenge() { Skf().p11->C_Finalize(nullptr); }

    std::array<uint8_t, 8> Next() {
        std::array<uint8_t, 8> challenge{};
        EXPECT_EQ(Skf().p11->C_GenerateRandom(m_session, challenge.data(), challenge.size()), CKR_OK);
        return challenge;
    }

private:
    CK_SESSION_HANDLE m_session = 0;
};

// The 32-byte form: the challenge, zero-padded to a block, then the device key.
std::array<uint8_t, 32> KeyedAnswer(const std::array<uint8_t, 8>& challenge, const char* key) {
    // Bytes 0 to 7 hold the challenge, 8 to 15 stay zero and 16 to 31 hold the key. key must have
    // at least 16 readable characters; its terminator isn't copied.
    std::array<uint8_t, 32> data{};
    std::copy(challenge.begin(), challenge.end(), data.begin());
    std::memcpy(data.data() + 16, key, 16);
    return data;
}

TEST_F(Pins, TheDeviceKeyAnswersTheChallengeAndCanBeReplaced) {
    // 16 characters and the terminator make 17. The check also fails if the key becomes a pointer,
    // so the 16-byte copies below stay inside it.
    static_assert(sizeof settings::kDeviceAuthKey == 17);
    constexpr char kNewKey[] = "8765432187654321";
    CardChallenge challenge;
    auto data = KeyedAnswer(challenge.Next(), settings::kDeviceAuthKey);
    ASSERT_EQ(Skf().SKF_DevAuth(m_device, data.data(), 32), SAR_OK);

    std::array<uint8_t, 32> keys{};
    std::memcpy(keys.data(), settings::kDeviceAuthKey, 16);
    std::memcpy(keys.data() + 16, kNewKey, 16);
    ASSERT_EQ(Skf().SKF_ChangeDevAuthKey(m_device, keys.data(), 32), SAR_OK);

    // Each answer uses a new challenge, so the old key's refusal is down to the key, and the new
    // key's success shows that it took the old one's place.
    data = KeyedAnswer(challenge.Next(), settings::kDeviceAuthKey);
    EXPECT_EQ(Skf().SKF_DevAuth(m_device, data.data(), 32), SAR_INDATAERR);
    data = KeyedAnswer(challenge.Next(), kNewKey);
    EXPECT_EQ(Skf().SKF_DevAuth(m_device, data.data(), 32), SAR_OK);
}

TEST_F(Pins, AChallengeThatTheCardDidNotEncipherIsNotSent) {
    // The challenge is fetched before the log is cleared and the card's removal is armed, because
    // C_GenerateRandom talks to the card itself and would use up the one exchange that is left.
    CardChallenge challenge;
    const auto data = KeyedAnswer(challenge.Next(), settings::kDeviceAuthKey);
    simulator::ClearCommandLog(0);
    // The card answers which algorithm it uses and is gone before it enciphers.
    simulator::PullAfter(0, 1);
    EXPECT_EQ(Skf().SKF_DevAuth(m_device, const_cast<uint8_t*>(data.data()), 32), SAR_FAIL);
    // command[1] is the instruction byte of the command; the size test guards the index against a
    // shorter one.
    for (const auto& exchange : simulator::CommandLog(0))
        EXPECT_FALSE(exchange.command.size() > 1 && exchange.command[1] == 0x82) << "an answer went to the card";
}

} // namespace
} // namespace useal::test
