// The store files in shared memory: filled from the card once, shared by every store of the token, written back as
// merged ranges with the data before the directories, and true to the card after a write-back that fails.
#include "build_settings.h"
#include "store_fixture.h"
#include "support/hex.h"

#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

using Pieces = std::vector<std::pair<unsigned, unsigned>>;

Pieces AsPieces(const BlockRangeSet& set) {
    Pieces pieces;
    for (const BlockRange& range : set)
        pieces.emplace_back(range.offset, range.size);
    return pieces;
}

// The used blocks of a file without the two bound markers, which have no size.
Pieces UsedBlocks(const CBuddyStore& store, StoreFileIndex file) {
    Pieces used;
    for (const BlockRange& range : store.UsedBlocks(file))
        if (range.size != 0)
            used.emplace_back(range.offset, range.size);
    return used;
}

TEST(StoreRanges, MergeJoinsRangesThatTouchAndDropsEmptyOnes) {
    const struct {
        Pieces in;
        Pieces out;
        uint32_t total;
    } cases[] = {
        {{{0, 0}, {10, 20}, {30, 5}, {40, 8}, {44, 2}}, {{10, 25}, {40, 8}, {44, 2}}, 35},
        {{{100, 20}, {120, 10}}, {{100, 30}}, 30},
        {{}, {}, 0},
        // A piece never grows beyond what a 16-bit size holds.
        {{{0, 40000}, {40000, 30000}}, {{0, 40000}, {40000, 30000}}, 70000},
    };
    for (const auto& c : cases) {
        BlockRangeSet set;
        for (const auto& [offset, size] : c.in)
            set.insert({static_cast<uint16_t>(offset), static_cast<uint16_t>(size)});
        EXPECT_EQ(CBuddyStore::_MergeRanges(set), c.total);
        EXPECT_EQ(AsPieces(set), c.out);
    }
}

class StoreMirror : public StoreTest {
protected:
    uint32_t Place(CBuddyStore& store, StoreFileIndex file, uint32_t size, uint32_t seed) {
        const Bytes record = Pattern(size, seed);
        uint32_t offset = 0xFFFFFFFF;
        EXPECT_EQ(store.WriteObjBlock(file, record.data(), size, &offset), CKR_OK);
        return offset;
    }
};

TEST_F(StoreMirror, FlushWritesTouchingRangesInOnePieceBeforeTheDirectory) {
    EXPECT_EQ(Place(Store(), kStoreFilePublic, 100, 1), 0u);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);

    sim::ClearCommandLog(0);
    EXPECT_EQ(Place(Store(), kStoreFilePublic, 20, 2), 100u);
    EXPECT_EQ(Place(Store(), kStoreFilePublic, 10, 3), 120u);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    EXPECT_EQ(FileAccesses(kInsUpdateBinary),
              (std::vector<FileAccess>{{kCardPublicFile, 100, 30}, {kCardInfoFile, 114, 240}}));
    EXPECT_EQ(ToHex(ReadCard(kCardPublicFile, 100, 30)), ToHex(Join(Pattern(20, 2), Pattern(10, 3))));

    sim::ClearCommandLog(0);
    EXPECT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    EXPECT_TRUE(sim::CommandLog(0).empty()) << "nothing dirty, nothing sent";
}

TEST_F(StoreMirror, AnotherStoreOfTheTokenTakesTheBlocksInWithoutReadingTheCard) {
    const uint32_t offset = Place(Store(), kStoreFilePublic, 40, 7);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);

    // The stores meet by name: the module's instance, the slot, the file and the token's serial number.
    EXPECT_EQ(Store().BlockName(2, L"55534541"), L"74efb386-30ba-4b8f-9177-f2899fd989bb_1_2_55534541");

    sim::ClearCommandLog(0);
    CBuddyStore second(slot.get(), false);
    ASSERT_EQ(second.Initialize(false), CKR_OK);
    EXPECT_TRUE(FileAccesses(kInsReadBinary).empty());
    EXPECT_EQ(UsedBlocks(second, kStoreFilePublic), (Pieces{{offset, 40}}));
    EXPECT_EQ(second.FreeBytes(kStoreFilePublic), 16300u - 40);

    // The store of the session's first process reads the card again: the file and the one used block.
    sim::ClearCommandLog(0);
    CBuddyStore first(slot.get(), true);
    ASSERT_EQ(first.Initialize(false), CKR_OK);
    EXPECT_EQ(FileAccesses(kInsReadBinary),
              (std::vector<FileAccess>{{kCardInfoFile, 0, kTokenInfoFileSize}, {kCardPublicFile, offset, 40}}));
    EXPECT_EQ(UsedBlocks(first, kStoreFilePublic), UsedBlocks(second, kStoreFilePublic));
}

