// The files of an application and their directory, on a personalised simulated card.
#include "driver_on_card.h"

#include "build_settings.h"
#include "support/hex.h"

#include <cstring>

namespace useal::test {
namespace {

constexpr CK_RV kSarFail = 0x0A000001;
constexpr CK_RV kSarFileErr = 0x0A000004;
constexpr CK_RV kSarUserNotLoggedIn = 0x0A00002D;
constexpr CK_RV kSarNoRoom = 0x0A000030;

// The GM/T 0016 file attribute: name, size, read and write rights.
Bytes Attribute(const char* name, uint32_t size, uint32_t readRights = 0xFF, uint32_t writeRights = 0xFF) {
    Bytes attribute(32);
    std::memcpy(attribute.data(), name, strlen(name));
    Append(attribute, LittleEndian(size));
    Append(attribute, LittleEndian(readRights));
    Append(attribute, LittleEndian(writeRights));
    return attribute;
}

Bytes FreeEntry(uint8_t k) {
    Bytes entry(46);
    entry[0] = 0xB0;
    entry[1] = k;
    return entry;
}

class AppFiles : public DriverOnCard {
protected:
    AppFiles() : DriverOnCard(CardSetup{true}) {}

    // The whole directory as EnumAppFiles hands it out.
    Bytes Listed() {
        Bytes out(1477, 0xEE);
        uint32_t length = 0;
        EXPECT_EQ(Token().EnumAppFiles(out.data(), static_cast<int32_t>(out.size()), &length), CKR_OK);
        EXPECT_EQ(length, 1472u);
        out.resize(length);
        return out;
    }

    Bytes Entry(uint8_t k) {
        const Bytes listed = Listed();
        return Bytes(listed.begin() + (k - 1) * 46, listed.begin() + k * 46);
    }

