/*
 * Checks the DES block, ECB, padding and MAC routines against published vectors and against the
 * same operations done by OpenSSL. OpenSslCipher is the reference, and OpenSslMac builds both MAC
 * algorithms from it once PaddedByMethod2 has padded the data. Inputs come from Pattern, which
 * gives the same bytes again for the same size and seed, so a changed input can be detected.
 * Output buffers are often filled with 0xEE first, so that a byte written past the result, or by a
 * refused call, shows up.
 */
#include "crypto/des.h"

#include "foundation/owned.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace useal::test {
namespace {

// Single DES lives in OpenSSL's legacy provider.
Bytes OpenSslCipher(const char* name, ByteView key, ByteView data, bool encrypt, ByteView iv = {}) {
    // Loading a provider by hand stops OpenSSL from falling back to its default one, so that one
    // is loaded here too; DES-EDE-ECB comes from it. The statics load both once and keep them for
    // the rest of the process.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_TRUE(legacy && standard);
    const Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    // EVP_CipherUpdate may need room for one block more than its input, hence the 8 spare bytes;
    // the resize at the end cuts them off.
    Bytes out(data.size() + 8);
    int size = 0, last = 0;
    EXPECT_TRUE(cipher && context);
    // The ECB callers leave iv empty and so pass a null IV; the CBC call in OpenSslMac supplies
    // one.
    EXPECT_EQ(EVP_CipherInit_ex(context.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                encrypt ? 1 : 0),
              1);
    // Without this OpenSSL would add a padding block of its own when encrypting and look for one
    // when decrypting. With padding off the data must be whole blocks, or EVP_CipherFinal_ex
    // fails.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(context.get(), out.data(), &size, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(context.get(), out.data() + size, &last), 1);
    out.resize(size + last);
    return out;
}

// Appends the 80 byte first and then rounds up to a multiple of 8 with zeros, so whole blocks grow
// too: 13 bytes become 14 and then 16, 16 become 17 and then 24, and empty data becomes one block.
Bytes PaddedByMethod2(ByteView data) {
    Bytes padded = Join(data, FromHex("80"));
    padded.resize((padded.size() + 7) / 8 * 8);
    return padded;
}

// MAC algorithms 1 and 3 of ISO/IEC 9797-1, from OpenSSL's DES-CBC and DES-ECB.
std::string OpenSslMac(ByteView key, ByteView iv, ByteView data) {
    // In CBC mode the last ciphertext block depends on the whole message, so it serves as the
    // uncut MAC. Both algorithms share this pass under the first 8 key bytes.
    Bytes chain = OpenSslCipher("DES-CBC", key.first(8), PaddedByMethod2(data), true, iv);
    Bytes last(chain.end() - 8, chain.end());
    // The key length picks the algorithm: with 8 bytes the result stands as algorithm 1, with 16
    // it goes on to algorithm 3, which decrypts the last block under the second half and encrypts
    // it again under the first.
    if (key.size() == 16)
        last = OpenSslCipher("DES-ECB", key.first(8), OpenSslCipher("DES-ECB", key.last(8), last, false), true);
    // The MAC is cut to its leftmost 4 bytes, which is as much as the routines under test write.
    return ToHex(ByteView(last).first(4));
}

TEST(Des, GivesThePublishedVectors) {
    const struct {
        const char *key, *plain, *cipher;
    } vectors[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    };
    for (const auto& vector : vectors) {
        const Bytes key = FromHex(vector.key);
        Bytes block = FromHex(vector.plain);
        // Both calls work in place, with block as input and output, so decryption starts from the
        // ciphertext just checked and must bring back the plaintext.
        DesEncryptBlock(block.data(), key.data(), block.data());
        EXPECT_EQ(ToHex(block), vector.cipher) << vector.key;
        DesDecryptBlock(block.data(), key.data(), block.data());
        EXPECT_EQ(ToHex(block), vector.plain) << vector.key;
    }
}

TEST(Des, EqualsOpenSslOnRandomKeysInBothDirections) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        // The key has 16 bytes even for single DES, which must use just the first 8. Comparing
        // with OpenSSL under k1 shows that the second half has no effect.
        const Bytes key = Pattern(16, seed);
        const ByteView k1 = ByteView(key).first(8);
        // Seed 16 gives 8 bytes and seed 15 gives 128, the longest input the single DES routines
        // accept. Doubled further down, that reaches the 256 bytes of triple DES.
        const Bytes data = Pattern(8 * (seed % 16 + 1), seed + 1000);
        const ByteView block = ByteView(data).first(8);
        Bytes out(8);
        DesEncryptBlock(block.data(), key.data(), out.data());
        EXPECT_EQ(ToHex(out), ToHex(OpenSslCipher("DES-ECB", k1, block, true)));
        DesDecryptBlock(block.data(), key.data(), out.data());
        EXPECT_EQ(ToHex(out), ToHex(OpenSslCipher("DES-ECB", k1, block, false)));

