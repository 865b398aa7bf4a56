// The block ciphers that run on the simulated card with the key in the command: SMS4 checked against OpenSSL's SM4,
// and the pieces that long data is sent in, written out by hand.
#include "driver_on_card.h"

#include "openssl_keys.h"
#include "support/hex.h"

namespace useal::test {
namespace {

constexpr uint32_t kSms4 = 12;

using Ciphers = DriverOnCard;

std::vector<std::string> Headers(const std::vector<simulator::Exchange>& log) {
    std::vector<std::string> headers;
    for (const auto& exchange : log)
        headers.push_back(ToHex(ByteView(exchange.command).first(4)));
    return headers;
}

TEST_F(Ciphers, Sms4CbcInPiecesEqualsOpenSslsAlsoInPlace) {
    const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), plain = Pattern(8016, 3);
    const Bytes expected = OpenSslSm4(true, key, iv, plain);
    Bytes chain = iv, out(plain.size());
    ASSERT_EQ(Token().SMS4CbcEncrypt(kSms4, key.data(), 16, chain.data(), plain.data(), out.data(), 8016), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(expected));
    // The IV holds the chaining value after the last whole piece of 4000 bytes.
    EXPECT_EQ(ToHex(chain), ToHex(ByteView(expected).subspan(4000 + 3984, 16)));

    const auto log = Sent();
    EXPECT_EQ(Headers(log),
              (std::vector<std::string>{"80440301", "8044FDFA", "80440301", "8044FDFA", "80440301", "8044FD01"}));
    ASSERT_EQ(log.size(), 6u);
    // The pieces ask for 4096 bytes until the first setup is sent again, and for nothing after it.
    EXPECT_EQ(ToHex(log[0].command), "8044030110" + ToHex(iv) + "001000");
    EXPECT_EQ(ToHex(log[1].command), "8044FDFA000FB0" + ToHex(key) + ToHex(ByteView(plain).first(4000)) + "001000");
    EXPECT_EQ(ToHex(log[2].command), "8044030110" + ToHex(ByteView(expected).subspan(3984, 16)));
    EXPECT_EQ(ToHex(log[3].command), "8044FDFA000FB0" + ToHex(key) + ToHex(ByteView(plain).subspan(4000, 4000)));
    EXPECT_EQ(ToHex(log[5].command), "8044FD0120" + ToHex(key) + ToHex(ByteView(plain).last(16)));

