#include "simulator/card/mq/mq_card.h"

#include "simulator/card/mq/dispatch.h"

#include "build_settings.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

std::array<uint8_t, 8> SerialOf(const CardIdentity& identity) {
    std::array<uint8_t, 8> serial{};
    std::copy_n(identity.serialNumber.begin(), std::min(identity.serialNumber.size(), serial.size()), serial.begin());
    return serial;
}

} // namespace

MqCard::MqCard(const CardIdentity& identity, const MqCardModel& model) {
    m_state.serialNumber = SerialOf(identity);
    m_state.memory.deviceId = settings::kDeviceId;
    m_state.memory.cosVersion = model.cosVersion;
    m_state.memory.secureMessagingKey = ToSecret(settings::kSecureMessagingKey);
}

MqCard::MqCard(CardMemory memory, const CardIdentity& identity) {
    m_state.serialNumber = SerialOf(identity);
    m_state.memory = std::move(memory);
    m_state.PowerUp();
}

std::unique_ptr<MqCard> MqCard::Restore(const CardIdentity& identity, ByteView memory) {
    std::optional<CardMemory> loaded = CardMemory::Load(memory);
    if (!loaded)
        return nullptr;
    return std::unique_ptr<MqCard>(new MqCard(std::move(*loaded), identity));
}

// TS, T0 (TA1 and TD1 follow, 15 historical bytes), TA1, TD1 (T=1, TD2 follows), TD2 (TA3 and TB3 follow, T=1),
// TA3 (IFSC 254), TB3; the historical bytes, the version of the operating system in the sixth; TCK.
Bytes MqCard::AnswerToReset() const {
    Bytes atr{0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46, 0x53, 0x05, m_state.memory.cosVersion,
              0x00, 0x05, 0x4D, 0x51, 0x36, 0x32, 0x30, 0x30, 0x00};
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

Bytes MqCard::Process(ByteView command) {
    return Dispatch(m_state, command).ToBytes();
}

void MqCard::Reset() {
    m_state.PowerUp();
}

Bytes MqCard::SaveMemory() const {
    return m_state.memory.Save();
}

std::unique_ptr<Card> MakeMqCard(std::string_view kind, const CardIdentity& identity, ByteView memory) {
    MqCardModel model;
    if (kind == kMqCardLaterKind)
        model.cosVersion = 0x11;
    else if (kind != kMqCardKind)
        return nullptr;
    if (memory.empty())
        return std::make_unique<MqCard>(identity, model);
    return MqCard::Restore(identity, memory);
}

} // namespace useal::simulator::mq
