// A token's life as its owners see it, through the function list and the extension list alone: delivered blank,
// brought up, named by its security officer, given its user's PIN, signing with a key that it generated, erased.
#include "host_program.h"
#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace useal::test {
namespace {

std::string Label(const CK_TOKEN_INFO& info) {
    return std::string(info.label, info.label + sizeof info.label);
}

const uint8_t* PinBytes(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

CK_ULONG Length(const char* text) {
    return static_cast<CK_ULONG>(std::strlen(text));
}

// The private keys that the logged-in user finds on the token.
CK_ULONG PrivateKeyCount(CK_SESSION_HANDLE session) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &privateKey, sizeof privateKey}};
    EXPECT_EQ(p11.C_FindObjectsInit(session, byClass, 1), CKR_OK);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(p11.C_FindObjects(session, found, std::size(found), &count), CKR_OK);
    EXPECT_EQ(p11.C_FindObjectsFinal(session), CKR_OK);
    return count;
}

TEST(TokenLife, FromFactoryBlankToASignatureAndBackToBlank) {
    simulator::StartCardService();
    const CK_FUNCTION_LIST& p11 = FunctionList();
    const AUX_FUNCTION_LIST& manage = Extensions();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = FirstTokenSlot();
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11.C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_RECOGNIZED) << "as the factory delivers it";

    LOWLEVEL_INIT_PARAM record = DefaultInitRecord("Factory");
    ASSERT_EQ(manage.E_LowLevelPKIInitToken(slot, &record), CKR_OK);
    constexpr char kLabel[] = "Signing token                   ";
    static_assert(sizeof kLabel == 33);
    ASSERT_EQ(p11.C_InitToken(slot, Utf8(settings::kDefaultSoPin), Length(settings::kDefaultSoPin), Utf8(kLabel)),
              CKR_OK);
    ASSERT_EQ(p11.C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(Label(info), kLabel);

    constexpr char kUserPin[] = "314159";
    const std::string data = "transfer 100 to account 42";
    const ByteView message(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    {
        OpenSession session(slot);
        ASSERT_EQ(session.Opened(), CKR_OK);
        ASSERT_EQ(Login(session, CKU_SO, settings::kDefaultSoPin), CKR_OK);
        ASSERT_EQ(p11.C_InitPIN(session, Utf8(kUserPin), Length(kUserPin)), CKR_OK);
        ASSERT_EQ(p11.C_Logout(session), CKR_OK);
        EXPECT_EQ(Login(session, CKU_USER, settings::kInitialUserPin), CKR_PIN_INCORRECT) << "the PIN was replaced";
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);

        RsaPair pair;
        ASSERT_EQ(GenerateRsaPair(session, 2048, pair), CKR_OK);
        Bytes signature;
        ASSERT_EQ(Sign(session, CKM_SHA256_RSA_PKCS, pair.privateKey, message, signature), CKR_OK);
        RsaNumbers numbers;
        ASSERT_EQ(ReadPublicNumbers(session, pair.publicKey, numbers), CKR_OK);
        EXPECT_EQ(numbers.modulus.size(), 256u);
        EXPECT_TRUE(OpenSslVerifiesSha256(numbers, message, signature));
        EXPECT_EQ(PrivateKeyCount(session), 1u);
        ASSERT_EQ(p11.C_Logout(session), CKR_OK);
    }

    EXPECT_EQ(manage.E_BlankToken(slot, PinBytes("87654321"), 8), CKR_PIN_INCORRECT)
        << "only the security officer erases";
    EXPECT_EQ(p11.C_GetTokenInfo(slot, &info), CKR_OK) << "and a refused erasure leaves the token as it was";
    ASSERT_EQ(manage.E_BlankToken(slot, PinBytes(settings::kDefaultSoPin), Length(settings::kDefaultSoPin)), CKR_OK);
    // The store went with the PKI application: the slot shows a token that waits for its low-level initialisation,
    // not the label and objects of before.
    EXPECT_EQ(p11.C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_RECOGNIZED);
    {
        OpenSession session(slot);
        EXPECT_EQ(session.Opened(), CKR_TOKEN_NOT_RECOGNIZED);
    }

    // Brought up once more, it holds nothing of its earlier life.
    ASSERT_EQ(manage.E_LowLevelPKIInitToken(slot, &record), CKR_OK);
    OpenSession session(slot);
    ASSERT_EQ(session.Opened(), CKR_OK);
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(session, CKU_USER, settings::kDefaultUserPin), CKR_OK);
    EXPECT_EQ(PrivateKeyCount(session), 0u);
}

} // namespace
} // namespace useal::test
