// The login and PIN calls on tokens whose card holds something else than what the module writes: user PIN limits
// narrower than the module's, or no private object file. The card is changed through the driver, and the token is
// taken out and in again so that the slot reads it anew.
#include "foundation/bytes.h"
#include "p11/environment.h"
#include "p11/login_functions.h"
#include "p11/slot_functions.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"
#include "support/card_commands.h"
#include "token/token_base.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace useal::test {
namespace {

namespace sim = simulator;

constexpr uint16_t kCardPrivateFile = 0xA003;
constexpr uint8_t kElementaryFile = 2;
// The card's token-information file, and where its record keeps the longest PIN that the token takes.
constexpr uint16_t kCardInfoFile = 0xA001;
constexpr uint32_t kMaxPinLenOffset = 78;
constexpr uint32_t kTokenMaxPin = 12;

CK_UTF8CHAR_PTR Bytes(std::string_view pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
}

class LoginOnChangedCard : public ReadySlotTest {
protected:
    // Changes the card, takes the token out and in again and opens a read-write session on it.
    void ChangeCard(const std::function<void(CTokenBase&)>& change) {
        {
            ASSERT_EQ(m_slot->Lock(), CKR_OK);
            const LockSlotHolder unlock(m_slot);
            change(*m_slot->GetToken());
        }
        sim::Pull(0);
        CK_SLOT_ID removed = 0;
        ASSERT_EQ(m_env->m_slotMgr.WaitForSlotEvent(0, &removed), CKR_OK);
        sim::Plug(0);
        m_slot = PresentSlot(*m_env);
        ASSERT_NE(m_slot, nullptr);
        ASSERT_EQ(m_env->m_sessionMgr.OpenSession(m_slot->GetSlotID(), CKF_SERIAL_SESSION | CKF_RW_SESSION, &m_session),
                  CKR_OK);
    }

    CK_RV Login(CK_USER_TYPE type, std::string_view pin) {
        return _C_Login(m_session, type, Bytes(pin), static_cast<CK_ULONG>(pin.size()));
    }
    CK_ULONG State() {
        CK_SESSION_INFO info{};
        EXPECT_EQ(_C_GetSessionInfo(m_session, &info), CKR_OK);
        return info.state;
    }

    uint32_t m_session = 0;
};

TEST_F(LoginOnChangedCard, NoCallSetsAPinLongerThanTheTokenTakes) {
    ChangeCard([](CTokenBase& token) {
        const auto bytes = LittleEndian(kTokenMaxPin);
        ASSERT_EQ(token.cmdSelectFile(kCardInfoFile), CKR_OK);
        ASSERT_EQ(token.cmdWriteBinary(kCardInfoFile, kMaxPinLenOffset, bytes.data(), 4), CKR_OK);
    });
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_slot->GetStore()->GetTokenInfo(&info), CKR_OK);
    ASSERT_EQ(uint32_t{info.ulMaxPinLen}, kTokenMaxPin);
    constexpr std::string_view kSoPin = settings::kDefaultSoPin;
    constexpr std::string_view kUserPin = settings::kDefaultUserPin;
    constexpr std::string_view kTooLong = "1234567890123"; // within the module's limits, not the token's
    constexpr std::string_view kLongest = "123456789012";
    ASSERT_EQ(Login(CKU_SO, kSoPin), CKR_OK);
    sim::ClearCommandLog(0);
    EXPECT_EQ(_C_InitPIN(m_session, Bytes(kTooLong), kTooLong.size()), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(_C_SetPIN(m_session, Bytes(kSoPin), kSoPin.size(), Bytes(kTooLong), kTooLong.size()), CKR_PIN_LEN_RANGE)
        << "the SO's";
    EXPECT_EQ(PinCommands(), 0u) << "a PIN reached the token";
    ASSERT_EQ(_C_Logout(m_session), CKR_OK);

    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    sim::ClearCommandLog(0);
    EXPECT_EQ(_C_SetPIN(m_session, Bytes(kUserPin), kUserPin.size(), Bytes(kTooLong), kTooLong.size()),
              CKR_PIN_LEN_RANGE)
        << "the user's";
    EXPECT_EQ(PinCommands(), 0u) << "a PIN reached the token";
    ASSERT_EQ(_C_SetPIN(m_session, Bytes(kUserPin), kUserPin.size(), Bytes(kLongest), kLongest.size()), CKR_OK);
    ASSERT_EQ(_C_Logout(m_session), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, kLongest), CKR_OK) << "the longest PIN that the token takes";
}

// The right PIN, whose verification the card takes, while the private objects cannot be read: the call fails, and
// leaves nobody logged in that the caller would have to log out.
TEST_F(LoginOnChangedCard, ALoginThatFailsAfterTheVerificationLeavesNobodyLoggedIn) {
    ChangeCard([](CTokenBase& token) { ASSERT_EQ(token.cmdDeleteFile(kElementaryFile, kCardPrivateFile), CKR_OK); });
    const CK_RV answer = Login(CKU_USER, settings::kDefaultUserPin);
    EXPECT_NE(answer, CKR_OK);
    EXPECT_NE(answer, CKR_PIN_INCORRECT) << "the PIN was right";
    EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(m_slot->GetLoginState(), static_cast<uint32_t>(LOGIN_GUEST));
}

} // namespace
} // namespace useal::test
