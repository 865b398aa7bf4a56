// The store's initialisation of the token's store files, C_InitToken's re-initialisation, and the login PIN that
// the store caches for the provider's PIN prompt.
#include "build_settings.h"
#include "crypto/des.h"
#include "foundation/branding.h"
#include "store_fixture.h"
#include "support/hex.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

using StoreInit = StoreTest;

Bytes Padded(std::string_view text, size_t size) {
    Bytes bytes(size, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
    return bytes;
}

// A PIN whose cryptogram under the cache key begins with a zero byte, which once read as "nothing cached".
std::string PinWithZeroFirstCryptogramByte() {
    for (int candidate = 0; candidate < 1000000; ++candidate) {
        char pin[8];
        std::snprintf(pin, sizeof pin, "%06d", candidate);
        const Bytes plain = Padded(pin, kPinCacheSize);
        uint8_t cryptogram[kPinCacheSize];
        DesEcbEncrypt(cryptogram, plain.data(), kPinCacheSize, settings::kPinCacheKey.data());
        if (cryptogram[0] == 0)
            return pin;
    }
    return {};
}

TEST_F(StoreInit, CachedPinComesBackZeroPaddedToSixteenBytes) {
    CachedPin pin;
    EXPECT_EQ(Store().GetGlobalCache(pin), 1u) << "never written";

    const std::string zeroFirst = PinWithZeroFirstCryptogramByte();
    ASSERT_FALSE(zeroFirst.empty());
    const struct {
        std::string pin;
        Bytes cached;
    } cases[] = {
        {"123456", Padded("123456", 16)},
        {"0123456789abcdefghij", Padded("0123456789abcdef", 16)},
        {zeroFirst, Padded(zeroFirst, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        ASSERT_EQ(
            Store().SetGlobalCache(reinterpret_cast<const uint8_t*>(c.pin.data()), static_cast<uint32_t>(c.pin.size())),
            CKR_OK);
        ASSERT_EQ(Store().GetGlobalCache(pin), CKR_OK);
        EXPECT_EQ(ToHex(pin), ToHex(c.cached));
    }

    // Another store of the token shares the cache, and emptying it leaves no PIN for anybody.
    CBuddyStore other(slot.get(), false);
    ASSERT_EQ(other.Initialize(false), CKR_OK);
    ASSERT_EQ(other.GetGlobalCache(pin), CKR_OK);
    EXPECT_EQ(ToHex(pin), ToHex(Padded(zeroFirst, 16)));
    ASSERT_EQ(other.SetGlobalCache(nullptr, 0), CKR_OK);
    EXPECT_EQ(Store().GetGlobalCache(pin), 1u);
}

TEST_F(StoreInit, InitTokenBelowVersion1_1TouchesNothing) {
    LowLevelInitParams params = DefaultInitParams();
    params.versionMinor = 0;
    sim::ClearCommandLog(0);
    EXPECT_EQ(Store().InitToken(&params), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(sim::CommandLog(0).empty());
    EXPECT_EQ(Store().InitToken(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(StoreInit, DeviceIdentificationCheckFollowsTheMode) {
    const auto own = branding::DeviceId();
    const Bytes other{static_cast<uint8_t>(own[0] ^ 1), own[1], static_cast<uint8_t>(own[2] ^ 1), own[3]};
    const struct {
        Bytes cardId;
        uint8_t mode;
        CK_RV expected;
    } cases[] = {
        {other, 1, CKR_ARGUMENTS_BAD},        // bytes 2 and 3 differ
        {other, 0, CKR_TOKEN_NOT_RECOGNIZED}, // not this module's token
        {other, 2, CKR_OK},                   // byte 1 agrees
        {other, 3, CKR_OK},                   // nothing is compared
        {Bytes(4, 0), 0, CKR_OK},             // a token without a value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << ", card " << ToHex(c.cardId));
        // What the driver sends to set the card's value: PUT DATA with the secure-messaging MAC.
        const Bytes command = Join(FromHex("84 EC 02 00 04"), c.cardId);
        ASSERT_EQ(Token().TransmitAPDU(command.data(), static_cast<uint32_t>(command.size()), nullptr, nullptr, 1,
                                       settings::kSecureMessagingKey.data(), 8),
                  CKR_OK);
        const TokenInfoRecord before = CardRecord();
        LowLevelInitParams params = DefaultInitParams();
        params.devIdCheckMode = c.mode;
        params.label = "checked";
        sim::ClearCommandLog(0);
        EXPECT_EQ(Store().InitToken(&params), c.expected);
        if (c.expected == CKR_OK) {
            EXPECT_EQ(std::string(CardRecord().label, 7), "checked");
        } else {
            EXPECT_TRUE(FileAccesses(kInsUpdateBinary).empty());
            EXPECT_TRUE(SameBytes(RecordBytes(CardRecord()), RecordBytes(before)));
        }
    }
}

TEST_F(StoreInit, PkiInitTokenNeedsTheSoPinAndLeavesAnEmptyStoreWithTheInitialUserPin) {
    // An object, stored.
    uint32_t offset = 0;
    const Bytes record = Pattern(60);
    ASSERT_EQ(Store().WriteObjBlock(kStoreFilePublic, record.data(), 60, &offset), CKR_OK);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    const Bytes before = ReadCard(kCardInfoFile, 0, kTokenInfoFileSize);

    std::string label = "new label";
    label.resize(32, ' ');
    const std::string wrong = "999999";
    EXPECT_EQ(Store().PKIInitToken(reinterpret_cast<const uint8_t*>(wrong.data()), 6,
                                   reinterpret_cast<const uint8_t*>(label.data())),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(ToHex(ReadCard(kCardInfoFile, 0, kTokenInfoFileSize)), ToHex(before));
    EXPECT_EQ(Store().FreeBytes(kStoreFilePublic), 16300u - 60);

    const std::string so = settings::kDefaultSoPin;
    ASSERT_EQ(Store().PKIInitToken(reinterpret_cast<const uint8_t*>(so.data()), static_cast<uint32_t>(so.size()),
                                   reinterpret_cast<const uint8_t*>(label.data())),
              CKR_OK);
    const TokenInfoRecord card = CardRecord();
    EXPECT_EQ(std::string(card.label, 32), label);
    EXPECT_EQ(uint32_t{card.flags}, uint32_t{CKF_USER_PIN_TO_BE_CHANGED});
    EXPECT_TRUE(IsAllZero(ReadCard(kCardInfoFile, 114, 360)));

    const std::string initial = settings::kInitialUserPin;
    EXPECT_EQ(slot->LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(initial.data()),
                                 static_cast<uint32_t>(initial.size())),
              CKR_OK);
}

TEST_F(StoreInit, ReInitTokenReadsTheNewRecordAndEmptiesTheImagesForEveryStore) {
    CBuddyStore second(slot.get(), false);
    ASSERT_EQ(second.Initialize(false), CKR_OK);
    uint32_t offset = 0;
    const Bytes stored = Pattern(30);
    ASSERT_EQ(Store().WriteObjBlock(kStoreFilePublic, stored.data(), 30, &offset), CKR_OK);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);

    // What a new application leaves: its own record, with empty directories.
    TokenInfoRecord record = CardRecord();
    std::memcpy(record.label, "application", 11);
    record.publicSize = 12000;
    TokenInfoFile file{};
    file.record = record;
    WriteCard(kCardInfoFile, 0, RecordBytes(file));

    ASSERT_EQ(Store().ReInitToken(record), CKR_OK);
    EXPECT_EQ(slot->GetLoginState(), uint32_t{LOGIN_GUEST});
    ASSERT_EQ(second.BuildPubInfo(false, false), CKR_OK);
    for (CBuddyStore* store : {&Store(), &second}) {
        SCOPED_TRACE(store == &second ? "second" : "own");
        CK_TOKEN_INFO info{};
        ASSERT_EQ(store->GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 11), "application");
        EXPECT_EQ(store->FreeBytes(kStoreFilePublic), 12000u);
        EXPECT_EQ(store->UsedBlocks(kStoreFilePublic).size(), 2u) << "the two bound markers only";
    }
}

// The new application is on the card before the images follow it. Images that cannot follow (another store holds a
// block too small for the new file) must not carry the old directory back onto the new application.
TEST_F(StoreInit, ImagesThatCannotFollowANewApplicationWriteNoOldDirectoryBack) {
    CBuddyStore second(slot.get(), false);
    ASSERT_EQ(second.Initialize(false), CKR_OK);
    uint32_t offset = 0;
    const Bytes stored = Pattern(50);
    ASSERT_EQ(Store().WriteObjBlock(kStoreFilePublic, stored.data(), 50, &offset), CKR_OK);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);

    TokenInfoRecord record = CardRecord();
    record.publicSize = 20000;
    TokenInfoFile file{};
    file.record = record;
    WriteCard(kCardInfoFile, 0, RecordBytes(file));
    EXPECT_EQ(Store().ReInitToken(record), CKR_HOST_MEMORY);

    // The other store looks again and stores an object, as at its next operation.
    second.BuildPubInfo(false, false);
    const Bytes next = Pattern(20, 2);
    if (second.WriteObjBlock(kStoreFilePublic, next.data(), 20, &offset) == CKR_OK) {
        EXPECT_EQ(second.FlushDirtyMemToToken(), CKR_OK);
    }
    TokenInfoFile card{};
    std::memcpy(&card, ReadCard(kCardInfoFile, 0, kTokenInfoFileSize).data(), sizeof card);
    EXPECT_EQ(uint32_t{card.record.publicSize}, 20000u);
    for (const StoreDirEntry& entry : card.publicDir)
        EXPECT_NE(entry.size, 50u) << "the old object at " << entry.offset;
}

TEST_F(StoreInit, NewFileSizesThatAHeldBlockCannotHoldAreRefusedBeforeTheCardIsTouched) {
    LowLevelInitParams params = DefaultInitParams();
    params.publicSize = 20000;
    {
        CBuddyStore holder(slot.get(), false);
        ASSERT_EQ(holder.Initialize(false), CKR_OK);
        sim::ClearCommandLog(0);
        EXPECT_EQ(Store().InitToken(&params), CKR_HOST_MEMORY);
        EXPECT_TRUE(FileAccesses(kInsUpdateBinary).empty());
        EXPECT_EQ(uint32_t{CardRecord().publicSize}, 16300u);
    }
    // Held by nobody else, the block is made again with the new size.
    ASSERT_EQ(Store().InitToken(&params), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store().GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(uint32_t{info.ulTotalPublicMemory}, 20000u);
    EXPECT_EQ(uint32_t{CardRecord().publicSize}, 20000u);
}

} // namespace
} // namespace useal::test
