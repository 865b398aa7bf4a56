// Raw commands from outside the driver: how they are read, and what is refused before anything reaches the card.
#include "token/token6kmq.h"

#include "support/hex.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

// "CLA INS P1 P2 / Lc / data / Le" of a parsed command, or "refused".
std::string Parsed(std::string_view hex) {
    const auto apdu = CApdu::Parse(FromHex(hex));
    if (!apdu)
        return "refused";
    const auto byte = [](uint32_t value) { return ToHex(Bytes{static_cast<uint8_t>(value)}); };
    return byte(apdu->cla) + byte(apdu->ins) + byte(apdu->p1) + byte(apdu->p2) + " " + std::to_string(apdu->lc) + " " +
           ToHex(apdu->data) + " " + std::to_string(apdu->le);
}

TEST(RawCommand, ReadsShortAndExtendedLengths) {
    const std::string data300 = ToHex(Pattern(300, 1));
    const struct {
        std::string command;
        std::string parsed;
    } cases[] = {
        {"00840000", "00840000 0  0"},
        {"0084000000", "00840000 0  0"},
        {"008400000008", "00840000 0  8"},
        {"00A40400023F00", "00A40400 2 3F00 0"},
        {"00A40400023F0010", "00A40400 2 3F00 16"},
        {"00A4000001AA000100", "00A40000 1 AA 256"},
        {"80D6000000012C" + data300, "80D60000 300 " + data300 + " 0"},
        {"80D6000000012C" + data300 + "0010", "80D60000 300 " + data300 + " 16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parsed(c.command), c.parsed) << c.command;
}

TEST(RawCommand, RefusesShortHeadersLoneLeLyingLengthsAndLongTails) {
    for (const char* command : {
             "", "008400",
             "0084000008",                         // an expected length alone is written 00 Le
             "00A4000005AABB",                     // Lc beyond the end
             "00A4000001AA01020304",               // four bytes after the data
             "80D6000000012CAABBCCDDEEFF00112233", // an extended Lc of 300 with 10 bytes
         })
        EXPECT_EQ(Parsed(command), "refused") << command;
}

TEST(RawCommand, TransmitRefusesBadCommandsModesAndKeysBeforeAnyExchange) {
    // Not connected: whatever is refused here never needed the card.
    CToken6kMQ token(nullptr, L"no reader");
    const Bytes challenge = FromHex("0084000008");
    const Bytes command = FromHex("008400000008");
    const Bytes key = Pattern(16, 2);
    uint8_t answer[16];
    uint32_t length = sizeof answer;
    const auto transmit = [&](const Bytes& bytes, uint32_t mode, const uint8_t* k, uint32_t keyLength) {
        return token.TransmitAPDU(bytes.data(), static_cast<uint32_t>(bytes.size()), answer, &length, mode, k,
                                  keyLength);
    };
    EXPECT_EQ(transmit(challenge, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.TransmitAPDU(nullptr, 6, answer, &length, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(transmit(command, 3, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(transmit(command, SM_MODE_MAC, nullptr, 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(transmit(command, SM_MODE_ENC_MAC, key.data(), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(transmit(command, SM_MODE_MAC, key.data(), 256 + 16), CKR_ARGUMENTS_BAD) << "not cut to 16";
}

} // namespace
} // namespace useal::test
