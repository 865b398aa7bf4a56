#include "card/key_host.h"
#include "foundation/bytes.h"
#include "support/hex.h"

namespace useal::test {
namespace {

using Ciphers = PersonalisedCard;

const Bytes kKey = FromHex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = FromHex("000102030405060708090A0B0C0D0E0F");

// CLA INS P1 P2 with P2 the number of blocks, then the key and the blocks.
Bytes WithKey(std::string_view header, ByteView blocks) {
    Bytes data = kKey;
    data.insert(data.end(), blocks.begin(), blocks.end());
    return CommandWithLc(std::string(header) + ToHex(Bytes{static_cast<uint8_t>(blocks.size() / 16)}), data);
}

// A command, then an Le of 4096 in its three-byte form, as SMS4 CBC sends it until the first new IV.
Bytes WithLe4096(Bytes command) {
    command.insert(command.end(), {0x00, 0x10, 0x00});
    return command;
}

TEST_F(Ciphers, Sms4EcbWithTheKeyInTheCommandMatchesOpenSslSm4) {
    // 4064 bytes are the largest piece that the driver sends: Lc 00 0F F0.
    for (const size_t size : {0u, 64u, 4064u}) {
        const Bytes data = Pattern(size, 1);
        const Bytes enciphered = DataOf(host.Send(WithKey("0044FD", data)));
        EXPECT_EQ(enciphered, HostEncrypt("SM4-ECB", kKey, data)) << size;
        EXPECT_EQ(host.Send(WithKey("0044FE", enciphered)), Join(data, FromHex("9000"))) << size;
    }
}

TEST_F(Ciphers, CbcWithTheKeyInTheCommandStartsFromAZeroIv) {
    const Bytes data = Pattern(96, 2);
    EXPECT_EQ(DataOf(host.Send(WithKey("C044FD", data))), HostEncrypt("SM4-CBC", kKey, data, Bytes(16, 0)));
}

// The driver's way: the IV, pieces of 4000 bytes, and before each further piece the chaining value as the new IV.
TEST_F(Ciphers, Sms4CbcInPiecesMatchesOpenSslOverTheWhole) {
    const Bytes data = Pattern(8016, 3);
    const Bytes expected = HostEncrypt("SM4-CBC", kKey, data, kIv);
    for (const bool resendIv : {true, false}) {
        Bytes enciphered;
        ASSERT_EQ(host.Status(WithLe4096(CommandWithLc("80440301", kIv))), 0x9000);
        for (size_t at = 0; at < data.size(); at += 4000) {
            const ByteView piece = ByteView(data).subspan(at, std::min<size_t>(4000, data.size() - at));
            Bytes command = WithKey("8044FD", piece);
            const Bytes output = DataOf(host.Send(at == 0 ? WithLe4096(command) : command));
            ASSERT_EQ(output.size(), piece.size());
            enciphered.insert(enciphered.end(), output.begin(), output.end());
            if (resendIv && at + 4000 < data.size()) {
                ASSERT_EQ(host.Status(CommandWithLc("80440301", ByteView(output).last(16))), 0x9000);
            }
        }
        EXPECT_EQ(enciphered, expected) << (resendIv ? "with the chaining value sent again" : "chained by the card");
    }

    Bytes deciphered;
    ASSERT_EQ(host.Status(CommandWithLc("80440301", kIv)), 0x9000);
    for (size_t at = 0; at < expected.size(); at += 4000) {
        const ByteView piece = ByteView(expected).subspan(at, std::min<size_t>(4000, expected.size() - at));
        const Bytes output = DataOf(host.Send(WithKey("8044FE", piece)));
        deciphered.insert(deciphered.end(), output.begin(), output.end());
        if (at + 4000 < expected.size()) {
            ASSERT_EQ(host.Status(CommandWithLc("80440301", piece.last(16))), 0x9000);
        }
    }
    EXPECT_EQ(deciphered, data);
}

// SM1 and SSF33 are not published: the card stands in with ARIA-128 and Camellia-128, two ciphers that the host
// does not run in software, and both command families use the same one.
TEST_F(Ciphers, Sm1AndSsf33StandInsAreDistinctAndTheSameInBothFamilies) {
    const Bytes data = Pattern(64, 4);
    const Bytes ssf33 = DataOf(host.Send(WithKey("0040FD", data)));
    const Bytes sm1 = DataOf(host.Send(WithKey("0042FD", data)));
    const Bytes sms4 = DataOf(host.Send(WithKey("0044FD", data)));
    EXPECT_EQ(ssf33, HostEncrypt("CAMELLIA-128-ECB", kKey, data));
    EXPECT_EQ(sm1, HostEncrypt("ARIA-128-ECB", kKey, data));
    EXPECT_NE(ssf33, sm1);
    EXPECT_NE(ssf33, sms4);
    EXPECT_NE(sm1, sms4);

    struct Family {
        const char *setup, *data, *cbcName;
        Bytes ecb;
    };
    for (const Family& family : {Family{"474D4B03", "474D4B04", "CAMELLIA-128-CBC", ssf33},
                                 Family{"474D4B01", "474D4B02", "ARIA-128-CBC", sm1}}) {
        // Two-byte Lc: 00 14 for ECB (header and key), 00 24 for CBC (and the IV).
        ASSERT_EQ(host.Status(std::string(family.setup) + "0014 00000000" + ToHex(kKey)), 0x9000);
        const Bytes answer = DataOf(host.Send(Join(FromHex(std::string(family.data) + "0040"), data)));
        ASSERT_EQ(answer.size(), 6u + data.size());
        EXPECT_EQ(Bytes(answer.begin() + 6, answer.end()), family.ecb) << family.setup;

        ASSERT_EQ(host.Status(std::string(family.setup) + "0024 00000004" + ToHex(kKey) + ToHex(kIv)), 0x9000);
        Bytes enciphered;
        for (size_t at = 0; at < data.size(); at += 32) {
            const Bytes piece(data.begin() + at, data.begin() + at + 32);
            const Bytes out = DataOf(host.Send(Join(FromHex(std::string(family.data) + "0020"), piece)));
            enciphered.insert(enciphered.end(), out.begin() + 6, out.end());
        }
        EXPECT_EQ(enciphered, HostEncrypt(family.cbcName, kKey, data, kIv)) << family.setup;

        ASSERT_EQ(host.Status(std::string(family.setup) + "0024 00000006" + ToHex(kKey) + ToHex(kIv)), 0x9000);
        const Bytes back = DataOf(host.Send(Join(FromHex(std::string(family.data) + "0040"), enciphered)));
        EXPECT_EQ(Bytes(back.begin() + 6, back.end()), data) << family.setup;
    }
}

TEST_F(Ciphers, AnswersTheOptionalCipherProbes) {
    EXPECT_EQ(host.Send(FromHex("0040000001")), FromHex("009000"));
    EXPECT_EQ(host.Send(FromHex("0042000001")), FromHex("009000"));
}

TEST_F(Ciphers, MalformedCipherCommandsAreRefused) {
    const std::string key = ToHex(kKey), block = ToHex(Pattern(16));
    const struct {
        const char* what;
        std::string command;
        uint16_t status;
    } cases[] = {
        {"a block count that is not the data's", "0044FD0220" + key + block, 0x6700},
        {"a key of 15 bytes", "0044FD000F" + key.substr(0, 30), 0x6700},
        {"data that are not whole blocks", "0044FD0118" + key + block.substr(0, 16), 0x6700},
        {"a key slot of the card's own", "0044010110" + key, 0x6A86},
        {"SMS4 CBC without its IV", "8044FD0120" + key + block, 0x6985},
        {"an IV of 8 bytes", "8044030108" + block.substr(0, 16), 0x6700},
        {"data before any setup", "474D4B020010" + block, 0x6985},
        {"a setup of an unknown mode", "474D4B030014 00000008" + key, 0x6A80},
        {"an ECB setup that carries an IV", "474D4B030024 00000000" + key + block, 0x6700},
        {"another P1 in the streamed family", "474D4C030014 00000000" + key, 0x6A86},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host.Status(c.command), c.status) << c.what;
    // Data for the other cipher than the one set up.
    ASSERT_EQ(host.Status("474D4B010014 00000000" + key), 0x9000);
    EXPECT_EQ(host.Status("474D4B040010" + block), 0x6985);
    // A reset loses the cipher's state.
    EXPECT_EQ(host.Send(FromHex("474D4B020010" + block)).size(), 2u + 6u + 16u);
    card.Reset();
    EXPECT_EQ(host.Status("474D4B020010" + block), 0x6985);
}

} // namespace
} // namespace useal::test
