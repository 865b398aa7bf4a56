// The store's record of the token as the card holds it, the token information built from it, and the setters that
// write it back.
#include "build_settings.h"
#include "foundation/branding.h"
#include "store_fixture.h"
#include "support/hex.h"

#include <cstring>
#include <functional>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

Bytes Le32(uint32_t value) {
    const auto bytes = LittleEndian(value);
    return {bytes.begin(), bytes.end()};
}

Bytes Text(std::string text, size_t width) {
    text.resize(width, ' ');
    return {text.begin(), text.end()};
}

using StoreInfo = StoreTest;

TEST_F(StoreInfo, TokenInfoFileOnTheCardIsTheRecordAndTwoEmptyDirectories) {
    const auto deviceId = branding::DeviceId();
    const Bytes serial = sim::SerialNumber(0);
    // The 114-byte record, field by field, as a low-level initialisation with the test defaults leaves it.
    const Bytes expected = Join(TextBytes("KSFS"), Bytes{1, 0}, deviceId, Text(kReadyTokenLabel, 32),
                                Text("uSeal6200MQ", 16), TextBytes(ToHex(serial)), Le32(0x88040C), Le32(16), Le32(6),
                                Le32(16300), Le32(10200), Bytes{60, 30, 6, 0}, Le32(0), Bytes{1, 0, 1, 0}, Bytes(8, 0));
    ASSERT_EQ(expected.size(), 114u);

    const Bytes file = ReadCard(kCardInfoFile, 0, kTokenInfoFileSize);
    EXPECT_EQ(ToHex(ByteView(file).first(114)), ToHex(expected));
    EXPECT_TRUE(IsAllZero(ByteView(file).subspan(114))) << "both directories are empty";

    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store().GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), ToHex(serial));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Halvorn Technologies Co., Ltd.  ");
    EXPECT_EQ(uint32_t{info.ulTotalPublicMemory}, 16300u);
    EXPECT_EQ(uint32_t{info.ulFreePublicMemory}, 16300u);
    EXPECT_EQ(uint32_t{info.ulTotalPrivateMemory}, 10200u);
    EXPECT_EQ(uint32_t{info.ulMinPinLen}, 6u);
    EXPECT_EQ(uint32_t{info.ulMaxPinLen}, 16u);
    EXPECT_EQ(info.flags & 0x88040D, 0x88040Du) << std::hex << info.flags;
    EXPECT_EQ(Store().GetInitParam1(), 6);
    EXPECT_EQ(Store().GetInitParam2(), 0);
}

