// The context-specific login of C_Login on a ready simulated token, through the inner functions of the calls: what
// it asks of the card for a public and for a private key, and that its mark serves one operation with one key.
#include "p11/environment.h"
#include "p11/login_functions.h"
#include "p11/session_functions.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>

namespace useal::test {
namespace {

namespace sim = simulator;

// The C interface takes a pointer to non-const characters. A null pin stays null.
CK_UTF8CHAR_PTR Pin(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

// A null pin goes in with length 0, as strlen must not be given null.
CK_RV LoginForContext(uint32_t session, const char* pin) {
    return _C_Login(session, CKU_CONTEXT_SPECIFIC, Pin(pin), pin ? static_cast<CK_ULONG>(std::strlen(pin)) : 0);
}

// Starts each test logged out, with the handles of an RSA pair whose private key still needs the
// user's login to sign.
class ContextLogin : public UserSessionTest {
protected:
    void SetUp() override {
        UserSessionTest::SetUp();
        // A failed ASSERT in the base leaves only the base's own SetUp, so without this check the
        // code below would go on with a slot that may not be there.
        if (HasFatalFailure())
            return;
        // A session pair: the private key stays in the slot's objects after the logout.
        const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // 1024 bits make a signature of 128 bytes, the size of the buffer in Sign().
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_BBOOL onToken = CK_FALSE;
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &onToken, 1}};
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 1, privateTemplate, 1, &m_public, &m_private,
                                          &Session()),
                  CKR_OK);
        ASSERT_TRUE(m_slot->GetObject(m_private)->IsPrivate());
        ASSERT_FALSE(m_slot->GetObject(m_public)->IsPrivate());
        ASSERT_EQ(m_slot->Logoff(), CKR_OK);
    }

    // Succeeds while logged out as well: the missing login shows only in Sign().
    CK_RV SignInit() {
        CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
        return _C_SignInit(m_session, &sha1, m_private);
    }
    CK_RV Sign() {
        uint8_t data[] = {'a', 'b', 'c'};
        uint8_t signature[128];
        CK_ULONG length = sizeof signature;
        return _C_Sign(m_session, data, sizeof data, signature, &length);
    }

    uint32_t m_public = 0;
    uint32_t m_private = 0;
};

TEST_F(ContextLogin, NeedsOneOfTheOperationsThatUseAKey) {
    EXPECT_EQ(LoginForContext(m_session, settings::kDefaultUserPin), CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_VerifyInit(m_session, &sha1, m_public), CKR_OK);
    EXPECT_EQ(LoginForContext(m_session, settings::kDefaultUserPin), CKR_OPERATION_NOT_INITIALIZED) << "verification";
    // An encryption beside it, as the admission of operations allows.
    Session().m_opFlags |= OP_ENCRYPT;
    Session().m_cipherKey = m_public;
    EXPECT_EQ(LoginForContext(m_session, settings::kDefaultUserPin), CKR_OPERATION_NOT_INITIALIZED) << "two at once";
}

TEST_F(ContextLogin, OnAPublicKeyAsksNothingOfTheCardAndLetsNoPrivateKeyThrough) {
    CP11Session& session = Session();
    // Set by hand in place of an initialising call, which makes the encryption the session's only
    // operation.
    session.m_opFlags = OP_ENCRYPT;
    session.m_cipherKey = m_public;
    // Drops what the set-up sent, so the log shows the login alone. Even a null PIN is accepted,
    // because for a public key it is not checked.
    sim::ClearCommandLog(0);
    EXPECT_EQ(LoginForContext(m_session, nullptr), CKR_OK);
    EXPECT_TRUE(sim::CommandLog(0).empty());
    EXPECT_EQ(m_slot->GetLoginState(), static_cast<uint32_t>(LOGIN_GUEST));

    ASSERT_EQ(SignInit(), CKR_OK);
    EXPECT_EQ(Sign(), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ContextLogin, OnAPrivateKeyChecksTheUserPinForThatSignatureAlone) {
    ASSERT_EQ(SignInit(), CKR_OK);
    EXPECT_EQ(LoginForContext(m_session, "000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(LoginForContext(m_session, nullptr), CKR_PIN_INCORRECT) << "no PIN";
    // The refused Sign leaves the operation open: the login and the signature below go on without
    // another SignInit.
    EXPECT_EQ(Sign(), CKR_USER_NOT_LOGGED_IN);

    EXPECT_EQ(LoginForContext(m_session, settings::kDefaultUserPin), CKR_OK);
    // The PIN was right, but the slot as a whole stays logged out; only the pending signature is
    // let through.
    EXPECT_EQ(m_slot->GetLoginState(), static_cast<uint32_t>(LOGIN_GUEST));
    EXPECT_EQ(Sign(), CKR_OK);
    // The signature used up the login, so a new operation with the same key is refused until the
    // PIN is given again.
    ASSERT_EQ(SignInit(), CKR_OK);
    EXPECT_EQ(Sign(), CKR_USER_NOT_LOGGED_IN) << "the next signature";
}

} // namespace
} // namespace useal::test
