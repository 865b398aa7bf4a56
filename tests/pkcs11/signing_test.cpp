// Signing as host programs do it: many threads of one program on one token at once, and what a signature costs the
// card once the key is in use.
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"
#include "support/hex.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

constexpr uint8_t kGetResponse = 0xC0;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A ready token with the user logged in and an RSA pair on it; the library is initialised.
class SigningToken : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        ASSERT_EQ(FunctionList().C_Initialize(nullptr), CKR_OK);
        m_slot = FirstTokenSlot();
        m_session = std::make_unique<OpenSession>(m_slot);
        ASSERT_EQ(m_session->Opened(), CKR_OK);
        ASSERT_EQ(Login(*m_session, CKU_USER, settings::kDefaultUserPin), CKR_OK);
        ASSERT_EQ(GenerateRsaPair(*m_session, 1024, m_pair), CKR_OK);
        ASSERT_EQ(ReadPublicNumbers(*m_session, m_pair.publicKey, m_numbers), CKR_OK);
    }

    CK_SLOT_ID m_slot = 0;
    std::unique_ptr<OpenSession> m_session;
    RsaPair m_pair;
    RsaNumbers m_numbers;
};

TEST_F(SigningToken, ManyThreadsEachWithItsOwnSessionSignAndVerifyAtOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 3;
    const CK_FUNCTION_LIST& p11 = FunctionList();
    struct Outcome {
        CK_RV opened = CKR_GENERAL_ERROR;
        std::vector<std::string> faults;
    };
    std::vector<Outcome> outcomes(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Outcome& outcome = outcomes[t];
            OpenSession session(m_slot);
            outcome.opened = session.Opened();
            start.arrive_and_wait();
            for (int round = 0; round < kRounds && outcome.opened == CKR_OK; ++round) {
                const std::string name = "thread " + std::to_string(t) + " round " + std::to_string(round);
                const Bytes data = Text("pay " + name);
                Bytes signature;
                if (const CK_RV rv = Sign(session, CKM_SHA256_RSA_PKCS, m_pair.privateKey, data, signature);
                    rv != CKR_OK) {
                    outcome.faults.push_back(name + ": C_Sign " + std::to_string(rv));
                    continue;
                }
                if (!OpenSslVerifiesSha256(m_numbers, data, signature))
                    outcome.faults.push_back(name + ": OpenSSL rejects the signature");
                CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
                CK_RV verified = p11.C_VerifyInit(session, &mechanism, m_pair.publicKey);
                if (verified == CKR_OK)
                    verified =
                        p11.C_Verify(session, const_cast<CK_BYTE_PTR>(data.data()), static_cast<CK_ULONG>(data.size()),
                                     signature.data(), static_cast<CK_ULONG>(signature.size()));
                if (verified != CKR_OK)
                    outcome.faults.push_back(name + ": C_Verify " + std::to_string(verified));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(outcomes[t].opened, CKR_OK) << "thread " << t;
        for (const std::string& fault : outcomes[t].faults)
            ADD_FAILURE() << fault;
    }
}

TEST_F(SigningToken, ASteadySignatureCostsTwoCardCommands) {
    const Bytes data = Text("the same key, the same session");
    Bytes signature;
    ASSERT_EQ(Sign(*m_session, CKM_SHA256_RSA_PKCS, m_pair.privateKey, data, signature), CKR_OK);
    simulator::ClearCommandLog(0);
    ASSERT_EQ(Sign(*m_session, CKM_SHA256_RSA_PKCS, m_pair.privateKey, data, signature), CKR_OK);
    // T=0 brings a long answer back with GET RESPONSE, which belongs to the command whose answer it carries.
    size_t commands = 0;
    for (const simulator::Exchange& exchange : simulator::CommandLog(0)) {
        const bool getResponse = exchange.command.size() >= 2 && exchange.command[1] == kGetResponse;
        commands += getResponse ? 0 : 1;
        if (!getResponse)
            std::printf("%s -> %s\n", ToHex(exchange.command).c_str(), ToHex(exchange.answer).c_str());
    }
    EXPECT_EQ(commands, 2u) << "the key's security environment, then the private-key operation";
    EXPECT_TRUE(OpenSslVerifiesSha256(m_numbers, data, signature));
}

} // namespace
} // namespace useal::test
