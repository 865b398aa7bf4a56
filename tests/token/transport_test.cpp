// The driver's transport on the simulated smart-card service, with a card that knows only what a transport needs:
// the first connection, response chaining, answers that do not fit, random bytes, the card transaction, and the
// recovery of a card that was reset, pulled or lost with its service.
#include "token/token6kmq.h"

#include "support/hex.h"
#include "support/peer.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

namespace sim = simulator;
using sim::TransportCard;

Bytes LongAnswerData(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = TransportCard::LongAnswerByte(i);
    return data;
}

class Transport : public OnTransportCard {
protected:
    // The commands that reached the card since the last look, in hexadecimal.
    static std::vector<std::string> Commands() {
        std::vector<std::string> commands;
        for (const Bytes& command : TakeCommands())
            commands.push_back(ToHex(command));
        return commands;
    }

    // A raw command in plain form: its result, and the answer data in `answer`.
    CK_RV Transmit(std::string_view command, Bytes& answer, uint32_t capacity = 4096) {
        const Bytes bytes = FromHex(command);
        answer.assign(capacity, 0);
        uint32_t length = capacity;
        const CK_RV result = token.TransmitAPDU(bytes.data(), static_cast<uint32_t>(bytes.size()), answer.data(),
                                                &length, SM_MODE_PLAIN, nullptr, 0);
        answer.resize(std::min(length, capacity));
        lastLength = length;
        return result;
    }

    CK_RV Transmit(std::string_view command) {
        Bytes answer;
        return Transmit(command, answer);
    }

    uint32_t lastLength = 0;
};

const std::string kSelectPki = "00A4040010" + ToHex(TransportCard::kApplication);

TEST(FirstConnection, ProbesReadsTheApduSizeAndSelectsTheApplicationOnceInsideItsOwnTransaction) {
    sim::StartCardService({.tokens = 1, .card = std::string(TransportCard::kKind)});
    CToken6kMQ token(nullptr, sim::ReaderName(0));
    ASSERT_EQ(token.ConnectToken(), CKR_OK);
    std::vector<std::string> commands;
    for (const sim::Exchange& exchange : sim::CommandLog(0))
        commands.push_back(ToHex(exchange.command));
    // The probes are refused, so no optional cipher joins the table. Under T=0 the FCI of the SELECT is fetched.
    EXPECT_EQ(commands,
              (std::vector<std::string>{"0040000001", "0042000001", "00CA018400", "00A40000025015", "00C0000006"}));
    EXPECT_FALSE(token.IsMechanismSupported(CKM_SSF33_ECB));
    EXPECT_EQ(token.MaxApduDataSize(), 4096u);
    EXPECT_EQ(token.ActiveProtocol(), static_cast<uint32_t>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u) << "the transaction of the first connection is over";

    sim::ClearCommandLog(0);
    ASSERT_EQ(token.ConnectToken(), CKR_OK);
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(Transport, ChainsGetResponseForEveryPieceThatTheCardAnnounces) {
    // A command with data may not answer at once under T=0: 61 10, then GET RESPONSE with Le 10.
    Bytes answer;
    ASSERT_EQ(Transmit("8018001001AA", answer), CKR_OK);
    EXPECT_EQ(ToHex(answer), ToHex(LongAnswerData(16)));
    EXPECT_EQ(Commands(), (std::vector<std::string>{"8018001001AA", "00C0000010"}));

    // 61 00 asks for 0x80 bytes at a time, each piece after the data before it.
    ASSERT_EQ(Transmit("8018020000", answer), CKR_OK);
    EXPECT_EQ(ToHex(answer), ToHex(LongAnswerData(512)));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 5u);
    for (size_t i = 1; i < commands.size(); ++i)
        EXPECT_EQ(commands[i], "00C0000080");
}

