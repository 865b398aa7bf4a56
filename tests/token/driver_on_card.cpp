#include "driver_on_card.h"

#include "build_settings.h"
#include "openssl_des.h"
#include "support/hex.h"

#include <algorithm>

namespace useal::test {

void DriverOnCard::SetUp() {
    simulator::StartCardService({.tokens = 1, .card = m_setup.card});
    if (m_setup.protocols != 0)
        simulator::OfferProtocols(0, m_setup.protocols);
    m_token = std::make_unique<CToken6kMQ>(&m_owner, simulator::ReaderName(0));
    ASSERT_EQ(m_token->ConnectToken(), CKR_OK);
    ASSERT_EQ(m_token->LockToken(), CKR_OK);
    if (m_setup.personalised) {
        const LowLevelInitParams params = DefaultInitParams(kLabel);
        ASSERT_EQ(m_token->LowLevelPKIInit(&params, nullptr), CKR_OK);
    }
    ForgetSent();
}

void DriverOnCard::TearDown() {
    if (m_token)
        m_token->UnlockToken();
    m_token.reset();
}

std::vector<simulator::Exchange> DriverOnCard::Sent() {
    std::vector<simulator::Exchange> folded;
    for (simulator::Exchange& exchange : simulator::CommandLog(0)) {
        const bool getResponse =
            exchange.command.size() >= 2 && exchange.command[0] == 0x00 && exchange.command[1] == 0xC0;
        if (getResponse && !folded.empty()) {
            Bytes& answer = folded.back().answer;
            answer.resize(answer.size() - 2); // the 61 xx that asked for it
            Append(answer, exchange.answer);
        } else {
            folded.push_back(std::move(exchange));
        }
    }
    ForgetSent();
    return folded;
}

void DriverOnCard::ForgetSent() {
    simulator::ClearCommandLog(0);
}

Bytes WithMac(ByteView key, ByteView challenge, ByteView header, ByteView data) {
    Bytes command = Join(header, std::array<uint8_t, 1>{static_cast<uint8_t>(data.size() + 4)}, data);
    Append(command, OpenSslMac(key, challenge, command));
    return command;
}

Bytes ChallengeOf(const simulator::Exchange& exchange) {
    EXPECT_EQ(ToHex(exchange.command), "0084000008");
    EXPECT_EQ(exchange.answer.size(), 10u);
    return Bytes(exchange.answer.begin(), exchange.answer.begin() + std::min<size_t>(8, exchange.answer.size()));
}

size_t FindCommand(const std::vector<simulator::Exchange>& log, ByteView prefix, size_t from) {
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), log[i].command.begin()))
            return i;
    return log.size();
}

LowLevelInitParams DefaultInitParams(const char* label) {
    LowLevelInitParams params{};
    params.versionMajor = 1;
    params.versionMinor = 2;
    params.label = label;
    params.soPin = settings::kDefaultSoPin;
    params.userPin = settings::kDefaultUserPin;
    params.soPinRetries = 10;
    params.userPinRetries = 10;
    return params;
}

} // namespace useal::test
