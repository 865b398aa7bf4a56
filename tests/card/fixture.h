// A card as personalisation leaves it, with the PKI application selected, and the host that talks to it.
#pragma once

#include "simulator/card/mq/mq_card.h"
#include "simulator/personalise/host.h"

#include "build_settings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace useal::test {

using simulator::Bytes;
using simulator::ByteView;
using simulator::CommandWithLc;
using simulator::Host;
using simulator::HostEcbEncrypt;
using simulator::HostEncrypt;
using simulator::HostMac;
using simulator::HostSm2Encrypt;
using simulator::PersonalisationOptions;
using simulator::PkiPin;
using simulator::WrapPinBlock;

// The PINs that personalisation gives the card unless told otherwise: the build's defaults.
inline constexpr std::string_view kUserPin = settings::kDefaultUserPin;
inline constexpr std::string_view kSoPin = settings::kDefaultSoPin;
inline const Bytes kSerialNumber{0x20, 0x26, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07};
inline const Bytes kFileManagementKey(settings::kFileManagementKey.begin(), settings::kFileManagementKey.end());
inline const Bytes kSecureMessagingKey(settings::kSecureMessagingKey.begin(), settings::kSecureMessagingKey.end());
inline const Bytes kKeyUpdateKey(settings::kKeyUpdateKey.begin(), settings::kKeyUpdateKey.end());

class PersonalisedCard : public ::testing::Test {
protected:
    explicit PersonalisedCard(PersonalisationOptions options = {}) : m_options(options) {}

    void SetUp() override {
        host.Personalise(m_options);
        ASSERT_EQ(host.SelectPki(), 0x9000);
    }

    simulator::mq::MqCard card{simulator::CardIdentity{kSerialNumber}};
    Host host{card};

private:
    PersonalisationOptions m_options;
};

} // namespace useal::test