TEST_F(Transport, AnAnswerThatDoesNotFitGivesTheLengthItNeeds) {
    const Bytes command = FromHex("8018001001AA");
    uint32_t length = 0;
    EXPECT_EQ(token._Transmit(command.data(), 6, nullptr, &length), kSwSuccess);
    EXPECT_EQ(length, 16u);
    Bytes small(10, 0xEE);
    length = 10;
    EXPECT_EQ(token._Transmit(command.data(), 6, small.data(), &length), kSwAnswerTooLong);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(small, Bytes(10, 0xEE));
    EXPECT_EQ(token._Transmit(command.data(), 6, small.data(), nullptr), kSwSuccess);

    Bytes answer;
    EXPECT_EQ(Transmit("8018001001AA", answer, 10), CKR_DEVICE_ERROR);
    EXPECT_EQ(lastLength, 16u);
}

TEST_F(Transport, AnAnswerWithoutAStatusWordIsAFailedTransmission) {
    const Bytes command = FromHex("8018001001AA");
    sim::CutNextAnswer(0, 1);
    EXPECT_EQ(token._Transmit(command.data(), 6, nullptr, nullptr), kSwNoAnswer);
    sim::CutNextAnswer(0, 0);
    EXPECT_EQ(Transmit("008400000008"), CKR_DEVICE_ERROR);
    EXPECT_EQ(Transmit("008400000008"), CKR_OK);
}

TEST_F(Transport, RandomBytesTakeOneChallengePerEightBytesAndPartOfTheLast) {
    Bytes random(21, 0xEE);
    ASSERT_EQ(token.GenerateRandom(random.data(), 20), CKR_OK);
    const auto log = sim::CommandLog(0);
    ASSERT_EQ(log.size(), 3u);
    Bytes expected;
    for (const sim::Exchange& exchange : log) {
        EXPECT_EQ(ToHex(exchange.command), "0084000008");
        expected.insert(expected.end(), exchange.answer.begin(), exchange.answer.end() - 2);
    }
    expected.resize(20);
    expected.push_back(0xEE);
    EXPECT_EQ(ToHex(random), ToHex(expected));

    sim::ClearCommandLog(0);
    EXPECT_EQ(token.GenerateRandom(random.data(), 0), CKR_OK);
    EXPECT_TRUE(sim::CommandLog(0).empty());
    // A short challenge would leave bytes that are not random.
    sim::CutNextAnswer(0, 6);
    EXPECT_EQ(token.GenerateRandom(random.data(), 8), CKR_DEVICE_ERROR);
}

TEST_F(Transport, ASecuredCommandWithAKeyItCannotUseEndsAfterTheChallenge) {
    const Bytes command = FromHex("84EE0000023F00");
    const Bytes key24 = Pattern(24, 1);
    uint32_t length = 0;
    EXPECT_EQ(token.TransmitAPDU(command.data(), 7, nullptr, &length, SM_MODE_MAC, key24.data(), 24),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"0084000008"}));
}

TEST_F(Transport, AResetCardIsReconnectedAndTheApplicationSelectedButTheCommandIsNotSentAgain) {
    sim::ResetToken(0);
    EXPECT_EQ(Transmit("008400000008"), CKR_DEVICE_ERROR);
    EXPECT_EQ(Commands(), (std::vector<std::string>{kSelectPki}));
    EXPECT_EQ(Transmit("008400000008"), CKR_OK);
}

TEST_F(Transport, AResetIsTakenNoteOfByEachConnectionOnceWithoutResettingTheCardForTheOthers) {
    CToken6kMQ other{nullptr, sim::ReaderName(0)};
    ASSERT_EQ(other.ConnectToken(), CKR_OK);
    sim::ResetToken(0);
    TakeCommands();
    for (int round = 0; round < 3; ++round)
        for (CToken6kMQ* driver : {&token, &other}) {
            ASSERT_EQ(driver->LockToken(), CKR_OK);
            EXPECT_EQ(driver->UnlockToken(), CKR_OK);
        }
    EXPECT_EQ(Commands(), (std::vector<std::string>{kSelectPki, kSelectPki}));
}