        const int32_t length = static_cast<int32_t>(data.size());
        Bytes ecb(data.size());
        DesEcbEncrypt(ecb.data(), data.data(), length, key.data());
        EXPECT_EQ(ToHex(ecb), ToHex(OpenSslCipher("DES-ECB", k1, data, true)));
        DesEcbDecrypt(ecb.data(), data.data(), length, key.data());
        EXPECT_EQ(ToHex(ecb), ToHex(OpenSslCipher("DES-ECB", k1, data, false)));

        const Bytes doubled = Join(data, data);
        Bytes triple(doubled.size());
        EXPECT_EQ(TripleDesEcbEncrypt(triple.data(), doubled.data(), length * 2, key.data()), length * 2);
        EXPECT_EQ(ToHex(triple), ToHex(OpenSslCipher("DES-EDE-ECB", key, doubled, true)));
        // The single DES calls above read data directly; making the pattern afresh gives a clean
        // copy to hold it against.
        EXPECT_EQ(data, Pattern(data.size(), seed + 1000)) << "the input was changed";
    }
}

TEST(Des, IgnoresTheParityBits) {
    const Bytes key = Pattern(16, 5);
    Bytes flipped = key;
    // The low bit of each key byte is its parity bit and takes no part in the key schedule, so
    // flipping it in all 16 bytes leaves the same key in effect.
    for (uint8_t& byte : flipped)
        byte ^= 1;
    const Bytes data = Pattern(21, 6), iv = Pattern(8, 7);
    Bytes a(24), b(24);
    TripleDesEcbEncrypt(a.data(), data.data(), 21, key.data());
    TripleDesEcbEncrypt(b.data(), data.data(), 21, flipped.data());
    EXPECT_EQ(ToHex(a), ToHex(b));
    // The MAC overwrites just the first 4 bytes of a and b. The rest still holds the ciphertexts
    // compared above, so whole buffers can be compared again.
    DesRetailMac(key.data(), iv.data(), data.data(), a.data(), 21);
    DesRetailMac(flipped.data(), iv.data(), data.data(), b.data(), 21);
    EXPECT_EQ(ToHex(a), ToHex(b));
}

TEST(Iso9797Pad, AddsOneToEightBytes) {
    // The length goes in and comes back through the same variable: 0 and 7 become 8, 8 becomes 16
    // and 17 becomes 24. The caller's buffer therefore needs up to 8 bytes of room after the data.
    for (int32_t length = 0; length <= 17; ++length) {
        Bytes buffer(32, 0xEE);
        int32_t padded = length;
        ASSERT_EQ(Iso9797Pad(buffer.data(), &padded), 0);
        EXPECT_EQ(padded, (length / 8 + 1) * 8);
        // The expected buffer keeps 0xEE before the marker and after the padding. For length 5
        // that means 80 at index 5, zeros at 6 and 7, and 0xEE from 8 on; for length 7 the fill
        // range is empty.
        Bytes expected(32, 0xEE);
        expected[length] = 0x80;
        std::fill(expected.begin() + length + 1, expected.begin() + padded, 0);
        EXPECT_EQ(ToHex(buffer), ToHex(expected)) << length;
    }
    // A refusal returns -1 and leaves both the buffer and the length as they were.
    Bytes buffer(16, 0xEE);
    int32_t negative = -1;
    EXPECT_EQ(Iso9797Pad(buffer.data(), &negative), -1);
    EXPECT_EQ(Iso9797Pad(buffer.data(), nullptr), -1);
    int32_t length = 3;
    EXPECT_EQ(Iso9797Pad(nullptr, &length), -1);
    EXPECT_EQ(negative, -1);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(buffer, Bytes(16, 0xEE));
}