    Bytes buffer = expected;
    chain = iv;
    ASSERT_EQ(Token().SMS4CbcDecrypt(kSms4, key.data(), 16, chain.data(), buffer.data(), buffer.data(), 8016), CKR_OK);
    EXPECT_EQ(ToHex(buffer), ToHex(plain));
    EXPECT_EQ(ToHex(chain), ToHex(ByteView(expected).subspan(4000 + 3984, 16)));
}

TEST_F(Ciphers, Sms4CbcOfWholePiecesLeavesTheLastChainingValue) {
    const Bytes key = Pattern(16, 4), iv = Pattern(16, 5), plain = Pattern(8000, 6);
    const Bytes expected = OpenSslSm4(true, key, iv, plain);
    Bytes chain = iv, out(plain.size());
    ASSERT_EQ(Token().SMS4CbcEncrypt(kSms4, key.data(), 16, chain.data(), plain.data(), out.data(), 8000), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(expected));
    EXPECT_EQ(ToHex(chain), ToHex(ByteView(expected).last(16)));
    // So the next call goes on with the same chain.
    const Bytes more = Pattern(32, 7);
    Bytes next(32);
    ASSERT_EQ(Token().SMS4CbcEncrypt(kSms4, key.data(), 16, chain.data(), more.data(), next.data(), 32), CKR_OK);
    EXPECT_EQ(ToHex(Join(out, next)), ToHex(OpenSslSm4(true, key, iv, Join(plain, more))));
}

TEST_F(Ciphers, Sms4EcbSendsWholePiecesThenTheRestEvenWhenItIsEmpty) {
    const Bytes key = Pattern(16, 8), data = Pattern(4064 + 32, 9);
    Bytes out(data.size());
    ASSERT_EQ(Token().SMS4EcbCipher(kSms4, key.data(), 16, data.data(), out.data(), 4096, 1, 0), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(OpenSslSm4(true, key, {}, data)));
    auto log = Sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(ToHex(log[0].command), "0044FDFE000FF0" + ToHex(key) + ToHex(ByteView(data).first(4064)));
    EXPECT_EQ(ToHex(log[1].command), "0044FD0230" + ToHex(key) + ToHex(ByteView(data).last(32)));

    ASSERT_EQ(Token().SMS4EcbCipher(kSms4, key.data(), 16, out.data(), out.data(), 4064, 0, 0), CKR_OK);
    EXPECT_EQ(ToHex(ByteView(out).first(4064)), ToHex(ByteView(data).first(4064)));
    log = Sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(ToHex(log[1].command), "0044FE0010" + ToHex(key)) << "the key alone";

    ASSERT_EQ(Token().SMS4EcbCipher(kSms4, key.data(), 16, data.data(), out.data(), 0, 1, 0), CKR_OK);
    log = Sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(ToHex(log[0].command), "0044FD0010" + ToHex(key));
}

TEST_F(Ciphers, KeyedPiecesOfCbcAreJoinedByTheHost) {
    const Bytes key = Pattern(16, 10), data = Pattern(2 * 4064 + 48, 11);
    Bytes out(data.size()), back(data.size());
    const Bytes keyAndData = Join(key, data);
    const uint32_t total = static_cast<uint32_t>(keyAndData.size());
    ASSERT_EQ(Token().SymmCipherWithKey(0xFF, CKM_SMS4_CBC, keyAndData.data(), out.data(), total, 1), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(OpenSslSm4(true, key, Bytes(16, 0), data)));
    ASSERT_EQ(Token().SymmCipherWithKey(0xFF, CKM_SMS4_CBC, Join(key, out).data(), back.data(), total, 0), CKR_OK);
    EXPECT_EQ(ToHex(back), ToHex(data));
}

TEST_F(Ciphers, ArgumentsThatDoNotFitAreRefusedBeforeTheCardSeesThem) {
    const Bytes key = Pattern(17, 1), data = Pattern(48, 2), iv = Pattern(16, 3);
    Bytes out(48), chain = iv;
    EXPECT_EQ(Token().SMS4EcbCipher(kSms4, key.data(), 15, data.data(), out.data(), 48, 1, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SMS4EcbCipher(kSms4, key.data(), 17, data.data(), out.data(), 48, 1, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SMS4EcbCipher(kSms4, key.data(), 16, data.data(), out.data(), 47, 1, 0), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Token().SMS4CbcEncrypt(kSms4, key.data(), 15, chain.data(), data.data(), out.data(), 48),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SMS4CbcEncrypt(kSms4, key.data(), 16, nullptr, data.data(), out.data(), 48), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SMS4CbcDecrypt(kSms4, key.data(), 16, chain.data(), data.data(), out.data(), 40),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Token().SSF33EcbCipher(10, key.data(), 17, data.data(), out.data(), 48, 1, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SCB2CbcEncrypt(11, key.data(), 16, nullptr, data.data(), out.data(), 48), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SCB2EcbCipher(11, key.data(), 16, data.data(), out.data(), 20, 1, 0), CKR_DATA_LEN_RANGE);
    const Bytes keyAndData = Join(ByteView(key).first(16), data);
    EXPECT_EQ(Token().SymmCipherWithKey(0xFF, CKM_AES_ECB, keyAndData.data(), out.data(), 64, 1),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(Token().SymmCipherWithKey(0xFF, CKM_SMS4_ECB, keyAndData.data(), out.data(), 60, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SymmCipherWithKey(0xFF, CKM_SMS4_ECB, keyAndData.data(), out.data(), 15, 1), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(chain, iv);
}

// SSF33 and SCB2 are unpublished: their output is checked against the card's own single blocks.
struct StreamedCipher {
    const char* name;
    uint32_t algorithm;
    uint8_t setupCode;
    CK_RV (CToken6kMQ::*ecb)(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t, uint8_t);
    CK_RV(CToken6kMQ::*cbcEncrypt)
    (uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*, uint32_t);
    CK_RV(CToken6kMQ::*cbcDecrypt)
    (uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*, uint32_t);
};

TEST_F(Ciphers, Ssf33AndScb2StreamPiecesThroughOneChainOnTheCard) {
    const StreamedCipher ciphers[] = {
        {"SSF33", 10, 0x03, &CToken6kMQ::SSF33EcbCipher, &CToken6kMQ::SSF33CbcEncrypt, &CToken6kMQ::SSF33CbcDecrypt},
        {"SCB2", 11, 0x01, &CToken6kMQ::SCB2EcbCipher, &CToken6kMQ::SCB2CbcEncrypt, &CToken6kMQ::SCB2CbcDecrypt},
    };
    // Two whole pieces of 4032 bytes and a rest.
    const Bytes key = Pattern(16, 12), iv = Pattern(16, 13), plain = Pattern(8096, 14);
    const uint32_t size = static_cast<uint32_t>(plain.size());
    for (const StreamedCipher& cipher : ciphers) {
        SCOPED_TRACE(cipher.name);
        CToken6kMQ& token = Token();
        const auto ecb = [&](ByteView in, bool encrypt) {
            Bytes out(in.size());
            EXPECT_EQ((token.*cipher.ecb)(cipher.algorithm, key.data(), 16, in.data(), out.data(),
                                          static_cast<uint32_t>(in.size()), encrypt, 0),
                      CKR_OK);
            return out;
        };
        const auto xored = [](ByteView a, ByteView b) {
            Bytes out(a.begin(), a.end());
            for (size_t i = 0; i < out.size(); ++i)
                out[i] ^= b[i];
            return out;
        };

        Bytes cbc(size);
        ASSERT_EQ(
            (token.*cipher.cbcEncrypt)(cipher.algorithm, key.data(), 16, iv.data(), plain.data(), cbc.data(), size),
            CKR_OK);
        const auto log = Sent();
        ASSERT_EQ(log.size(), 4u);
        const std::string setup = ToHex(std::array<uint8_t, 1>{cipher.setupCode});
        const std::string data = ToHex(std::array<uint8_t, 1>{static_cast<uint8_t>(cipher.setupCode + 1)});
        EXPECT_EQ(ToHex(log[0].command), "474D4B" + setup + "002400000004" + ToHex(key) + ToHex(iv));
        EXPECT_EQ(ToHex(log[1].command), "474D4B" + data + "0FC0" + ToHex(ByteView(plain).first(4032)));
        EXPECT_EQ(ToHex(log[3].command), "474D4B" + data + "0020" + ToHex(ByteView(plain).last(32)));

        // The first block, and the first of the second piece, chained as CBC chains them.
        const ByteView blocks(cbc);
        EXPECT_EQ(ToHex(blocks.first(16)), ToHex(ecb(xored(ByteView(plain).first(16), iv), true)));
        EXPECT_EQ(ToHex(blocks.subspan(4032, 16)),
                  ToHex(ecb(xored(ByteView(plain).subspan(4032, 16), blocks.subspan(4016, 16)), true)));
        Bytes back(size);
        ASSERT_EQ(
            (token.*cipher.cbcDecrypt)(cipher.algorithm, key.data(), 16, iv.data(), cbc.data(), back.data(), size),
            CKR_OK);
        EXPECT_EQ(ToHex(back), ToHex(plain));
        EXPECT_EQ(ToHex(ecb(ecb(plain, true), false)), ToHex(plain));
        Sent();

        // No data: the setup alone.
        ASSERT_EQ((token.*cipher.ecb)(cipher.algorithm, key.data(), 16, plain.data(), back.data(), 0, 1, 0), CKR_OK);
        EXPECT_EQ(Headers(Sent()), std::vector<std::string>{"474D4B" + setup});
    }
}

} // namespace
} // namespace useal::test