TEST_F(StoreInfo, LabelIsCutOrBlankPaddedTo32BytesOnTheCard) {
    const struct {
        std::string label;
        std::string stored;
    } cases[] = {
        {"0123456789abcdefghijklmnopqrstuvwxyzABCD", "0123456789abcdefghijklmnopqrstuv"},
        {"abc", "abc" + std::string(29, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(Store().SetTokenLabel(c.label.c_str()), CKR_OK);
        EXPECT_EQ(BytesText(ReadCard(kCardInfoFile, 10, 32)), c.stored);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(Store().GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), c.stored);
    }
}

TEST_F(StoreInfo, AnUnchangedFlagIsNotWrittenUnlessAskedTo) {
    const uint32_t flags = CardRecord().flags;
    sim::ClearCommandLog(0);
    ASSERT_EQ(Store().SetTokenInfoFlag(flags), CKR_OK);
    EXPECT_TRUE(FileAccesses(kInsUpdateBinary).empty());

    ASSERT_EQ(Store().WriteTokenInfoFlag(flags), CKR_OK);
    EXPECT_EQ(FileAccesses(kInsUpdateBinary), (std::vector<FileAccess>{{kCardInfoFile, 0, 114}}));

    sim::ClearCommandLog(0);
    ASSERT_EQ(Store().SetTokenInfoFlag(flags | CKF_USER_PIN_COUNT_LOW), CKR_OK);
    EXPECT_EQ(FileAccesses(kInsUpdateBinary), (std::vector<FileAccess>{{kCardInfoFile, 0, 114}}));
    EXPECT_EQ(uint32_t{CardRecord().flags}, flags | CKF_USER_PIN_COUNT_LOW);

    ASSERT_EQ(Store().SetTokenTimeout(30000), CKR_OK);
    uint32_t timeout = 0;
    EXPECT_EQ(Store().GetTokenTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 30000u);
    EXPECT_EQ(uint32_t{CardRecord().timeoutMs}, 30000u);
    EXPECT_EQ(uint32_t{CardRecord().flags}, flags | CKF_USER_PIN_COUNT_LOW) << "the timeout keeps the flags";
    EXPECT_EQ(Store().GetTokenTimeout(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(StoreInfo, SetterStartsFromTheRecordThatAnotherStoreChanged) {
    CBuddyStore other(slot.get(), false);
    ASSERT_EQ(other.Initialize(false), CKR_OK);
    ASSERT_EQ(other.SetTokenTimeout(5000), CKR_OK);
    // This store has not taken the change in; its own change must not write the old time-out back.
    ASSERT_EQ(Store().SetTokenLabel("changed"), CKR_OK);
    const TokenInfoRecord record = CardRecord();
    EXPECT_EQ(uint32_t{record.timeoutMs}, 5000u);
    EXPECT_EQ(std::string(record.label, 7), "changed");
}

// The images are named after the token's serial number. A store that could not read it must not go on with images of
// its own under a made-up one: it would take every later change of its own for the whole store, and write its
// directories over what the other stores keep.
TEST_F(StoreInfo, AStoreThatCannotReadTheSerialNumberOpensNoImagesAndLaterSharesTheOthers) {
    CBuddyStore other(slot.get(), false);
    sim::CutNextAnswer(0, 0);
    EXPECT_EQ(other.Initialize(false), CKR_DEVICE_ERROR);
    CShareMemory stray;
    EXPECT_NE(stray.Open(other.BlockName(kStoreFileInfo, std::wstring(16, L'0')), false), kIpcOk);

    ASSERT_EQ(other.Initialize(false), CKR_OK);
    ASSERT_EQ(other.SetTokenTimeout(4321), CKR_OK);
    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    uint32_t timeout = 0;
    EXPECT_EQ(Store().GetTokenTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 4321u) << "the change is in the image that both stores hold";
}

// An image whose counter is 0 holds nothing of the card (reset after a write-back that failed, or by the session's
// first process before it reads the card). A store that writes the record over it starts from the card's record,
// not from its own copy, which another store's change has made old.
TEST_F(StoreInfo, RecordWrittenOverAnUnfilledImageKeepsAnotherStoresChange) {
    const std::string so = settings::kDefaultSoPin;
    const struct {
        const char* name;
        std::function<CK_RV(CBuddyStore&)> write;
    } cases[] = {
        {"label", [](CBuddyStore& store) { return store.SetTokenLabel("stale"); }},
        {"token initialisation",
         [&so](CBuddyStore& store) {
             return store.PKIInitToken(reinterpret_cast<const uint8_t*>(so.data()), static_cast<uint32_t>(so.size()),
                                       reinterpret_cast<const uint8_t*>(Text("stale", 32).data()));
         }},
    };
    const std::string serial = ToHex(sim::SerialNumber(0));
    const std::wstring infoBlock = Store().BlockName(kStoreFileInfo, std::wstring(serial.begin(), serial.end()));
    CBuddyStore other(slot.get(), false);
    ASSERT_EQ(other.Initialize(false), CKR_OK);
    uint32_t timeout = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Store().SetTokenTimeout(++timeout), CKR_OK);
        CShareMemory reset;
        ASSERT_EQ(reset.Open(infoBlock, true), kIpcOk);

        ASSERT_EQ(c.write(other), CKR_OK);
        const TokenInfoRecord record = CardRecord();
        EXPECT_EQ(uint32_t{record.timeoutMs}, timeout);
        EXPECT_EQ(std::string(record.label, 5), "stale");
    }
}

TEST_F(StoreInfo, RecordWithoutPublicFileMakesTheTokenUnrecognised) {
    TokenInfoRecord record = CardRecord();
    record.publicSize = 0;
    WriteCard(kCardInfoFile, 0, RecordBytes(record));
    // A store of the first process reads the blocks from the card again.
    CBuddyStore fresh(slot.get(), true);
    fresh.Initialize(false);
    EXPECT_FALSE(fresh.IsTokenInfoValid());
    CK_TOKEN_INFO info{};
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(fresh.GetTokenInfo(&info), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(uint32_t{info.flags}, 0xABABABABu) << "nothing is copied";
}

// The texts that the token-selection dialog lists, as a store reads them from the card's record.
TEST_F(StoreInfo, LabelLosesItsBlanksAndSerialNumberKeepsThem) {
    const struct {
        const char* label;
        const char* serial;
        std::wstring shownLabel;
        std::wstring shownSerial;
    } cases[] = {
        {"\xE4\xBB\xA4\xE7\x89\x8C A", "555345414C303030", L"\u4EE4\u724C A", L"555345414C303030"},
        // A label that fills its field ends with the field, and the text after it is not taken in.
        {"0123456789abcdefghijklmnopqrstuv", "AB12CD34", L"0123456789abcdefghijklmnopqrstuv", L"AB12CD34        "},
        {"", "AB12CD34", L"", L"AB12CD34        "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TokenInfoRecord record = CardRecord();
        const Bytes label = Text(c.label, sizeof record.label);
        const Bytes serial = Text(c.serial, sizeof record.serialNumber);
        std::memcpy(record.label, label.data(), label.size());
        std::memcpy(record.serialNumber, serial.data(), serial.size());
        WriteCard(kCardInfoFile, 0, RecordBytes(record));
        // A store of the first process reads the record from the card.
        CBuddyStore fresh(slot.get(), true);
        ASSERT_EQ(fresh.Initialize(false), CKR_OK);
        EXPECT_EQ(fresh.GetTokenLabel(), c.shownLabel);
        EXPECT_EQ(fresh.GetTokenSerial(), c.shownSerial);
    }

    // Without valid token information there is neither.
    TokenInfoRecord record = CardRecord();
    record.publicSize = 0;
    WriteCard(kCardInfoFile, 0, RecordBytes(record));
    CBuddyStore fresh(slot.get(), true);
    fresh.Initialize(false);
    EXPECT_EQ(fresh.GetTokenLabel(), L"");
    EXPECT_EQ(fresh.GetTokenSerial(), L"");
}

} // namespace
} // namespace useal::test
