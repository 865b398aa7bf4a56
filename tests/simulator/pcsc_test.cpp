// The simulated smart-card service, through the platform's PC/SC functions as the module calls them.
#include "simulator/card/test_card.h"
#include "simulator/control/control.h"
#include "simulator/personalise/host.h"
#include "support/hex.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winscard.h>

#include <future>

namespace useal::test {
namespace {

namespace sim = simulator;
using sim::TestCard;

constexpr DWORD kEitherProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr wchar_t kPlugAndPlay[] = L"\\\\?PNP?\\NOTIFICATION";

Bytes Store(uint8_t memory, std::string_view text) {
    Bytes command = {TestCard::kClass, TestCard::kStore, memory, 0, static_cast<uint8_t>(text.size())};
    command.insert(command.end(), text.begin(), text.end());
    return command;
}

Bytes Recall(uint8_t memory) {
    return {TestCard::kClass, TestCard::kRecall, memory, 0, 0};
}

Bytes LongAnswer(uint16_t size) {
    return {TestCard::kClass, TestCard::kLongAnswer, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

// The bytes from `from` to `to` of any long answer.
Bytes LongAnswerData(size_t to, size_t from = 0) {
    Bytes data;
    for (size_t i = from; i < to; ++i)
        data.push_back(TestCard::LongAnswerByte(i));
    return data;
}

Bytes WithStatus(Bytes data, std::string_view status = "9000") {
    return Join(data, FromHex(status));
}

Bytes GetResponse(uint8_t size) {
    return {0x00, 0xC0, 0x00, 0x00, size};
}

const Bytes kSerialNumberCommand = {TestCard::kClass, TestCard::kSerialNumber, 0, 0, 8};

class Context {
public:
    Context() { EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_value), SCARD_S_SUCCESS); }
    ~Context() { SCardReleaseContext(m_value); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    operator SCARDCONTEXT() const { return m_value; }

private:
    SCARDCONTEXT m_value = 0;
};

class Connection {
public:
    Connection(SCARDCONTEXT context, unsigned token, DWORD protocols = kEitherProtocol,
               DWORD share = SCARD_SHARE_SHARED) {
        m_result = SCardConnectW(context, sim::ReaderName(token).c_str(), share, protocols, &m_handle, &m_protocol);
    }
    ~Connection() {
        if (m_result == SCARD_S_SUCCESS)
            SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    LONG Result() const { return m_result; }
    SCARDHANDLE Handle() const { return m_handle; }
    DWORD Protocol() const { return m_protocol; }

    LONG Transmit(const Bytes& command, Bytes& answer, DWORD capacity = 4096) const {
        answer.assign(capacity, 0);
        DWORD length = capacity;
        const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        const LONG result = SCardTransmit(m_handle, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                          answer.data(), &length);
        answer.resize(result == SCARD_S_SUCCESS ? length : 0);
        return result;
    }
    Bytes Transmit(const Bytes& command) const {
        Bytes answer;
        EXPECT_EQ(Transmit(command, answer), SCARD_S_SUCCESS) << ToHex(command);
        return answer;
    }
    LONG TransmitResult(const Bytes& command) const {
        Bytes answer;
        return Transmit(command, answer);
    }
    LONG Reconnect(DWORD initialisation) {
        return SCardReconnect(m_handle, SCARD_SHARE_SHARED, kEitherProtocol, initialisation, &m_protocol);
    }
    LONG Status() const {
        DWORD state = 0, protocol = 0, atrLength = 36, nameLength = 0;
        BYTE atr[36];
        return SCardStatusW(m_handle, nullptr, &nameLength, &state, &protocol, atr, &atrLength);
    }

private:
    LONG m_result;
    SCARDHANDLE m_handle = 0;
    DWORD m_protocol = 0;
};

std::vector<std::wstring> ListReaders(SCARDCONTEXT context) {
    wchar_t* names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG result = SCardListReadersW(context, nullptr, reinterpret_cast<wchar_t*>(&names), &length);
    if (result == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    EXPECT_EQ(result, SCARD_S_SUCCESS);
    std::vector<std::wstring> readers;
    for (const wchar_t* name = names; result == SCARD_S_SUCCESS && *name != L'\0'; name += readers.back().size() + 1)
        readers.emplace_back(name);
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);
    return readers;
}

// The reader states that a caller keeps: what the last answer said, without its change flag.
void TakeIn(std::span<SCARD_READERSTATEW> states) {
    for (SCARD_READERSTATEW& state : states)
        state.dwCurrentState = state.dwEventState & ~DWORD{SCARD_STATE_CHANGED};
}

SCARD_READERSTATEW Watch(const wchar_t* reader, DWORD current = SCARD_STATE_UNAWARE) {
    SCARD_READERSTATEW state{};
    state.szReader = reader;
    state.dwCurrentState = current;
    return state;
}

constexpr DWORD Count(DWORD changes) {
    return changes << 16;
}

class Simulator : public testing::Test {
protected:
    void SetUp() override { sim::StartCardService({.tokens = 2, .card = std::string(TestCard::kKind)}); }
};

using Readers = Simulator;
using Connections = Simulator;
using Transmission = Simulator;
using Transactions = Simulator;
using Recovery = Simulator;
using Faults = Simulator;

TEST_F(Readers, EachPluggedTokenIsAReaderWithItsOwnSerialNumber) {
    const Context context;
    EXPECT_EQ(ListReaders(context), (std::vector{sim::ReaderName(0), sim::ReaderName(1)}));
    const auto tokens = sim::Tokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0].serialNumber, tokens[1].serialNumber);
    for (unsigned token = 0; token < 2; ++token)
        EXPECT_EQ(Connection(context, token).Transmit(kSerialNumberCommand), WithStatus(tokens[token].serialNumber));

    sim::Pull(0);
    EXPECT_EQ(ListReaders(context), std::vector{sim::ReaderName(1)});
    wchar_t shortBuffer[4];
    DWORD length = std::size(shortBuffer);
    EXPECT_EQ(SCardListReadersW(context, nullptr, shortBuffer, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, sim::ReaderName(1).size() + 2);

    sim::Pull(1);
    EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(Readers, StatusChangesCountPlugsAndPullsAndShowInUse) {
    const Context context;
    const std::wstring reader = sim::ReaderName(0);
    SCARD_READERSTATEW states[2] = {Watch(kPlugAndPlay), Watch(reader.c_str())};

    // A caller that knows nothing yet is answered at once.
    ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, SCARD_STATE_CHANGED | Count(2)); // two readers arrived
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | Count(1));
    EXPECT_EQ(Bytes(states[1].rgbAtr, states[1].rgbAtr + states[1].cbAtr), TestCard::Atr());
    TakeIn(states);
    EXPECT_EQ(SCardGetStatusChangeW(context, 0, states, 2), SCARD_E_TIMEOUT);

    // A waiting call wakes when the token leaves.
    auto waited = std::async(std::launch::async, [&] { return SCardGetStatusChangeW(context, INFINITE, states, 2); });
    sim::WaitForBlockedCalls(1);
    sim::Pull(0);
    ASSERT_EQ(waited.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, SCARD_STATE_CHANGED | Count(3));
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_UNAVAILABLE | Count(2));
    TakeIn(states);

