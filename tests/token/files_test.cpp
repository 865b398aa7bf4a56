// Reading and writing a card's file in pieces that fit a command, on a card with one plain file.
#include "support/hex.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

namespace sim = simulator;
using sim::TransportCard;

constexpr uint16_t kFid = 0xA002;

class Files : public OnTransportCard {
protected:
    // The file commands since the last look: header and length fields without the data; a SELECT whole.
    static std::vector<std::string> FileCommands() {
        std::vector<std::string> commands;
        for (const Bytes& command : TakeCommands()) {
            if (command[0] == 0x80 && (command[1] == 0xB0 || command[1] == 0xD6))
                commands.push_back(ToHex(ByteView(command).first(command[4] == 0 ? 7 : 5)));
            else if (command[1] == 0xA4)
                commands.push_back(ToHex(command));
        }
        return commands;
    }

    // The n-th file command from now answers that the card lost the current file.
    void LoseTheFileAt(uint8_t n) {
        ASSERT_EQ(Send({0x80, TransportCard::kLoseFile, 0, 0, 1, n}), CKR_OK);
        sim::ClearCommandLog(0);
    }
};

TEST_F(Files, WritesInPiecesOf2044AndReadsInPiecesOfTheApduSizeLess128) {
    const Bytes data = Pattern(10000, 1);
    ASSERT_EQ(token.cmdWriteBinary(kFid, 100, data.data(), 5000), CKR_OK);
    EXPECT_EQ(FileCommands(), (std::vector<std::string>{"80D600640007FC", "80D608600007FC", "80D6105C000390"}));
    ASSERT_EQ(token.cmdWriteBinary(kFid, 5100, data.data() + 5000, 5000), CKR_OK);
    sim::ClearCommandLog(0);

    Bytes read(10000, 0xEE);
    ASSERT_EQ(token.cmdReadBinary(kFid, read.data(), 100, 10000), CKR_OK);
    EXPECT_EQ(FileCommands(), (std::vector<std::string>{"80B00064000F80", "80B00FE4000F80", "80B01F64000810"}));
    EXPECT_EQ(ToHex(read), ToHex(data));

    // Nothing at all is nothing sent.
    EXPECT_EQ(token.cmdReadBinary(kFid, read.data(), 0, 0), CKR_OK);
    EXPECT_EQ(token.cmdWriteBinary(kFid, 0, data.data(), 0), CKR_OK);
    EXPECT_EQ(FileCommands(), std::vector<std::string>{});
}

TEST_F(Files, ALostFileIsSelectedAgainAndThePieceRepeatedOnce) {
    const Bytes data = Pattern(8000, 2);
    LoseTheFileAt(2);
    ASSERT_EQ(token.cmdWriteBinary(kFid, 0, data.data(), 5000), CKR_OK);
    EXPECT_EQ(FileCommands(), (std::vector<std::string>{"80D600000007FC", "80D607FC0007FC", "00A4000002A002",
                                                        "80D607FC0007FC", "80D60FF8000390"}));
    LoseTheFileAt(2);
    Bytes read(5000);
    ASSERT_EQ(token.cmdReadBinary(kFid, read.data(), 0, 5000), CKR_OK);
    EXPECT_EQ(FileCommands(),
              (std::vector<std::string>{"80B00000000F80", "80B00F80000408", "00A4000002A002", "80B00F80000408"}));
    EXPECT_EQ(ToHex(read), ToHex(ByteView(data).first(5000)));
}

TEST_F(Files, AShortAnswerOrAnOffsetBeyondSixteenBitsFailsTheRead) {
    Bytes read(0x200, 0xEE);
    // The card answers only the 0x100 bytes up to its end, with 9000.
    EXPECT_EQ(token.cmdReadBinary(kFid, read.data(), TransportCard::kFileSize - 0x100, 0x200), CKR_DEVICE_ERROR);

    // Offsets travel in P1 P2: nothing beyond 65535 is sent, wrapped or not.
    sim::ClearCommandLog(0);
    EXPECT_EQ(token.cmdReadBinary(kFid, read.data(), 0x10000, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdReadBinary(kFid, read.data(), 0xFF00, 0x101), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdWriteBinary(kFid, 0x10010, read.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdReadBinary(kFid, nullptr, 0, 16), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(Files, TheSizeOfASelectedFileEndsItsAnswer) {
    uint32_t size = 0;
    EXPECT_EQ(token.cmdGetFileSize(kFid, &size), CKR_OK);
    EXPECT_EQ(size, 0x400u);
    EXPECT_EQ(token.cmdSelectFile(kFid), CKR_OK);
}

} // namespace
} // namespace useal::test
