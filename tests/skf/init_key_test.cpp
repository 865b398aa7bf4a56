// InitKey: an installer personalises the only token present, with the build's default PINs or its own, and sees
// TRUE or FALSE. The results are checked through the PKCS#11 interface and the extension list.
#include "simulator/control/control.h"
#include "skf_fixture.h"

#include <build_settings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace useal::test {
namespace {

// The login is tried in a session opened for this call alone, and the result is the first that
// isn't CKR_OK, or else C_Login's own. The session is read-write because PKCS#11 refuses a CKU_SO
// login while a read-only session is open.
CK_RV Login(CK_SLOT_ID slot, CK_USER_TYPE user, const std::string& pin) {
    const CK_FUNCTION_LIST& p11 = *Skf().p11;
    CK_SESSION_HANDLE session = 0;
    CK_RV result = p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (result != CKR_OK)
        return result;
    std::string copy = pin;
    result =
        p11.C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), static_cast<CK_ULONG>(copy.size()));
    p11.C_CloseSession(session);
    return result;
}

AUX_PIN_INFO PinInfo(CK_SLOT_ID slot) {
    AUX_PIN_INFO pins{};
    EXPECT_EQ(Skf().aux->E_GetPinInfo(slot, &pins), CKR_OK);
    return pins;
}

TEST(InitKey, PersonalisesABlankTokenWithTheDefaults) {
    simulator::StartCardService({.tokens = 1});
    ASSERT_EQ(Skf().InitKey(nullptr, 0, nullptr, 0), TRUE);

    // The initialisation closed every session; a new connection has a device session again, which a PKCS#11 token
    // initialisation finds.
    ASSERT_NE(ConnectFirstDevice(), nullptr);
    const CK_SLOT_ID slot = TokenSlot();
    // PKCS#11 takes a label of exactly 32 bytes, padded with blanks and without a terminator, so
    // the whole array is filled.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    // The right PIN and a well-formed label leave the open session as the reason for the refusal.
    std::string soPin = settings::kDefaultSoPin;
    EXPECT_EQ(Skf().p11->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(soPin.data()),
                                     static_cast<CK_ULONG>(soPin.size()), label),
              CKR_SESSION_EXISTS);

    const AUX_PIN_INFO pins = PinInfo(slot);
    // InitKey was given 0 for both retry counts, and 0 became 10 tries.
    EXPECT_EQ(pins.bSOPinMaxRetries, 10);
    EXPECT_EQ(pins.bUserPinMaxRetries, 10);
    EXPECT_EQ(Login(slot, CKU_USER, settings::kDefaultUserPin), CKR_OK);
    EXPECT_EQ(PinInfo(slot).bUserPinCurCounter, 10) << "the default user PIN is the token's";
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Skf().p11->C_GetTokenInfo(slot, &info), CKR_OK);
    // The label in CK_TOKEN_INFO is blank-padded with no terminator, so only its first 11
    // characters, the length of the expected text, are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 11), "uSeal Token");
    Skf().p11->C_Finalize(nullptr);
}

TEST(InitKey, TakesTheCallersPinsAndRetryCounts) {
    simulator::StartCardService({.tokens = 1});
    Text shortPin("12345");
    EXPECT_EQ(Skf().InitKey(shortPin, 3, nullptr, 5), FALSE) << "a user PIN shorter than 6 is refused";
    Text userPin("24681357"), soPin("1357924680");
    ASSERT_EQ(Skf().InitKey(userPin, 3, soPin, 5), TRUE);

    const CK_SLOT_ID slot = TokenSlot();
    // 3 and 5 differ, so counts swapped between the two PINs would show: InitKey takes the user's
    // count second and the SO's last.
    const AUX_PIN_INFO pins = PinInfo(slot);
    EXPECT_EQ(pins.bSOPinMaxRetries, 5);
    EXPECT_EQ(pins.bUserPinMaxRetries, 3);
    EXPECT_EQ(Login(slot, CKU_SO, soPin.value), CKR_OK);
    Skf().p11->C_Finalize(nullptr);
}

TEST(InitKey, LeavesTwoTokensUntouched) {
    simulator::StartCardService({.tokens = 2});
    ASSERT_EQ(DeviceNames().size(), 2u);
    // Whatever was logged up to the device listing is dropped, so that an entry found below can
    // only come from InitKey.
    simulator::ClearCommandLog(0);
    simulator::ClearCommandLog(1);
    EXPECT_EQ(Skf().InitKey(nullptr, 0, nullptr, 0), FALSE);
    EXPECT_TRUE(simulator::CommandLog(0).empty());
    EXPECT_TRUE(simulator::CommandLog(1).empty());
}

} // namespace
} // namespace useal::test
