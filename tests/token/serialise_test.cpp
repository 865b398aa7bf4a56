// The bytes of a command on the wire in each form of secure messaging, written out by hand; the MACs and cryptograms
// come from OpenSSL, so that the driver's DES cannot agree with a card on a shared mistake.
#include "token/token6kmq.h"

#include "openssl_des.h"
#include "support/hex.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

const Bytes kKey16 = FromHex("7A3DC15892E64F0BA8341F6DB9C2750E");
const Bytes kKey8 = FromHex("4C1A9E37D2850B6E");
const Bytes kChallenge = FromHex("0102030405060708");

CApdu Command(const char* header, ByteView data = {}, uint32_t le = 0) {
    const Bytes h = FromHex(header);
    return CApdu(h[0], h[1], h[2], h[3], static_cast<uint32_t>(data.size()), data.data(), le);
}

// The serialiser's answer and the command it wrote.
struct Serialised {
    CK_RV result;
    Bytes bytes;
};

Serialised Serialise(const CApdu& apdu, uint8_t mode, ByteView key = {}, uint32_t capacity = 4608) {
    Bytes out(capacity, 0xEE);
    uint32_t length = capacity;
    const CK_RV result = CToken6kMQ::_SerializeApdu(&apdu, out.data(), &length, key.data(),
                                                    static_cast<uint8_t>(key.size()), kChallenge.data(), mode);
    if (result == CKR_OK) {
        EXPECT_TRUE(std::all_of(out.begin() + length, out.end(), [](uint8_t byte) { return byte == 0; }))
            << "the rest of the buffer is cleared";
        out.resize(length);
    }
    return {result, out};
}

std::string Wire(const CApdu& apdu, uint8_t mode, ByteView key = {}) {
    const Serialised serialised = Serialise(apdu, mode, key);
    EXPECT_EQ(serialised.result, CKR_OK);
    return ToHex(serialised.bytes);
}

TEST(SerialisePlain, WritesShortAndThreeByteLengthsAndAZeroAfterABareHeader) {
    const Bytes data300 = Pattern(300, 1);
    EXPECT_EQ(Wire(Command("00840000"), SM_MODE_PLAIN), "0084000000");
    EXPECT_EQ(Wire(Command("00840000", {}, 8), SM_MODE_PLAIN), "0084000008");
    EXPECT_EQ(Wire(Command("00A40000", FromHex("3F00"), 0x10), SM_MODE_PLAIN), "00A40000023F0010");
    EXPECT_EQ(Wire(Command("80D60000", data300), SM_MODE_PLAIN), "80D6000000012C" + ToHex(data300));
    EXPECT_EQ(Wire(Command("80B00000", {}, 3968), SM_MODE_PLAIN), "80B00000000F80");
    // Le in its long form also follows a data field.
    EXPECT_EQ(Wire(Command("002A8680", FromHex("AABB"), 0x100), SM_MODE_PLAIN), "002A868002AABB000100");
}

TEST(SerialiseTwoByteLc, WritesLcAsTwoBytesOrNotAtAll) {
    const Bytes data20 = Pattern(20, 2);
    EXPECT_EQ(Wire(Command("474D4B03", data20), SM_MODE_LC2), "474D4B030014" + ToHex(data20));
    EXPECT_EQ(Wire(Command("474D4B03", data20, 0x10), SM_MODE_LC2), "474D4B030014" + ToHex(data20) + "10");
    EXPECT_EQ(Wire(Command("80440301", {}, 4096), SM_MODE_LC2), "80440301001000");
    EXPECT_EQ(Wire(Command("80440301"), SM_MODE_LC2), "8044030100");
}

TEST(SerialiseMac, AppendsTheMacOfHeaderLengthAndDataAndNoLe) {
    // DELETE FILE of DF 5015 under the 16-byte key: Lc' = 2 + 4; the retail MAC covers 7 bytes padded to 8.
    const CApdu remove = Command("84EE0100", FromHex("5015"), 0x20);
    const std::string covered = "84EE0100065015";
    EXPECT_EQ(Wire(remove, SM_MODE_MAC, kKey16), covered + ToHex(OpenSslMac(kKey16, kChallenge, FromHex(covered))));
    EXPECT_EQ(Serialise(remove, SM_MODE_MAC, kKey16).bytes.size(), 11u);

    // A label under the 8-byte key: MAC algorithm 1; 37 bytes covered, padded to 40.
    const Bytes label = Pattern(32, 3);
    const std::string labelCovered = "84EC120024" + ToHex(label);
    EXPECT_EQ(Wire(Command("84EC1200", label), SM_MODE_MAC, kKey8),
              labelCovered + ToHex(OpenSslMac(kKey8, kChallenge, FromHex(labelCovered))));

    // Without data the MAC covers the header and Lc' = 4 alone.
    EXPECT_EQ(Wire(Command("84E00084"), SM_MODE_MAC, kKey8),
              "84E0008404" + ToHex(OpenSslMac(kKey8, kChallenge, FromHex("84E0008404"))));
}