// A part block gains 80 00.. ; whole blocks, and nothing at all, are taken as they are.
TEST(DesEcb, PadsOnlyAPartBlock) {
    const Bytes key = Pattern(16, 9), data = Pattern(16, 10);
    const ByteView k1 = ByteView(key).first(8);
    Bytes out(24, 0xEE);
    // The padded length is returned, 16 for 13 bytes, so the output buffer needs room for the
    // rounded-up size.
    EXPECT_EQ(TripleDesEcbEncrypt(out.data(), data.data(), 13, key.data()), 16);
    EXPECT_EQ(ToHex(ByteView(out).first(16)),
              ToHex(OpenSslCipher("DES-EDE-ECB", key, Join(ByteView(data).first(13), FromHex("800000")), true)));
    // Iso9797Pad would add a whole block to 16 bytes, but ECB encryption adds none. The last 8
    // bytes of out still being 0xEE shows that no third block was written.
    EXPECT_EQ(TripleDesEcbEncrypt(out.data(), data.data(), 16, key.data()), 16);
    EXPECT_EQ(ToHex(ByteView(out).first(16)), ToHex(OpenSslCipher("DES-EDE-ECB", key, data, true)));
    EXPECT_EQ(ToHex(ByteView(out).last(8)), "EEEEEEEEEEEEEEEE");
    Bytes untouched(8, 0xEE);
    EXPECT_EQ(TripleDesEcbEncrypt(untouched.data(), data.data(), 0, key.data()), 0);
    EXPECT_EQ(untouched, Bytes(8, 0xEE));

    Bytes single(24, 0xEE), back(24, 0xEE);
    DesEcbEncrypt(single.data(), data.data(), 13, key.data());
    EXPECT_EQ(ToHex(ByteView(single).first(16)),
              ToHex(OpenSslCipher("DES-ECB", k1, Join(ByteView(data).first(13), FromHex("800000")), true)));
    EXPECT_EQ(ToHex(ByteView(single).last(8)), "EEEEEEEEEEEEEEEE");
    // Decryption does not strip the padding: 16 bytes come back, ending in 80 00 00, and the
    // caller has to know that 13 were meant.
    DesEcbDecrypt(back.data(), single.data(), 16, key.data());
    EXPECT_EQ(ToHex(ByteView(back).first(16)), ToHex(Join(ByteView(data).first(13), FromHex("800000"))));

    // Triple DES with K1 = K2 is single DES under K1.
    const Bytes sameHalves = Join(k1, k1);
    EXPECT_EQ(TripleDesEcbEncrypt(out.data(), data.data(), 13, sameHalves.data()), 16);
    EXPECT_EQ(ToHex(ByteView(out).first(16)), ToHex(ByteView(single).first(16)));
}

