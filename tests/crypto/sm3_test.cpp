/*
 * Checks the SM3 hash and the key derivation built on it against known digests and against
 * OpenSSL's own SM3. A one-shot OpenSSL helper supplies the expected value, while the code under
 * test runs through init, update and final, in that order, with the message cut in many ways.
 * Output buffers are mostly larger than the result and prefilled with 0xEE, so a write past the
 * end shows as a changed byte. The derivation tests build their expected key from the OpenSSL
 * helper alone, so they do not depend on the hash under test.
 */
#include "crypto/sm3.h"

#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace useal::test {
namespace {

// The checks here are EXPECT, not ASSERT, because a fatal assertion can only return from a void
// function.
Bytes OpenSslSm3(ByteView data) {
    Bytes digest(kSm3DigestSize);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sm3(), nullptr), 1);
    EXPECT_EQ(size, kSm3DigestSize);
    return digest;
}

// The buffer is 8 bytes longer than a full digest and is returned whole: callers cut out the
// digest and look at the 0xEE bytes behind it. A shortened output leaves more of them, 20 for 160
// bits.
Bytes Sm3(ByteView data, uint32_t outputBits = 256) {
    SM3_CTX context;
    SM3_Init(&context, outputBits);
    SM3_Update(&context, data.data(), data.size());
    Bytes digest(kSm3DigestSize + 8, 0xEE);
    SM3_Final(digest.data(), &context);
    return digest;
}

