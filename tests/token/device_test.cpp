// The device facts that the driver reads from a factory-blank simulated 6200MQ card.
#include "token/token6kmq.h"

#include "foundation/byte_reader.h"
#include "simulator/control/control.h"
#include "support/hex.h"
#include "test_owner.h"

#include <build_settings.h>
#include <gtest/gtest.h>

namespace useal::test {
namespace {

namespace sim = simulator;

// The answer data that the card gave to the last command that began with these bytes.
Bytes LastAnswerTo(std::string_view start) {
    Bytes answer;
    for (const sim::Exchange& exchange : sim::CommandLog(0))
        if (ToHex(exchange.command).starts_with(start))
            answer.assign(exchange.answer.begin(), exchange.answer.end() - 2);
    return answer;
}

TEST(DeviceInfo, ComesFromTheCardsGetDataAndInformationCommands) {
    sim::StartCardService({.tokens = 1, .card = {}});
    TestOwner slot;
    CToken6kMQ token(&slot, sim::ReaderName(0));
    ASSERT_EQ(token.ConnectToken(), CKR_OK);

    Bytes serial(8), label(32, 0xEE), space(9), algorithm(1), deviceId(4), version(2);
    EXPECT_EQ(token.GetSerialNumber(serial.data()), CKR_OK);
    EXPECT_EQ(serial, sim::SerialNumber(0));
    EXPECT_EQ(token.GetLabel(label.data()), CKR_OK);
    EXPECT_EQ(label, Bytes(32, 0)) << "no label before personalisation";
    EXPECT_EQ(token.GetSpaceInfo(space.data()), CKR_OK);
    EXPECT_EQ(space[3], 128) << "KiB in all";
    EXPECT_EQ(token.GetDevAuthAlgId(algorithm.data()), CKR_OK);
    EXPECT_EQ(algorithm[0], 0x84);
    EXPECT_EQ(token.GetOEM_ID(deviceId.data()), CKR_OK);
    EXPECT_EQ(ToHex(deviceId), ToHex(settings::kDeviceId));
    EXPECT_EQ(token.GetCosVer(version.data()), CKR_OK);
    EXPECT_EQ(ToHex(version), "0100");
    EXPECT_EQ(token.MaxApduDataSize(), 4096u);
    // The card answers both probes: the eight rows of SSF33 and SCB2 follow the built-in ones.
    std::vector<CK_MECHANISM_TYPE> list(40);
    CK_ULONG count = 40;
    ASSERT_EQ(token.GetMechanismList(list.data(), &count), CKR_OK);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(list[31], CKM_GENERIC_SECRET_KEY_GEN);
    EXPECT_EQ(list[32], CKM_SSF33_KEY_GEN);
    EXPECT_EQ(list[39], CKM_SCB2_CBC_PAD);
    EXPECT_TRUE(token.IsMechanismSupported(CKM_SSF33_ECB));
    EXPECT_TRUE(token.IsMechanismSupported(CKM_SCB2_KEY_GEN));

    HardwareInfo info{};
    info.version = 1;
    info.request = 1;
    ASSERT_EQ(token.cmdGetHardwareInfo(&info), CKR_OK);
    const Bytes hardware = LastAnswerTo("80EA0002");
    ASSERT_EQ(hardware.size(), 5u);
    EXPECT_EQ(info.hardwareClass, hardware[0]);
    EXPECT_EQ(info.hardwareWord, ByteReader(ByteView(hardware).last(4)).ReadBigEndian<uint32_t>());
    Bytes atr(32);
    uint32_t atrLength = 32;
    ASSERT_EQ(token.GetAtr(atr.data(), &atrLength), CKR_OK);
    EXPECT_EQ(ToHex(ByteView(info.atr, info.atrLength)), ToHex(ByteView(atr).first(atrLength)));
    EXPECT_EQ(ToHex(ByteView(info.serialNumber, info.serialNumberLength)), ToHex(sim::SerialNumber(0)));
    EXPECT_EQ(ToHex(ByteView(info.cosVersion, 2)), "0100");
    EXPECT_EQ(info.fileSystemKind, 1);
    EXPECT_EQ(info.storeType, 0x20001u);
}

TEST(DeviceInfo, ALaterOperatingSystemGivesItsVersionDigits) {
    sim::StartCardService({.tokens = 1, .card = "6200MQ-COS1.1"});
    CToken6kMQ token(nullptr, sim::ReaderName(0));
    ASSERT_EQ(token.ConnectToken(), CKR_OK);
    uint8_t version[2] = {};
    EXPECT_EQ(token.GetCosVer(version), CKR_OK);
    EXPECT_EQ(ToHex(version), "0101");
}

} // namespace
} // namespace useal::test