    sim::Plug(0);
    ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, SCARD_STATE_CHANGED | Count(4));
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | Count(3));
    TakeIn(states);

    // Another client's connection shows, and so does the card leaving a reader that stays.
    const Context other;
    const Connection connection(other, 0);
    ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, Count(4));
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | Count(3));
    TakeIn(states);
    sim::RemoveCard(0);
    ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, Count(4));
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | Count(4));
}

TEST_F(Readers, WaitsEndWhenCancelledOrLimitedAndUnknownReadersSaySo) {
    const Context context;
    const std::wstring reader = sim::ReaderName(1);
    SCARD_READERSTATEW states[2] = {Watch(reader.c_str()), Watch(L"No such reader")};
    ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE);
    TakeIn(states);

    auto waited = std::async(std::launch::async, [&] { return SCardGetStatusChangeW(context, INFINITE, states, 2); });
    sim::WaitForBlockedCalls(1);
    EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);
    EXPECT_EQ(waited.get(), SCARD_E_CANCELLED);

    sim::SetStatusChangeLimit(1);
    EXPECT_EQ(SCardGetStatusChangeW(context, INFINITE, states, 2), SCARD_E_TIMEOUT);
}

TEST_F(Connections, TheCardSpeaksTheProtocolThatTheFirstHandleChose) {
    const Context context;
    struct Case {
        DWORD offered;
        DWORD asked;
        DWORD chosen;
    };
    for (const Case& c : {Case{kEitherProtocol, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0},
                          Case{kEitherProtocol, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1},
                          Case{kEitherProtocol, kEitherProtocol, SCARD_PROTOCOL_T0},
                          Case{SCARD_PROTOCOL_T1, kEitherProtocol, SCARD_PROTOCOL_T1}}) {
        sim::OfferProtocols(0, c.offered);
        const Connection connection(context, 0, c.asked);
        ASSERT_EQ(connection.Result(), SCARD_S_SUCCESS);
        EXPECT_EQ(connection.Protocol(), c.chosen);

        wchar_t* names = nullptr;
        DWORD nameLength = SCARD_AUTOALLOCATE, state = 0, protocol = 0;
        BYTE atr[36];
        DWORD atrLength = sizeof atr;
        ASSERT_EQ(SCardStatusW(connection.Handle(), reinterpret_cast<wchar_t*>(&names), &nameLength, &state, &protocol,
                               atr, &atrLength),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(std::wstring(names, nameLength), sim::ReaderName(0) + std::wstring(2, L'\0'));
        EXPECT_EQ(state, DWORD{SCARD_SPECIFIC});
        EXPECT_EQ(protocol, c.chosen);
        EXPECT_EQ(Bytes(atr, atr + atrLength), TestCard::Atr());
        SCardFreeMemory(context, names);
    }
    sim::OfferProtocols(0, SCARD_PROTOCOL_T1);
    EXPECT_EQ(Connection(context, 0, SCARD_PROTOCOL_T0).Result(), SCARD_E_PROTO_MISMATCH);
    sim::OfferProtocols(0, kEitherProtocol);
    const Connection first(context, 0, SCARD_PROTOCOL_T1);
    EXPECT_EQ(Connection(context, 0, SCARD_PROTOCOL_T0).Result(), SCARD_E_PROTO_MISMATCH);
}

TEST_F(Connections, ReadersWithoutACardAndConflictingSharesAreRefused) {
    const Context context;
    const Connection exclusive(context, 0, kEitherProtocol, SCARD_SHARE_EXCLUSIVE);
    ASSERT_EQ(exclusive.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(Connection(context, 0).Result(), SCARD_E_SHARING_VIOLATION);
    const Connection shared(context, 1);
    EXPECT_EQ(Connection(context, 1, kEitherProtocol, SCARD_SHARE_EXCLUSIVE).Result(), SCARD_E_SHARING_VIOLATION);

    sim::RemoveCard(1);
    EXPECT_EQ(Connection(context, 1).Result(), SCARD_E_NO_SMARTCARD);
    sim::Pull(1);
    EXPECT_EQ(Connection(context, 1).Result(), SCARD_E_READER_UNAVAILABLE);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnectW(context, L"No such reader", SCARD_SHARE_SHARED, kEitherProtocol, &handle, &protocol),
              SCARD_E_UNKNOWN_READER);
}

TEST_F(Transmission, LongAnswersComeThroughGetResponseUnderT0AndWholeUnderT1) {
    const Context context;
    {
        const Connection t0(context, 0, SCARD_PROTOCOL_T0);
        EXPECT_EQ(t0.Transmit(LongAnswer(300)), FromHex("6100"));
        EXPECT_EQ(t0.Transmit(GetResponse(0)), WithStatus(LongAnswerData(256), "612C"));
        EXPECT_EQ(t0.Transmit(GetResponse(0x2C)), WithStatus(LongAnswerData(300, 256)));
        // A command that carries data cannot have its answer at once; one that asks for enough can.
        EXPECT_EQ(t0.Transmit(Join(LongAnswer(16), FromHex("01AA00"))), FromHex("6110"));
        EXPECT_EQ(t0.Transmit(GetResponse(0x10)), WithStatus(LongAnswerData(16)));
        EXPECT_EQ(t0.Transmit(Join(LongAnswer(16), FromHex("10"))), WithStatus(LongAnswerData(16)));
        // Asking for less than there is leaves the rest for the next GET RESPONSE.
        EXPECT_EQ(t0.Transmit(LongAnswer(0x100)), FromHex("6100"));
        EXPECT_EQ(t0.Transmit(GetResponse(0x80)), WithStatus(LongAnswerData(128), "6180"));
    }
    const Connection t1(context, 0, SCARD_PROTOCOL_T1);
    EXPECT_EQ(t1.Transmit(LongAnswer(300)), WithStatus(LongAnswerData(300)));
    Bytes answer;
    EXPECT_EQ(t1.Transmit(LongAnswer(300), answer, 301), SCARD_E_INSUFFICIENT_BUFFER);
}

PEER_ROLE(HoldsTheCard) {
    const Context context;
    const Connection card(context, 0);
    EXPECT_EQ(SCardBeginTransaction(card.Handle()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardBeginTransaction(card.Handle()), SCARD_S_SUCCESS);
    parent.Send("held");
    while (parent.Receive() == "end") {
        EXPECT_EQ(SCardEndTransaction(card.Handle(), SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        parent.Send("ended");
    }
}

TEST_F(Transactions, NestedTransactionHoldsOffOtherProcessesUntilItsOutermostEnd) {
    Peer peer("HoldsTheCard");
    ASSERT_EQ(peer.Receive(), "held");
    EXPECT_EQ(sim::Transaction(0).holderProcess, peer.ProcessId());
    EXPECT_EQ(sim::Transaction(0).depth, 2u);

    const Context context;
    const Connection mine(context, 0);
    auto begun = std::async(std::launch::async, [&] { return SCardBeginTransaction(mine.Handle()); });
    sim::WaitForBlockedCalls(1);
    peer.Send("end");
    ASSERT_EQ(peer.Receive(), "ended");
    EXPECT_EQ(sim::Transaction(0).depth, 1u);
    EXPECT_EQ(sim::Transaction(0).waiting, 1u);
    peer.Send("end");
    ASSERT_EQ(peer.Receive(), "ended");
    EXPECT_EQ(begun.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(sim::Transaction(0).holderProcess, GetCurrentProcessId());

    EXPECT_EQ(SCardEndTransaction(mine.Handle(), SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(mine.Handle(), SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
}

TEST_F(Transactions, AKilledHolderReleasesTheCard) {
    Peer peer("HoldsTheCard");
    ASSERT_EQ(peer.Receive(), "held");
    const Context context;
    const Connection mine(context, 0);
    auto sent = std::async(std::launch::async, [&] { return mine.Transmit(kSerialNumberCommand); });
    sim::WaitForBlockedCalls(1);
    peer.Kill();
    EXPECT_EQ(sent.get(), WithStatus(sim::SerialNumber(0)));
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
}

TEST_F(Recovery, AResetIsReportedToEveryOtherHandleUntilItReconnects) {
    const Context context;
    Connection resetting(context, 0), other(context, 0);
    EXPECT_EQ(resetting.Transmit(Store(TestCard::kVolatile, "ram")), FromHex("9000"));
    EXPECT_EQ(resetting.Transmit(Store(TestCard::kPersistent, "kept")), FromHex("9000"));
    ASSERT_EQ(resetting.Reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(resetting.Transmit(Recall(TestCard::kVolatile)), FromHex("9000"));
    EXPECT_EQ(resetting.Transmit(Recall(TestCard::kPersistent)), WithStatus(Bytes{'k', 'e', 'p', 't'}));

    EXPECT_EQ(other.TransmitResult(kSerialNumberCommand), SCARD_W_RESET_CARD);
    EXPECT_EQ(SCardBeginTransaction(other.Handle()), SCARD_W_RESET_CARD);
    EXPECT_EQ(other.Status(), SCARD_W_RESET_CARD);
    ASSERT_EQ(other.Reconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(other.TransmitResult(kSerialNumberCommand), SCARD_S_SUCCESS);

    // A reset from outside reaches every handle.
    sim::ResetToken(0);
    EXPECT_EQ(resetting.TransmitResult(kSerialNumberCommand), SCARD_W_RESET_CARD);
    EXPECT_EQ(other.TransmitResult(kSerialNumberCommand), SCARD_W_RESET_CARD);
}

TEST_F(Recovery, APulledTokenKeepsItsCardButNotItsHandles) {
    const Context context;
    Connection before(context, 0);
    EXPECT_EQ(before.Transmit(Store(TestCard::kPersistent, "kept")), FromHex("9000"));
    EXPECT_EQ(before.Transmit(Store(TestCard::kVolatile, "ram")), FromHex("9000"));

    sim::Pull(0);
    EXPECT_EQ(before.TransmitResult(kSerialNumberCommand), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardBeginTransaction(before.Handle()), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(before.Status(), SCARD_W_REMOVED_CARD);
    sim::Plug(0);
    EXPECT_EQ(before.TransmitResult(kSerialNumberCommand), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(before.Reconnect(SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);

    const Connection after(context, 0);
    EXPECT_EQ(after.Transmit(Recall(TestCard::kPersistent)), WithStatus(Bytes{'k', 'e', 'p', 't'}));
    EXPECT_EQ(after.Transmit(Recall(TestCard::kVolatile)), FromHex("9000"));
}

TEST_F(Recovery, ATokenPulledAfterTheNthCommandAnswersThatOne) {
    const Context context;
    const Connection connection(context, 0);
    sim::PullAfter(0, 2);
    EXPECT_EQ(connection.TransmitResult(kSerialNumberCommand), SCARD_S_SUCCESS);
    EXPECT_EQ(connection.TransmitResult(kSerialNumberCommand), SCARD_S_SUCCESS);
    EXPECT_EQ(connection.TransmitResult(kSerialNumberCommand), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(ListReaders(context), std::vector{sim::ReaderName(1)});
}

TEST_F(Recovery, AStoppedServiceEndsItsContextsAndComesBackWithTheCards) {
    const HANDLE started = SCardAccessStartedEvent();
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_OBJECT_0);
    const Context context;
    const Connection connection(context, 0);
    EXPECT_EQ(connection.Transmit(Store(TestCard::kPersistent, "kept")), FromHex("9000"));
    SCARD_READERSTATEW state = Watch(kPlugAndPlay, Count(2));
    auto waited = std::async(std::launch::async, [&] { return SCardGetStatusChangeW(context, INFINITE, &state, 1); });
    sim::WaitForBlockedCalls(1);

    sim::StopCardService();
    EXPECT_EQ(waited.get(), SCARD_E_SERVICE_STOPPED);
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_TIMEOUT);
    EXPECT_EQ(connection.TransmitResult(kSerialNumberCommand), SCARD_E_SERVICE_STOPPED);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_SERVICE_STOPPED);
    SCARDCONTEXT refused = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &refused), SCARD_E_NO_SERVICE);

    sim::ResumeCardService();
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_OBJECT_0);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_SERVICE_STOPPED);
    const Context fresh;
    EXPECT_EQ(SCardIsValidContext(fresh), SCARD_S_SUCCESS);
    EXPECT_EQ(Connection(fresh, 0).Transmit(Recall(TestCard::kPersistent)), WithStatus(Bytes{'k', 'e', 'p', 't'}));
    SCardReleaseStartedEvent();
}

// A program that starts the service itself, as the module does when it loads, may start it between a test's stop
// and its resume: the resume then waits for that service, which took up the same cards.
TEST_F(Recovery, AResumeTakesUpAServiceThatAnotherProgramStartedAfterTheStop) {
    {
        const Context context;
        EXPECT_EQ(Connection(context, 0).Transmit(Store(TestCard::kPersistent, "kept")), FromHex("9000"));
    }
    sim::StopCardService();
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    const SC_HANDLE service = OpenServiceW(manager, sim::kServiceName, SERVICE_START);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    EXPECT_NO_THROW(sim::ResumeCardService());
    const Context fresh;
    EXPECT_EQ(Connection(fresh, 0).Transmit(Recall(TestCard::kPersistent)), WithStatus(Bytes{'k', 'e', 'p', 't'}));
}

TEST_F(Faults, AGarbledOrCutAnswerReachesTheClientOnce) {
    const Context context;
    const Connection connection(context, 1);
    const Bytes answer = WithStatus(sim::SerialNumber(1));
    sim::GarbleNextAnswer(1);
    Bytes garbled = answer;
    garbled[0] ^= 0xFF;
    EXPECT_EQ(connection.Transmit(kSerialNumberCommand), garbled);
    EXPECT_EQ(connection.Transmit(kSerialNumberCommand), answer);
    sim::CutNextAnswer(1, 1);
    EXPECT_EQ(connection.Transmit(kSerialNumberCommand), Bytes{answer[0]});
    sim::CutNextAnswer(1, 0);
    EXPECT_EQ(connection.Transmit(kSerialNumberCommand), Bytes{});
    EXPECT_EQ(connection.Transmit(kSerialNumberCommand), answer);
}

TEST_F(Faults, TheCommandLogHoldsEveryExchangeOfItsReaderAsTheClientSawIt) {
    const Context context;
    const Connection t0(context, 0, SCARD_PROTOCOL_T0), other(context, 1);
    sim::ClearCommandLog(0);
    sim::ClearCommandLog(1);
    t0.Transmit(LongAnswer(300));
    t0.Transmit(GetResponse(0));
    other.Transmit(kSerialNumberCommand);
    sim::GarbleNextAnswer(0);
    t0.Transmit(GetResponse(0x2C));

    const auto log = sim::CommandLog(0);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].command, LongAnswer(300));
    EXPECT_EQ(log[0].answer, FromHex("6100"));
    EXPECT_EQ(log[1].command, GetResponse(0));
    EXPECT_EQ(log[1].answer, WithStatus(LongAnswerData(256), "612C"));
    EXPECT_EQ(log[2].command, GetResponse(0x2C));
    EXPECT_EQ(log[2].answer.front(), LongAnswerData(300)[256] ^ 0xFF);
    ASSERT_EQ(sim::CommandLog(1).size(), 1u);
    EXPECT_EQ(sim::CommandLog(1)[0].answer, WithStatus(sim::SerialNumber(1)));
}

// Bytes as they go down the pipe: a 32-bit length, then the message.
Bytes Frame(const Bytes& message) {
    return Join(LittleEndian(static_cast<uint32_t>(message.size())), message);
}

TEST_F(Faults, TheServiceOutlivesClientsThatSpeakNonsense) {
    const Bytes establish = Frame(FromHex("01000000 01000000 00000000 01000000"));
    for (const Bytes& nonsense : {
             Join(FromHex("FFFFFFFF"), Pattern(64)),                // longer than any request
             Frame(Pattern(64)),                                    // no request at all
             Frame(FromHex("0B000000 01000000 01EA0000 01000000")), // a command before the context
             Join(establish, Frame(FromHex("0B000000 02000000 01EA0000 01000000 FFFF0000 9000"))), // a lying length
         }) {
        const HANDLE pipe =
            CreateFileW(sim::kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(pipe, nonsense.data(), static_cast<DWORD>(nonsense.size()), &done, nullptr));
        // The service answers what made sense and then hangs up.
        uint8_t answer[64];
        while (ReadFile(pipe, answer, sizeof answer, &done, nullptr)) {
        }
        CloseHandle(pipe);
    }
    const Context context;
    EXPECT_EQ(Connection(context, 0).Transmit(kSerialNumberCommand), WithStatus(sim::SerialNumber(0)));
}

// The card of a connection under T=1, which needs no GET RESPONSE, as the module's side speaks to it.
sim::Host HostOn(const Connection& connection) {
    return sim::Host(
        [&connection](ByteView command) { return connection.Transmit(Bytes(command.begin(), command.end())); });
}

TEST(NewTokens, ArePersonalisedWithTheDefaultPinsWhenAsked) {
    sim::StartCardService({.tokens = 2, .card = {}, .personalised = true});
    const Context context;
    for (unsigned token = 0; token < 2; ++token) {
        const Connection connection(context, token, SCARD_PROTOCOL_T1);
        ASSERT_EQ(connection.Result(), SCARD_S_SUCCESS);
        sim::Host host = HostOn(connection);
        ASSERT_EQ(host.SelectPki(), 0x9000) << "token " << token;
        EXPECT_EQ(host.VerifySo(settings::kDefaultSoPin), 0x9000);
        EXPECT_EQ(host.VerifyUser("not the PIN"), 0x63C9) << "ten tries";
        EXPECT_EQ(host.VerifyUser(settings::kDefaultUserPin), 0x9000);
    }
    // Personalisation came before the card was in its reader: the log holds only what this client sent.
    const auto log = sim::CommandLog(1);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(ToHex(log.front().command).starts_with("00A40400")) << ToHex(log.front().command);
}

TEST(NewTokens, AreFactoryBlankUnlessAsked) {
    sim::StartCardService({.tokens = 1, .card = {}});
    const Context context;
    const Connection connection(context, 0, SCARD_PROTOCOL_T1);
    ASSERT_EQ(connection.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(HostOn(connection).SelectPki(), 0x6A82);
}

} // namespace
} // namespace useal::test