TEST(Sm3, GivesTheDigestsOfTheStandardsExamples) {
    std::string abcd16;
    // 16 times 4 bytes is 64, exactly one block, so the padding needs a second block of its own.
    for (int i = 0; i < 16; ++i)
        abcd16 += "abcd";
    const struct {
        std::string message;
        const char* digest;
    } examples[] = {
        {"abc", "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        {abcd16, "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
    };
    for (const auto& example : examples) {
        const Bytes digest = Sm3(TextBytes(example.message));
        EXPECT_EQ(ToHex(ByteView(digest).first(kSm3DigestSize)), example.digest) << example.message;
        EXPECT_EQ(ToHex(ByteView(digest).last(8)), "EEEEEEEEEEEEEEEE");
    }
}

// Every length around the padding's turns (55, 56, 64 bytes and their multiples), fed in pieces of any size.
TEST(Sm3, EqualsOpenSslForEveryLengthAndAnySplit) {
    // The fixed seed gives the same splits on every run, so a failing length can be repeated.
    std::mt19937 random(7);
    for (size_t length = 0; length <= 300; ++length) {
        const Bytes message = Pattern(length, static_cast<uint32_t>(length));
        SM3_CTX context;
        SM3_Init(&context, 256);
        // For length 0 the loop does not run, and final directly follows init: the digest of the
        // empty message.
        for (size_t done = 0; done < length;) {
            // Pieces are 0 to 79 bytes, cut to what is left. A 0 makes an empty update that must
            // change nothing, and the loop tries again; a piece above 64 spans more than one block
            // in a single call.
            const size_t piece = std::min<size_t>(length - done, random() % 80);
            SM3_Update(&context, message.data() + done, piece);
            done += piece;
        }
        Bytes digest(kSm3DigestSize);
        SM3_Final(digest.data(), &context);
        ASSERT_EQ(ToHex(digest), ToHex(OpenSslSm3(message))) << length << " bytes";
    }
    const Bytes large = Pattern(100000);
    EXPECT_EQ(ToHex(ByteView(Sm3(large)).first(kSm3DigestSize)), ToHex(OpenSslSm3(large)));
    // Part of a block first, then the rest in one call: the buffer is filled from it and the whole blocks behind
    // are hashed from the caller's bytes; or a call that only fills the buffer, then the rest.
    for (const size_t first : {1, 37, 63})
        for (const bool fillFirst : {false, true}) {
            SM3_CTX context;
            SM3_Init(&context, 256);
            // With first = 37 the filling call gets 64 - 37 = 27 bytes and ends exactly on the
            // block boundary. Without filling, second is 0 and the middle update is an empty one.
            const size_t second = fillFirst ? kSm3BlockSize - first : 0;
            SM3_Update(&context, large.data(), first);
            SM3_Update(&context, large.data() + first, second);
            SM3_Update(&context, large.data() + first + second, large.size() - first - second);
            Bytes digest(kSm3DigestSize);
            SM3_Final(digest.data(), &context);
            EXPECT_EQ(ToHex(digest), ToHex(OpenSslSm3(large))) << first << (fillFirst ? ", filled" : "");
        }
}

// A caller that feeds one byte per call, and a long message in large pieces that each leave part of a block behind:
// the buffered bytes and the whole blocks taken from the caller's bytes must meet exactly at every turn.
TEST(Sm3, EqualsOpenSslOneByteAtATimeAndForALongMessage) {
    const Bytes shortMessage = Pattern(1000, 11);
    SM3_CTX context;
    SM3_Init(&context, 256);
    for (const uint8_t byte : shortMessage)
        SM3_Update(&context, &byte, 1);
    Bytes digest(kSm3DigestSize);
    SM3_Final(digest.data(), &context);
    EXPECT_EQ(ToHex(digest), ToHex(OpenSslSm3(shortMessage)));

    const Bytes longMessage = Pattern((4u << 20) + 7, 12);
    // The same context is used again after final, so init must clear the state and the count of
    // the short message.
    SM3_Init(&context, 256);
    // One byte short of a multiple of 64, so the buffered rest shrinks with each piece: 63, 62,
    // 61, then 60 bytes. Four pieces cover 4194300 of the 4194311 bytes, and the last call brings
    // 11, which complete a block and leave 7.
    constexpr size_t kPiece = (1u << 20) - 1;
    for (size_t done = 0; done < longMessage.size(); done += kPiece)
        SM3_Update(&context, longMessage.data() + done, std::min(kPiece, longMessage.size() - done));
    SM3_Final(digest.data(), &context);
    EXPECT_EQ(ToHex(digest), ToHex(OpenSslSm3(longMessage)));
}

// The shortened outputs fold the words of the full digest; they are not its first bytes.
TEST(Sm3, ShortenedOutputsFoldTheDigestWords) {
    const Bytes message = Pattern(77);
    const Bytes full = OpenSslSm3(message);
    // Word i is read big-endian from bytes 4i to 4i + 3, for i from 0 to 7. The bytes are widened
    // to uint32_t first, since a shift by 24 on a promoted int could reach the sign bit.
    const auto word = [&](int i) {
        return uint32_t{full[4 * i]} << 24 | uint32_t{full[4 * i + 1]} << 16 | uint32_t{full[4 * i + 2]} << 8 |
               full[4 * i + 3];
    };
    const auto hex = [](std::initializer_list<uint32_t> words) {
        Bytes bytes;
        for (const uint32_t w : words)
            Append(bytes, BigEndian(w));
        return ToHex(bytes);
    };
    // 160 bits give five folded words and 192 give six; for 32 and 0 the full digest is expected,
    // as for 256.
    const struct {
        uint32_t bits;
        std::string expected;
    } outputs[] = {
        {160, hex({word(0) ^ word(1) ^ word(4), word(1) ^ word(2) ^ word(5), word(2) ^ word(6), word(3) ^ word(7),
                   word(3) ^ word(6)})},
        {192, hex({word(0) ^ word(1) ^ word(4), word(1) ^ word(5), word(2) ^ word(6), word(3) ^ word(7),
                   word(2) ^ word(5), word(3) ^ word(6)})},
        {256, ToHex(full)},
        {32, ToHex(full)},
        {0, ToHex(full)},
    };
    for (const auto& output : outputs) {
        // The size comes from the code under test, and a wrong one fails below, because the hex
        // strings then differ in length.
        const size_t size = Sm3OutputSize(output.bits);
        const Bytes digest = Sm3(message, output.bits);
        EXPECT_EQ(ToHex(ByteView(digest).first(size)), output.expected) << output.bits;
        EXPECT_TRUE(std::ranges::all_of(ByteView(digest).subspan(size), [](uint8_t b) { return b == 0xEE; }))
            << output.bits << " bits wrote beyond " << size << " bytes";
    }
}

TEST(Sm3Kdf, ConcatenatesTheHashesOfZAndACounter) {
    const Bytes z = Pattern(64, 3);
    Bytes expected;
    // Hash number n covers z followed by n as four big-endian bytes, counted from 1. Four hashes
    // make 128 bytes, the longest key asked for below; a longer one would need more rounds here.
    for (uint32_t counter = 1; counter <= 4; ++counter)
        Append(expected, OpenSslSm3(Join(z, BigEndian(counter))));
    // The lengths lie on and around the 32-byte hash: 33 takes the whole first hash and one byte
    // of the second, 100 takes three hashes and 4 bytes of the fourth.
    for (const int32_t length : {1, 31, 32, 33, 64, 100, 128}) {
        Bytes key(length + 4, 0xEE);
        ASSERT_EQ(SM3_KDF(z.data(), static_cast<int32_t>(z.size()), length, key.data()), 1);
        EXPECT_EQ(ToHex(ByteView(key).first(length)), ToHex(ByteView(expected).first(length))) << length;
        EXPECT_EQ(ToHex(ByteView(key).last(4)), "EEEEEEEE") << length;
    }
}

TEST(Sm3Kdf, RefusesMissingInputWithNothingWritten) {
    const Bytes z = Pattern(64);
    Bytes key(16, 0xEE);
    const Bytes untouched = key;
    // Each refused call spoils one argument and keeps the others valid, so a 0 can be traced to
    // that argument.
    EXPECT_EQ(SM3_KDF(nullptr, 64, 16, key.data()), 0);
    EXPECT_EQ(SM3_KDF(z.data(), 0, 16, key.data()), 0);
    EXPECT_EQ(SM3_KDF(z.data(), -1, 16, key.data()), 0);
    EXPECT_EQ(SM3_KDF(z.data(), 64, -1, key.data()), 0);
    EXPECT_EQ(SM3_KDF(z.data(), 64, 16, nullptr), 0);
    // A length of 0 is no error: the call succeeds and writes nothing, which the comparison after
    // all the calls confirms too.
    EXPECT_EQ(SM3_KDF(z.data(), 64, 0, key.data()), 1);
    EXPECT_EQ(key, untouched);
}

} // namespace
} // namespace useal::test