// Secure messaging enciphers a command's data into the same buffer, one byte further on.
TEST(DesEcb, OutputMayOverlapTheInput) {
    const Bytes key = Pattern(16, 11), data = Pattern(120, 12);
    // 120 bytes are 15 whole blocks and need no padding. These two results, made with separate
    // input and output, are the references for the overlapping runs.
    Bytes expected(128), triple(128);
    DesEcbEncrypt(expected.data(), data.data(), 120, key.data());
    TripleDesEcbEncrypt(triple.data(), data.data(), 120, key.data());

    // One leading byte, 120 of data and 8 spare make 129, which is just enough: 121 bytes pad to
    // 128 and are written from offset 1.
    Bytes buffer = Join(FromHex("00"), data, Bytes(8));
    // The first output block covers bytes 1 to 8, and byte 8 begins the second input block.
    // Writing each block out while later ones are still to be read from the source would spoil the
    // input.
    DesEcbEncrypt(buffer.data() + 1, buffer.data(), 121, key.data());
    Bytes reference(128);
    DesEcbEncrypt(reference.data(), Join(FromHex("00"), data).data(), 121, key.data());
    EXPECT_EQ(ToHex(ByteView(buffer).subspan(1, 128)), ToHex(reference));

    buffer = Join(data, Bytes(8));
    DesEcbEncrypt(buffer.data(), buffer.data(), 120, key.data());
    EXPECT_EQ(ToHex(ByteView(buffer).first(120)), ToHex(ByteView(expected).first(120)));
    DesEcbDecrypt(buffer.data(), buffer.data(), 120, key.data());
    EXPECT_EQ(ToHex(ByteView(buffer).first(120)), ToHex(data));
    buffer = Join(data, Bytes(8));
    EXPECT_EQ(TripleDesEcbEncrypt(buffer.data() + 3, buffer.data(), 120, key.data()), 120);
    EXPECT_EQ(ToHex(ByteView(buffer).subspan(3, 120)), ToHex(ByteView(triple).first(120)));
}

TEST(DesEcb, RefusesWhatItsWorkingBufferCannotHoldWithNothingWritten) {
    const Bytes key = Pattern(16, 13), data = Pattern(300, 14);
    enum Operation { Triple, Encrypt, Decrypt };
    // Encryption is judged by its padded length: 249 pads to 256 and fits triple DES, while 257
    // would need 264; 121 pads to 128 and fits single DES, while 129 would need 136. Decrypting 13
    // bytes is refused because they are not whole blocks. -8 and INT32_MIN are multiples of 8, so
    // a check for whole blocks alone would let them through.
    const struct {
        Operation operation;
        int32_t length;
        bool accepted;
    } cases[] = {
        {Triple, 256, true},  {Triple, 249, true},         {Triple, 257, false},  {Triple, -1, false},
        {Encrypt, 128, true}, {Encrypt, 121, true},        {Encrypt, 129, false}, {Encrypt, 136, false},
        {Encrypt, -8, false}, {Decrypt, 128, true},        {Decrypt, 136, false}, {Decrypt, 13, false},
        {Decrypt, -8, false}, {Decrypt, INT32_MIN, false},
    };
    for (const auto& c : cases) {
        Bytes out(320, 0xEE);
        int32_t written = 0;
        switch (c.operation) {
        case Triple:
            written = TripleDesEcbEncrypt(out.data(), data.data(), c.length, key.data());
            break;
        case Encrypt:
            DesEcbEncrypt(out.data(), data.data(), c.length, key.data());
            break;
        case Decrypt:
            DesEcbDecrypt(out.data(), data.data(), c.length, key.data());
            break;
        }
        // The single DES routines return nothing, so a change in the 0xEE fill is the one sign
        // that they accepted the input.
        const bool wrote = out != Bytes(320, 0xEE);
        EXPECT_EQ(wrote, c.accepted) << c.operation << " of " << c.length;
        if (c.operation == Triple) {
            // Both accepted lengths, 249 and 256, report the padded size.
            EXPECT_EQ(written, c.accepted ? 256 : 0) << c.length;
        }
    }

    // A length of 8 is acceptable, so the null pointer is what causes each refusal below. Where
    // the output itself is null, the call just has to return without a fault.
    Bytes out(16, 0xEE);
    EXPECT_EQ(TripleDesEcbEncrypt(out.data(), data.data(), 8, nullptr), 0);
    EXPECT_EQ(TripleDesEcbEncrypt(out.data(), nullptr, 8, key.data()), 0);
    EXPECT_EQ(TripleDesEcbEncrypt(nullptr, data.data(), 8, key.data()), 0);
    DesEcbEncrypt(out.data(), data.data(), 8, nullptr);
    DesEcbEncrypt(out.data(), nullptr, 8, key.data());
    DesEcbDecrypt(out.data(), nullptr, 8, key.data());
    DesEncryptBlock(data.data(), nullptr, out.data());
    DesDecryptBlock(nullptr, key.data(), out.data());
    DesEcbEncrypt(nullptr, data.data(), 8, key.data());
    DesEncryptBlock(data.data(), key.data(), nullptr);
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(DesMac, EqualsMacAlgorithms1And3BuiltFromOpenSsl) {
    // Steps by one up to 20, to meet every position within a block, and then by 13: 20, 33, 46 and
    // so on up to the limit.
    for (int32_t length = 0; length <= kDesMacLimit; length += length < 20 ? 1 : 13) {
        const Bytes key = Pattern(16, length), iv = Pattern(8, length + 500), data = Pattern(length, length + 900);
        // The routines may write 4 of these 8 bytes, hence the EEEEEEEE after each expected MAC.
        Bytes mac(8, 0xEE);
        ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), data.data(), mac.data(), length));
        EXPECT_EQ(ToHex(mac), OpenSslMac(ByteView(key).first(8), iv, data) + "EEEEEEEE") << length;
        ASSERT_TRUE(DesRetailMac(key.data(), iv.data(), data.data(), mac.data(), length));
        EXPECT_EQ(ToHex(mac), OpenSslMac(key, iv, data) + "EEEEEEEE") << length;
        EXPECT_EQ(data, Pattern(length, length + 900)) << "the data was changed";
    }
    // Empty data is MACed as the one padding block, with or without a pointer.
    const Bytes key = Pattern(16), iv = Pattern(8, 2);
    Bytes mac(4);
    // A null data pointer is accepted here because the length is 0; with a length of 8 it is
    // refused, as the last test shows.
    ASSERT_TRUE(DesRetailMac(key.data(), iv.data(), nullptr, mac.data(), 0));
    EXPECT_EQ(ToHex(mac), OpenSslMac(key, iv, {}));
}

