/*
 * Tests a BER header writer and reader, the writer against OpenSSL's output and the reader against
 * encodings written out by hand. Both functions return a length on success and -1 on refusal. With
 * a null output the writer just reports the size needed; otherwise its length argument brings in
 * the room available and takes back the size written. The refusal tests preset buffers and outputs
 * with marker values, so that anything stored before a failure would show.
 */
#include "crypto/ber.h"

#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

namespace useal::test {
namespace {

// What OpenSSL writes for the same element: its header, then the content.
Bytes OpenSslElement(int constructed, int tag, int elementClass, ByteView content) {
    Bytes element(ASN1_object_size(constructed, static_cast<int>(content.size()), tag));
    unsigned char* end = element.data();
    // ASN1_put_object moves the pointer past the header it writes, so the content is copied to
    // where it then points.
    ASN1_put_object(&end, constructed, static_cast<int>(content.size()), tag, elementClass);
    std::ranges::copy(content, end);
    return element;
}

TEST(Ber, PutWritesWhatOpenSslWrites) {
    const Bytes content = Pattern(65537);
    // The tags sit where the identifier changes length: 30 is the last to fit in one byte, 31
    // needs a second, 127 is the last with one base-128 digit and 128 the first with two.
    // Constructed is given as the bit 0x20 itself, which OpenSSL takes as 0 or 1.
    const struct {
        uint8_t elementClass, constructed, tag;
    } identifiers[] = {
        {0x00, 0x00, 2},   {0x00, 0x20, 16},  {0x40, 0x00, 30},  {0x80, 0x20, 31},
        {0xC0, 0x00, 127}, {0x80, 0x00, 128}, {0x00, 0x20, 200}, {0x40, 0x20, 255},
    };
    for (const auto& id : identifiers) {
        // The sizes sit on both sides of each change in the length field: 127 takes one byte, 128
        // becomes 81 80, 256 becomes 82 01 00 and 65536 becomes 83 01 00 00.
        for (const int32_t size : {0, 1, 127, 128, 200, 255, 256, 65535, 65536}) {
            const Bytes expected =
                OpenSslElement(id.constructed ? 1 : 0, id.tag, id.elementClass, ByteView(content).first(size));
            int32_t length = -7;
            EXPECT_EQ(
                myasn1_put_object(content.data(), size, id.elementClass, id.constructed, id.tag, nullptr, &length),
                static_cast<int32_t>(expected.size()));
            EXPECT_EQ(length, static_cast<int32_t>(expected.size()));

            // Four bytes beyond the element stay EE if the writer keeps to its size, though it is
            // told that it may use them.
            Bytes element(expected.size() + 4, 0xEE);
            length = static_cast<int32_t>(element.size());
            ASSERT_EQ(myasn1_put_object(content.data(), size, id.elementClass, id.constructed, id.tag, element.data(),
                                        &length),
                      static_cast<int32_t>(expected.size()));
            EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
            // The first 16 bytes are compared as hex so that a wrong header can be read in the
            // failure message; the full comparison below says only whether the rest agrees.
            EXPECT_EQ(ToHex(ByteView(element).first(std::min<size_t>(expected.size(), 16))),
                      ToHex(ByteView(expected).first(std::min<size_t>(expected.size(), 16))))
                << "tag " << int{id.tag} << ", " << size << " bytes";
            EXPECT_TRUE(std::ranges::equal(ByteView(element).first(expected.size()), expected));
            EXPECT_EQ(ToHex(ByteView(element).last(4)), "EEEEEEEE");
        }
    }
    // Tag 200 is 1 * 128 + 72, written 81 48 after the 1F, and length 200 is 81 C8. Five header
    // bytes and 200 of content fill the 205 exactly.
    Bytes element(205);
    int32_t length = 205;
    ASSERT_EQ(myasn1_put_object(content.data(), 200, 0x00, 0x00, 200, element.data(), &length), 205);
    EXPECT_EQ(ToHex(ByteView(element).first(5)), "1F814881C8");
}

TEST(Ber, PutRefusesWhatItCannotWriteWithNothingWritten) {
    const Bytes content = Pattern(200);
    Bytes element(203, 0xEE);
    // The element needs 04 81 C8 and 200 bytes, 203 in all, so this room is one byte short.
    int32_t length = 202;
    EXPECT_EQ(myasn1_put_object(content.data(), 200, 0, 0, 4, element.data(), &length), -1);
    EXPECT_EQ(length, 202);
    // With a buffer but no length the writer can't know its room, so it refuses.
    EXPECT_EQ(myasn1_put_object(content.data(), 200, 0, 0, 4, element.data(), nullptr), -1);
    // Now the room is enough, and the refusals that follow must come from the other arguments.
    length = 203;
    EXPECT_EQ(myasn1_put_object(nullptr, 200, 0, 0, 4, element.data(), &length), -1);
    EXPECT_EQ(myasn1_put_object(content.data(), -1, 0, 0, 4, element.data(), &length), -1);
    // The content length alone fits in 32 signed bits, but with a header added the total does not,
    // even for a size query.
    EXPECT_EQ(myasn1_put_object(content.data(), INT32_MAX, 0, 0, 4, nullptr, &length), -1);
    // Class or constructed bits that would reach into the tag number.
    EXPECT_EQ(myasn1_put_object(content.data(), 200, 0x01, 0, 4, element.data(), &length), -1);
    EXPECT_EQ(myasn1_put_object(content.data(), 200, 0, 1, 4, element.data(), &length), -1);
    EXPECT_EQ(length, 203);
    EXPECT_EQ(element, Bytes(203, 0xEE));
    // A size query needs neither the content nor a length to store.
    EXPECT_EQ(myasn1_put_object(nullptr, 200, 0, 0, 4, nullptr, nullptr), 203);
}

// Whoever keeps the content where the header will go gets the whole element in place.
TEST(Ber, PutMayWriteOverItsContent) {
    const Bytes content = Pattern(300);
    // The content starts at the front with four spare bytes behind it. It has to move up by four
    // before the header 30 82 01 2C (012C is 300) goes in, or its first bytes would be lost.
    Bytes buffer = Join(content, Bytes(4));
    int32_t length = static_cast<int32_t>(buffer.size());
    ASSERT_EQ(myasn1_put_object(buffer.data(), 300, 0x00, 0x20, 16, buffer.data(), &length), 304);
    EXPECT_EQ(buffer, Join(FromHex("3082012C"), content));
}

TEST(Ber, GetReadsTheHeader) {
    const Bytes bytes256 = Pattern(256);
    // The answer is the content length and the offset is the header's size. In BF 81 48 00 the
    // first byte joins class 80, the constructed bit 20 and the mark 1F; 81 48 gives tag 200, and
    // the content starts at 4.
    const struct {
        Bytes encoding;
        int32_t answer;
        uint8_t elementClass, constructed, tag;
        int32_t offset;
    } cases[] = {
        {FromHex("020105"), 1, 0x00, 0x00, 2, 2},
        {FromHex("3003020105"), 3, 0x00, 0x20, 16, 2},
        {Join(FromHex("04820100"), bytes256), 256, 0x00, 0x00, 4, 4},
        {Join(FromHex("0481 05"), Pattern(5)), 5, 0x00, 0x00, 4, 3}, // a long form that the short one could say
        {FromHex("9F1F0100"), 1, 0x80, 0x00, 31, 3},
        {FromHex("BF8148 00"), 0, 0x80, 0x20, 200, 4},
    };
    for (const auto& c : cases) {
        // The presets differ from every expected value, so an output left unset would fail its
        // check.
        uint8_t elementClass = 0xEE, constructed = 0xEE, tag = 0xEE;
        const uint8_t* content = nullptr;
        int32_t contentLength = -7;
        EXPECT_EQ(myasn1_get_object(c.encoding.data(), static_cast<int32_t>(c.encoding.size()), &elementClass,
                                    &constructed, &tag, &content, &contentLength),
                  c.answer)
            << ToHex(c.encoding);
        EXPECT_EQ(elementClass, c.elementClass) << ToHex(c.encoding);
        EXPECT_EQ(constructed, c.constructed) << ToHex(c.encoding);
        EXPECT_EQ(tag, c.tag) << ToHex(c.encoding);
        // The content pointer leads into the caller's buffer, so it is good only as long as that
        // buffer is.
        EXPECT_EQ(content, c.encoding.data() + c.offset) << ToHex(c.encoding);
        EXPECT_EQ(contentLength, c.answer);
    }
    const Bytes element = FromHex("020105");
    EXPECT_EQ(myasn1_get_object(element.data(), 3, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(Ber, GetRefusesWhatItCannotRead) {
    // Several are wrong by the least amount: 0100 promises 256 bytes and 255 follow, 80000000 is
    // one above INT32_MAX, and 82 01 is tag 257. The five length octets say just 1, so it is their
    // number that is refused.
    const Bytes refused[] = {
        Join(FromHex("04820100"), Pattern(255)), // content that runs past the end
        FromHex("3080 0000"),                    // indefinite length
        FromHex("0485 0000000001 00"),           // five length octets
        FromHex("0484 80000000"),                // beyond a signed 32-bit length
        FromHex("9F800100"),                     // a tag number with a leading zero digit
        FromHex("9F8201 00"),                    // a tag number above one byte
        FromHex("9F81"),                         // a tag number that runs past the end
        FromHex("048201"),                       // length octets that run past the end
        FromHex("02"),
    };
    for (const Bytes& encoding : refused) {
        uint8_t tag = 0xEE;
        int32_t contentLength = -7;
        EXPECT_EQ(myasn1_get_object(encoding.data(), static_cast<int32_t>(encoding.size()), nullptr, nullptr, &tag,
                                    nullptr, &contentLength),
                  -1)
            << ToHex(encoding);
        // A refusal leaves the caller's variables as they were.
        EXPECT_EQ(tag, 0xEE);
        EXPECT_EQ(contentLength, -7);
    }
    const Bytes element = FromHex("020105");
    EXPECT_EQ(myasn1_get_object(nullptr, 3, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(myasn1_get_object(element.data(), -3, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

} // namespace
} // namespace useal::test