TEST(SerialiseEncryptedMac, EnciphersLcAndDataPaddedToWholeBlocksThenMacsTheCryptogram) {
    const struct {
        size_t lc;
        const char* paddedTail; // after Lc and the data
        const char* lcPrime;
    } cases[] = {
        // Lc + 1 = 8 already fills a block: a whole block of padding, P = 16.
        {7, "8000000000000000", "14"},
        // 11 bytes padded to 16; the MAC covers 5 + 16 = 21 bytes, padded to 24.
        {10, "8000000000", "14"},
        {0, "80000000000000", "0C"},
    };
    for (const Bytes& key : {kKey16, kKey8}) {
        for (const auto& c : cases) {
            const Bytes data = Pattern(c.lc, 4);
            const Bytes plaintext = Join(Bytes{static_cast<uint8_t>(c.lc)}, data, FromHex(c.paddedTail));
            const std::string covered = std::string("84F40103") + c.lcPrime + ToHex(OpenSslEcbEncrypt(key, plaintext));
            EXPECT_EQ(Wire(Command("84F40103", data), SM_MODE_ENC_MAC, key),
                      covered + ToHex(OpenSslMac(key, kChallenge, FromHex(covered))))
                << c.lc << " with a key of " << key.size();
        }
    }
}

TEST(Serialise, RefusesWhatTheFormsCannotCarry) {
    const Bytes key24 = Pattern(24, 5);
    const struct {
        const char* what;
        CApdu apdu;
        uint8_t mode;
        ByteView key;
        uint32_t capacity;
    } refused[] = {
        {"a MAC key of 24 bytes", Command("84EE0100", FromHex("5015")), SM_MODE_MAC, key24, 4608},
        {"a MAC without a key", Command("84EE0100", FromHex("5015")), SM_MODE_MAC, {}, 4608},
        {"a MAC over more than 250 bytes", Command("84D60000", Pattern(251, 6)), SM_MODE_MAC, kKey16, 4608},
        {"127 bytes to encipher under DES", Command("84F40000", Pattern(127, 7)), SM_MODE_ENC_MAC, kKey8, 4608},
        {"247 bytes to encipher under 3DES", Command("84F40000", Pattern(247, 8)), SM_MODE_ENC_MAC, kKey16, 4608},
        {"mode 4", Command("00840000", {}, 8), 4, {}, 4608},
        {"a command beyond the buffer", Command("80D60000", Pattern(300, 9)), SM_MODE_PLAIN, {}, 306},
        {"a MAC beyond the buffer", Command("84EE0100", FromHex("5015")), SM_MODE_MAC, kKey16, 10},
        {"a two-byte Lc above 65535", Command("80440000", Pattern(65536, 10)), SM_MODE_LC2, {}, 70000},
    };
    for (const auto& r : refused)
        EXPECT_EQ(Serialise(r.apdu, r.mode, r.key, r.capacity).result, CKR_ARGUMENTS_BAD) << r.what;

    // The limits themselves still serialise.
    EXPECT_EQ(Serialise(Command("84D60000", Pattern(250, 6)), SM_MODE_MAC, kKey16).bytes.size(), 259u);
    EXPECT_EQ(Serialise(Command("84F40000", Pattern(126, 7)), SM_MODE_ENC_MAC, kKey8).bytes.size(), 128u + 9);
    EXPECT_EQ(Serialise(Command("84F40000", Pattern(246, 8)), SM_MODE_ENC_MAC, kKey16).bytes.size(), 248u + 9);
    EXPECT_EQ(Serialise(Command("80D60000", Pattern(300, 9)), SM_MODE_PLAIN, {}, 307).result, CKR_OK);

    // Data shorter than the Lc it claims is never read past.
    CApdu lying = Command("80D60000", Pattern(10, 11));
    lying.lc = 11;
    EXPECT_EQ(Serialise(lying, SM_MODE_PLAIN).result, CKR_ARGUMENTS_BAD);
}

} // namespace
} // namespace useal::test