// The retail MAC's extra steps undo each other when both halves of the key are equal.
TEST(DesMac, RetailMacWithEqualHalvesIsTheCbcMac) {
    // DesCbcMac gets the bare 8-byte key and DesRetailMac the 16-byte key that repeats it.
    const Bytes k1 = Pattern(8, 3), key = Join(k1, k1), iv = Pattern(8, 4), data = Pattern(40, 5);
    Bytes retail(4), cbc(4);
    ASSERT_TRUE(DesRetailMac(key.data(), iv.data(), data.data(), retail.data(), 40));
    ASSERT_TRUE(DesCbcMac(k1.data(), iv.data(), data.data(), cbc.data(), 40));
    EXPECT_EQ(ToHex(retail), ToHex(cbc));
}

TEST(DesMac, RefusesWhatItsWorkingBufferCannotHoldWithNothingWritten) {
    const Bytes key = Pattern(16), iv = Pattern(8, 2), data = Pattern(300, 3);
    Bytes mac(4, 0xEE);
    // 256 is refused here although TripleDesEcbEncrypt takes it: MAC padding adds at least one
    // byte, so 256 would grow to 264, whereas ECB adds nothing to whole blocks.
    for (const int32_t length : {256, 300, -1, INT32_MIN}) {
        EXPECT_FALSE(DesCbcMac(key.data(), iv.data(), data.data(), mac.data(), length)) << length;
        EXPECT_FALSE(DesRetailMac(key.data(), iv.data(), data.data(), mac.data(), length)) << length;
    }
    EXPECT_FALSE(DesCbcMac(nullptr, iv.data(), data.data(), mac.data(), 8));
    EXPECT_FALSE(DesRetailMac(key.data(), nullptr, data.data(), mac.data(), 8));
    EXPECT_FALSE(DesRetailMac(key.data(), iv.data(), nullptr, mac.data(), 8));
    EXPECT_FALSE(DesCbcMac(key.data(), iv.data(), data.data(), nullptr, 8));
    EXPECT_EQ(mac, Bytes(4, 0xEE));
}

} // namespace
} // namespace useal::test