TEST_F(StoreMirror, PrivateImageIsFilledOnceTheCardLetsItBeRead) {
    const std::string pin = settings::kDefaultUserPin;
    ASSERT_EQ(
        slot->LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size())),
        CKR_OK);
    const uint32_t offset = Place(Store(), kStoreFilePrivate, 40, 4);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    ASSERT_EQ(slot->Logoff(), CKR_OK);
    sim::ResetToken(0); // the card forgets the login

    // The session's first process reads the images again; the card refuses the private file to a guest. The reset
    // answers the first command after it, the serial number's read, with nothing: that build fails and opens nothing.
    CBuddyStore first(slot.get(), true);
    EXPECT_EQ(first.Initialize(false), CKR_DEVICE_ERROR);
    ASSERT_EQ(first.Initialize(false), CKR_OK);
    EXPECT_NE(first.BuildPrvInfo(), CKR_OK);
    EXPECT_EQ(UsedBlocks(first, kStoreFilePrivate), (Pieces{{offset, 40}})) << "the directory is known";

    // The failed fill left the image unfilled: the login's build reads it, and every store takes it in.
    sim::ClearCommandLog(0);
    ASSERT_EQ(
        slot->LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size())),
        CKR_OK);
    EXPECT_EQ(FileAccesses(kInsReadBinary), (std::vector<FileAccess>{{kCardPrivateFile, offset, 40}}));
    sim::ClearCommandLog(0);
    ASSERT_EQ(first.BuildPrvInfo(), CKR_OK);
    EXPECT_TRUE(FileAccesses(kInsReadBinary).empty()) << "filled already";
}

TEST_F(StoreMirror, AFailedWriteBackLeavesNoBlockThatTheCardDoesNotHold) {
    CBuddyStore second(slot.get(), false);
    ASSERT_EQ(second.Initialize(false), CKR_OK);
    Place(Store(), kStoreFilePublic, 50, 5);

    // The token leaves after the data has been written, before its directory entry.
    sim::ClearCommandLog(0);
    sim::PullAfter(0, 3);
    EXPECT_NE(Store().FlushDirtyMemToToken(), CKR_OK);
    const std::vector<FileAccess> writes = FileAccesses(kInsUpdateBinary);
    ASSERT_EQ(writes, (std::vector<FileAccess>{{kCardPublicFile, 0, 50}}));

    slot->Unlock();
    locked = false;
    sim::Plug(0);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    locked = true;

    // Whoever looks next fills the images from the card and sees no such block: this store, another one that
    // shared the images all along, and a new one.
    ASSERT_EQ(Store().BuildPubInfo(false, false), CKR_OK);
    ASSERT_EQ(second.BuildPubInfo(false, false), CKR_OK);
    CBuddyStore later(slot.get(), false);
    ASSERT_EQ(later.Initialize(false), CKR_OK);
    for (const CBuddyStore* store : {&Store(), &second, &later}) {
        EXPECT_TRUE(UsedBlocks(*store, kStoreFilePublic).empty());
        EXPECT_EQ(store->FreeBytes(kStoreFilePublic), 16300u);
    }
    EXPECT_TRUE(IsAllZero(ReadCard(kCardInfoFile, 114, 240)));

    // The store works on: the next object is placed and written back whole.
    const uint32_t offset = Place(Store(), kStoreFilePublic, 30, 6);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    const Bytes entry = ReadCard(kCardInfoFile, 114, 4);
    EXPECT_EQ(ToHex(entry), ToHex(Join(LittleEndian(static_cast<uint16_t>(offset)), LittleEndian(uint16_t{30}))));
}