    uint32_t FileSize(uint16_t fid) {
        uint32_t size = 0;
        const CK_RV result = Token().cmdGetFileSize(fid, &size);
        return result == CKR_OK ? size : static_cast<uint32_t>(result);
    }
};

TEST_F(AppFiles, ACreatedFileIsListedEmptyAndGoesWithItsEntry) {
    const Bytes attribute = Attribute("notes", 100);
    ASSERT_EQ(Token().CreateAppFile(1, 1, attribute.data()), CKR_OK);
    EXPECT_EQ(ToHex(Entry(1)), "B001" + ToHex(attribute));
    EXPECT_EQ(ToHex(Entry(2)), ToHex(FreeEntry(2)));
    EXPECT_EQ(FileSize(0xB001), 100u);
    Bytes content(100, 0xEE);
    ASSERT_EQ(Token().cmdReadBinary(0xB001, content.data(), 0, 100), CKR_OK);
    EXPECT_EQ(content, Bytes(100, 0));

    const Bytes entry = Entry(1);
    EXPECT_EQ(Token().DeleteAppFile(1, 1, nullptr), kSarFail);
    ASSERT_EQ(Token().DeleteAppFile(1, 1, entry.data()), CKR_OK);
    EXPECT_EQ(ToHex(Entry(1)), ToHex(FreeEntry(1)));
    EXPECT_EQ(FileSize(0xB001), 0x6A82u);
}

TEST_F(AppFiles, CreationCarriesTheSizeAndTheAccessCodesOfTheRightsUnderTheFileKey) {
    // Read by the user, written by the SO.
    ASSERT_EQ(Token().CreateAppFile(2, 1, Attribute("coded", 0x1234, 0x10, 0x01).data()), CKR_OK);
    const auto log = Sent();
    const size_t create = FindCommand(log, FromHex("84E00200"));
    ASSERT_LT(create, log.size());
    const Bytes fileKey(settings::kFileManagementKey.begin(), settings::kFileManagementKey.end());
    EXPECT_EQ(ToHex(log[create].command), ToHex(WithMac(fileKey, ChallengeOf(log[create - 1]), FromHex("84E00200"),
                                                        FromHex("B002 1234 00 0000 34 38 1010101010101010 0000"))));
}

TEST_F(AppFiles, ASizeBeyondSixteenBitsOrAnEntryOutsideTheDirectoryChangesNothing) {
    EXPECT_EQ(Token().CreateAppFile(1, 1, Attribute("huge", 70000).data()), kSarNoRoom);
    EXPECT_EQ(Token().CreateAppFile(1, 1, Attribute("huge", 0x10000).data()), kSarNoRoom);
    for (const uint8_t outside : {0, 33, 255}) {
        EXPECT_EQ(Token().CreateAppFile(outside, 1, Attribute("x", 10).data()), kSarFileErr);
        EXPECT_EQ(Token().DeleteAppFile(outside, 1, FreeEntry(1).data()), kSarFileErr);
    }
    EXPECT_EQ(Token().CreateAppFile(1, 1, nullptr), kSarFail);
    EXPECT_TRUE(Sent().empty()) << "nothing reached the card";
    EXPECT_EQ(ToHex(Listed()), [] {
        Bytes all;
        for (uint8_t k = 1; k <= 32; ++k)
            Append(all, FreeEntry(k));
        return ToHex(all);
    }());
}

// A file nobody may write keeps what the card gives it: nothing is written after its creation.
TEST_F(AppFiles, AFileThatDoesNotFitLeavesItsEntryFree) {
    ASSERT_EQ(Token().CreateAppFile(1, 1, Attribute("big", 0xFFFF, 0xFF, 0).data()), CKR_OK);
    const auto log = Sent();
    EXPECT_EQ(FindCommand(log, FromHex("80D6"), FindCommand(log, FromHex("84E00200"))), log.size());
    EXPECT_EQ(FileSize(0xB001), 0xFFFFu);

    EXPECT_EQ(Token().CreateAppFile(2, 1, Attribute("bigger", 0xFFFF).data()), kSarNoRoom);
    EXPECT_EQ(ToHex(Entry(2)), ToHex(FreeEntry(2)));
    EXPECT_EQ(FileSize(0xB002), 0x6A82u);
}

TEST_F(AppFiles, ListingFreesTheEntryOfAFileThatTheCardNoLongerHas) {
    for (uint8_t k = 1; k <= 3; ++k)
        ASSERT_EQ(Token().CreateAppFile(k, 1, Attribute("f", 16).data()), CKR_OK);
    ASSERT_EQ(Token().cmdDeleteFile(2, 0xB003), CKR_OK);

    EXPECT_EQ(ToHex(Entry(3)), ToHex(FreeEntry(3)));
    EXPECT_EQ(ToHex(Entry(2)), "B002" + ToHex(Attribute("f", 16)));
    // The directory itself was written back.
    Bytes stored(46);
    ASSERT_EQ(Token().cmdSelectFile(0xF0F1), CKR_OK);
    ASSERT_EQ(Token().cmdReadBinary(0xF0F1, stored.data(), 2 * 46, 46), CKR_OK);
    EXPECT_EQ(ToHex(stored), ToHex(FreeEntry(3)));
}

TEST_F(AppFiles, ListingHandsOutTheEntriesThatFitTheCapacity) {
    Bytes out(46, 0xEE);
    uint32_t length = 7;
    EXPECT_EQ(Token().EnumAppFiles(out.data(), 46, &length), CKR_OK);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(out, Bytes(46, 0xEE));
    out.assign(93, 0xEE);
    EXPECT_EQ(Token().EnumAppFiles(out.data(), 93, &length), CKR_OK);
    EXPECT_EQ(length, 92u);
    EXPECT_EQ(ToHex(ByteView(out).subspan(46, 46)), ToHex(FreeEntry(2)));
}

// A second application whose files only its user may create, as the SKF layer makes one. The card takes the
// directory's first entries only from that user too.
TEST_F(AppFiles, TheDirectoryOfAUserApplicationTakesFilesOnlyAfterTheUserPin) {
    ASSERT_EQ(Token().cmdSelectFile(0x3F00), CKR_OK);
    ASSERT_EQ(Token().guomi_CreateApplication(0x5016, "second", "87654321", 5, "222222", 3, 0x10), CKR_OK);
    const char pin[] = "222222";
    const auto verify = [&] { return Token().VerifyPIN(1, CKU_USER, reinterpret_cast<const uint8_t*>(pin), 6); };
    ASSERT_EQ(verify(), CKR_OK);
    ASSERT_EQ(Token().CreateFileDirectory(32, 0x10), CKR_OK);
    PinInfo pins{};
    ASSERT_EQ(Token().GetPinInfo(&pins), CKR_OK);
    EXPECT_EQ(std::vector<int>({pins.soMaxTries, pins.userMaxTries}), std::vector<int>({5, 3}));

    // Leaving the application and coming back loses the login.
    std::array<uint8_t, 16> name{'s', 'e', 'c', 'o', 'n', 'd'};
    ASSERT_EQ(Token().cmdSelectFile(0x3F00), CKR_OK);
    ASSERT_EQ(Token().SelectPKIApp(name.data(), name.size()), CKR_OK);
    const Bytes attribute = Attribute("mine", 32);
    EXPECT_EQ(Token().CreateAppFile(1, 1, attribute.data()), kSarUserNotLoggedIn);
    EXPECT_EQ(ToHex(Entry(1)), ToHex(FreeEntry(1)));
    ASSERT_EQ(verify(), CKR_OK);
    EXPECT_EQ(Token().CreateAppFile(1, 1, attribute.data()), CKR_OK);
    EXPECT_EQ(ToHex(Entry(1)), "B001" + ToHex(attribute));
}

} // namespace
} // namespace useal::test
