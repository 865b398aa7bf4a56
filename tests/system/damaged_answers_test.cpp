// The token's answers spoilt on the way: the first byte turned, or the answer cut short, at the first command of a
// login, a signature and a reading of the store, in an order that the seed chooses. Each call ends with a code, the
// process lives, no PIN try is spent and the token's key signs afterwards.
#include "borders_support.h"

#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace useal::test {
namespace {

CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

class DamagedAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        const CK_FUNCTION_LIST& p11 = P11List();
        ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 1;
        ASSERT_EQ(p11.C_GetSlotList(CK_TRUE, &m_slot, &count), CKR_OK);
        ASSERT_EQ(Open(), CKR_OK);
        ASSERT_EQ(LogIn(), CKR_OK);
        ASSERT_EQ(GenerateSigningPair(p11, m_session, &m_key), CKR_OK);
    }
    void TearDown() override { P11List().C_Finalize(nullptr); }

    CK_RV Open() {
        return P11List().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session);
    }
    CK_RV LogIn() {
        const CK_RV rv = P11List().C_Login(m_session, CKU_USER, Utf8(settings::kDefaultUserPin),
                                           static_cast<CK_ULONG>(std::strlen(settings::kDefaultUserPin)));
        return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
    }
    CK_RV Sign() {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (const CK_RV rv = P11List().C_SignInit(m_session, &mechanism, m_key); rv != CKR_OK)
            return rv;
        CK_BYTE data[] = "signed through a spoilt answer", signature[128];
        CK_ULONG length = sizeof signature;
        return P11List().C_Sign(m_session, data, sizeof data, signature, &length);
    }
    // The store read again: the card reset, a new session, a search of every object.
    CK_RV ReadStore() {
        P11List().C_CloseAllSessions(m_slot);
        simulator::ResetToken(0);
        if (const CK_RV rv = Open(); rv != CKR_OK)
            return rv;
        if (const CK_RV rv = P11List().C_FindObjectsInit(m_session, nullptr, 0); rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        const CK_RV rv = P11List().C_FindObjects(m_session, found, std::size(found), &count);
        P11List().C_FindObjectsFinal(m_session);
        return rv;
    }
    // After the damage: a session, the login and a signature, as if nothing had happened.
    void ExpectWhole() {
        P11List().C_CloseAllSessions(m_slot);
        ASSERT_EQ(Open(), CKR_OK);
        ASSERT_EQ(LogIn(), CKR_OK);
        EXPECT_EQ(Sign(), CKR_OK);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(P11List().C_GetTokenInfo(m_slot, &info), CKR_OK);
        EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u) << "a PIN try was spent";
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE m_key = CK_INVALID_HANDLE;
};

TEST_F(DamagedAnswers, EachSpoiltAnswerEndsInACodeAndLosesNothing) {
    struct Operation {
        const char* name;
        std::function<CK_RV()> run;
    };
    const Operation operations[] = {
        {"a login",
         [&] {
             P11List().C_Logout(m_session);
             return LogIn();
         }},
        {"a signature", [&] { return Sign(); }},
        {"a store read", [&] { return ReadStore(); }},
    };
    struct Damage {
        const char* name;
        std::function<void()> apply;
    };
    const Damage damages[] = {
        {"a turned first byte", [] { simulator::GarbleNextAnswer(0); }},
        {"an empty answer", [] { simulator::CutNextAnswer(0, 0); }},
        {"one byte", [] { simulator::CutNextAnswer(0, 1); }},
        {"the status word alone", [] { simulator::CutNextAnswer(0, 2); }},
        {"three bytes", [] { simulator::CutNextAnswer(0, 3); }},
    };
    std::mt19937 random = SeededRandom();
    const unsigned rounds = BorderRounds(std::size(operations) * std::size(damages));
    unsigned failed = 0;
    for (unsigned round = 0; round < rounds && !HasFatalFailure(); ++round) {
        const Operation& operation =
            operations[round < std::size(operations) * std::size(damages) ? round % std::size(operations)
                                                                          : random() % std::size(operations)];
        const Damage& damage =
            damages[round < std::size(operations) * std::size(damages) ? round / std::size(operations)
                                                                       : random() % std::size(damages)];
        SCOPED_TRACE(std::string(operation.name) + " with " + damage.name);
        damage.apply();
        failed += operation.run() != CKR_OK;
        ExpectWhole();
    }
    std::printf("%u rounds, %u of them refused\n", rounds, failed);
}

} // namespace
} // namespace useal::test