TEST_F(StoreMirror, AWriteBackThatTheCardRefusesLeavesTheImagesAsTheCardHoldsThem) {
    CBuddyStore second(slot.get(), false);
    ASSERT_EQ(second.Initialize(false), CKR_OK);
    const uint32_t kept = Place(Store(), kStoreFilePublic, 20, 1);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);

    // Nobody is logged in: the card takes the public block and refuses the private one, and neither directory
    // entry is written.
    Place(Store(), kStoreFilePublic, 50, 2);
    Place(Store(), kStoreFilePrivate, 40, 3);
    sim::ClearCommandLog(0);
    EXPECT_EQ(Store().FlushDirtyMemToToken(), CKR_USER_NOT_LOGGED_IN);
    for (const FileAccess& write : FileAccesses(kInsUpdateBinary))
        EXPECT_NE(write.fid, kCardInfoFile) << write;

    // This store at once, the other at its next look, without waiting for anybody to fill the images again.
    EXPECT_EQ(UsedBlocks(Store(), kStoreFilePublic), (Pieces{{kept, 20}}));
    EXPECT_TRUE(UsedBlocks(Store(), kStoreFilePrivate).empty());
    ASSERT_EQ(second.BuildPubInfo(false, false), CKR_OK);
    EXPECT_EQ(UsedBlocks(second, kStoreFilePublic), (Pieces{{kept, 20}}));
    EXPECT_EQ(second.FreeBytes(kStoreFilePrivate), 10200u);

    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK) << "nothing is left marked for later";
}

TEST_F(StoreMirror, DirectoryEntriesOutsideTheFileAreNotFollowed) {
    WriteCard(kCardPublicFile, 0, Pattern(10, 9));
    // One entry in the file, one beyond the card's 15000 bytes, one beyond the 16300 of the image.
    const Bytes directory =
        Join(LittleEndian(uint16_t{0}), LittleEndian(uint16_t{10}), LittleEndian(uint16_t{14990}),
             LittleEndian(uint16_t{100}), LittleEndian(uint16_t{16290}), LittleEndian(uint16_t{100}));
    WriteCard(kCardInfoFile, 114, directory);

    sim::ClearCommandLog(0);
    CBuddyStore first(slot.get(), true);
    ASSERT_EQ(first.Initialize(false), CKR_OK);
    const std::vector<FileAccess> reads = FileAccesses(kInsReadBinary);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1], (FileAccess{kCardPublicFile, 0, 10}));
    EXPECT_EQ(UsedBlocks(first, kStoreFilePublic), (Pieces{{0, 10}}));
}

// A damaged directory names one block twice, with two lengths. The store keeps to the longer, and the block goes
// from every entry that names it: no later placement writes over bytes that an entry on the card still names.
TEST_F(StoreMirror, EntriesThatNameOneBlockTwiceKeepItsBytesAndGoTogether) {
    WriteCard(kCardPublicFile, 0, Pattern(40, 9));
    WriteCard(kCardInfoFile, 114,
              Join(LittleEndian(uint16_t{0}), LittleEndian(uint16_t{10}), LittleEndian(uint16_t{0}),
                   LittleEndian(uint16_t{40})));
    CBuddyStore first(slot.get(), true);
    ASSERT_EQ(first.Initialize(false), CKR_OK);
    EXPECT_EQ(UsedBlocks(first, kStoreFilePublic), (Pieces{{0, 40}}));
    EXPECT_EQ(Place(first, kStoreFilePublic, 20, 2), 40u);

    ASSERT_EQ(first.DeleteObjBlock(kStoreFilePublic, 0), CKR_OK);
    ASSERT_EQ(first.FlushDirtyMemToToken(), CKR_OK);
    const Bytes directory = ReadCard(kCardInfoFile, 114, 240);
    EXPECT_EQ(ToHex(ByteView(directory).first(12)),
              ToHex(Join(Bytes(8, 0), LittleEndian(uint16_t{40}), LittleEndian(uint16_t{20}))));
    EXPECT_TRUE(IsAllZero(ByteView(directory).subspan(12)));
    EXPECT_EQ(ToHex(ReadCard(kCardPublicFile, 0, 40)), ToHex(Pattern(40, 9)));
}

} // namespace
} // namespace useal::test