TEST_F(Transport, APulledAndReturnedTokenIsConnectedAgainAndTheCommandSentOnce) {
    sim::Pull(0);
    sim::Plug(0);
    sim::ClearCommandLog(0);
    Bytes answer;
    EXPECT_EQ(Transmit("8018001001AA", answer), CKR_OK);
    EXPECT_EQ(ToHex(answer), ToHex(LongAnswerData(16)));
    EXPECT_EQ(Commands(), (std::vector<std::string>{kSelectPki, "8018001001AA", "00C0000010"}));

    // Pulled for good in the middle of a sequence: the commands fail until the next lock finds the token again.
    sim::PullAfter(0, 1);
    EXPECT_EQ(Transmit("008400000008"), CKR_OK) << "the command before the pull";
    EXPECT_EQ(Transmit("008400000008"), CKR_DEVICE_ERROR);
    EXPECT_EQ(Transmit("008400000008"), CKR_DEVICE_ERROR);
    sim::Plug(0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(Transmit("008400000008"), CKR_OK);
    EXPECT_EQ(token.UnlockToken(), CKR_OK);
}

TEST_F(Transport, ARestartedServiceGivesANewContextAndTheCommandIsSentAgain) {
    sim::StopCardService();
    sim::ResumeCardService();
    sim::ClearCommandLog(0);
    EXPECT_EQ(Transmit("008400000008"), CKR_OK);
    EXPECT_EQ(Commands(), (std::vector<std::string>{kSelectPki, "0084000008"}));

    // A lock after a restart begins its transaction on a new context too.
    sim::StopCardService();
    sim::ResumeCardService();
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, GetCurrentProcessId());
    EXPECT_EQ(token.UnlockToken(), CKR_OK);
}

TEST_F(Transport, TheAtrComesWithItsLengthOrTheLengthItNeeds) {
    const Bytes atr = TransportCard::Atr();
    Bytes out(10);
    uint32_t length = 10;
    EXPECT_EQ(token.GetAtr(out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, atr.size());
    out.resize(32);
    length = 32;
    EXPECT_EQ(token.GetAtr(out.data(), &length), CKR_OK);
    out.resize(length);
    EXPECT_EQ(ToHex(out), ToHex(atr));
}

// A second process that asks for the card's transaction and says when it has it.
PEER_ROLE(WaitsForTheCard) {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardConnectW(context, sim::ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    parent.Send("connected");
    EXPECT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
    parent.Send("began");
    parent.Receive();
    SCardEndTransaction(card, SCARD_LEAVE_CARD);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

TEST_F(Transport, NestedLocksKeepTheTransactionUntilTheOutermostUnlock) {
    ASSERT_EQ(token.LockToken(), CKR_OK);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, GetCurrentProcessId());
    EXPECT_EQ(sim::Transaction(0).depth, 1u);

    Peer peer("WaitsForTheCard");
    ASSERT_EQ(peer.Receive(), "connected");
    sim::WaitForBlockedCalls(1);
    // The inner unlock, and a connection check in between, leave the transaction where it is.
    EXPECT_EQ(token.ConnectToken(), CKR_OK);
    EXPECT_EQ(token.UnlockToken(), CKR_OK);
    EXPECT_EQ(Transmit("008400000008"), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, GetCurrentProcessId());
    EXPECT_EQ(sim::Transaction(0).waiting, 1u);

    EXPECT_EQ(token.UnlockToken(), CKR_OK);
    ASSERT_EQ(peer.Receive(), "began");
    EXPECT_EQ(sim::Transaction(0).holderProcess, peer.ProcessId());
    peer.Send("end");
    EXPECT_EQ(peer.Wait(), 0u);
}

TEST_F(Transport, ALockAfterAResetOrAPullConnectsAgainAndBeginsTheTransaction) {
    sim::ResetToken(0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, GetCurrentProcessId());
    EXPECT_EQ(Commands(), (std::vector<std::string>{kSelectPki})) << "no PIN was verified, so none is sent";
    EXPECT_EQ(token.UnlockToken(), CKR_OK);

    sim::Pull(0);
    EXPECT_EQ(token.LockToken(), CKR_GENERAL_ERROR);
    sim::Plug(0);
    ASSERT_EQ(token.LockToken(), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, GetCurrentProcessId());
    EXPECT_EQ(token.UnlockToken(), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
}

} // namespace
} // namespace useal::test
