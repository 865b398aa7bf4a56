/*
 * Reads and writes the tag and length in front of a single BER element, leaving its content
 * uninterpreted. Reading takes the identifier, the tag and the length in order from one
 * ByteReader, whose position then marks where the content begins. Writing builds the header in a
 * small fixed array first, so its size is known before the caller's buffer is measured or written.
 */
#include "crypto/ber.h"

#include "foundation/byte_reader.h"

#include <array>
#include <cstring>

namespace useal {
namespace {

constexpr uint8_t kHighTagForm = 0x1F;
constexpr uint8_t kLongLengthForm = 0x80;
constexpr uint8_t kMore = 0x80; // in a tag octet: another one follows
constexpr uint8_t kIdentifierBits = 0xE0;
constexpr size_t kMostLengthOctets = 4;

// The tag number of the high-tag form, seven bits an octet; nothing when it is malformed or above a byte.
int32_t ReadHighTag(ByteReader& reader) {
    uint32_t number = 0;
    for (bool first = true;; first = false) {
        const uint8_t octet = reader.Read<uint8_t>();
        // Seven zero bits are refused in the first octet only; a later one may be zero, as in 81
        // 00 for 128.
        if (!reader.Ok() || (first && (octet & 0x7F) == 0))
            return -1;
        number = number << 7 | (octet & 0x7F);
        // Tested on every pass, so the number is at most 255 before the next shift and cannot
        // overflow: 81 48 gives 1 << 7 | 0x48 = 200.
        if (number > 0xFF)
            return -1;
        if ((octet & kMore) == 0)
            return static_cast<int32_t>(number);
    }
}

int64_t ReadLength(ByteReader& reader) {
    const uint8_t first = reader.Read<uint8_t>();
    if (first < kLongLengthForm)
        return reader.Ok() ? first : -1;
    const size_t octets = first & 0x7F;
    if (octets == 0 || octets > kMostLengthOctets) // indefinite, or beyond 32 bits
        return -1;
    // The octets come most significant first: 82 01 2C gives 0x01 << 8 | 0x2C = 300. With at most
    // four of them nothing is shifted out.
    uint32_t length = 0;
    for (size_t i = 0; i < octets; ++i)
        length = length << 8 | reader.Read<uint8_t>();
    return reader.Ok() && length <= INT32_MAX ? length : -1;
}

struct Header {
    std::array<uint8_t, 8> bytes{}; // at most 3 identifier and 5 length octets
    size_t size = 0;

    void Add(uint8_t octet) { bytes[size++] = octet; }
};

Header MakeHeader(uint8_t identifier, uint8_t tag, uint32_t contentLength) {
    Header header;
    if (tag < kHighTagForm) {
        header.Add(identifier | tag);
    } else {
        header.Add(identifier | kHighTagForm);
        // Tags 31 to 127 take one more octet, 128 to 255 two: 200 becomes 81 48.
        if (tag > 0x7F)
            header.Add(kMore | tag >> 7);
        header.Add(tag & 0x7F);
    }
    if (contentLength < kLongLengthForm) {
        header.Add(static_cast<uint8_t>(contentLength));
    } else {
        size_t octets = 1;
        // Stopping at four also keeps the shift below 32, the width of the value. For 300 the
        // count is 2 and the octets are 82 01 2C.
        while (octets < kMostLengthOctets && contentLength >> 8 * octets != 0)
            ++octets;
        header.Add(static_cast<uint8_t>(kLongLengthForm | octets));
        for (size_t i = octets; i-- > 0;)
            header.Add(static_cast<uint8_t>(contentLength >> 8 * i));
    }
    return header;
}

} // namespace

int32_t myasn1_get_object(const uint8_t* encoding, int32_t length, uint8_t* elementClass, uint8_t* constructed,
                          uint8_t* tag, const uint8_t** content, int32_t* contentLength) {
    if (encoding == nullptr || length < 2)
        return -1;
    ByteReader reader(ByteView(encoding, static_cast<size_t>(length)));
    const uint8_t identifier = reader.Read<uint8_t>();
    const int32_t number = (identifier & kHighTagForm) == kHighTagForm ? ReadHighTag(reader) : identifier & 0x1F;
    const int64_t size = number < 0 ? -1 : ReadLength(reader);
    if (size < 0 || static_cast<uint64_t>(size) > reader.Remaining())
        return -1;

    // Nothing is stored before this point, so a refused header leaves every out argument as it
    // was.
    if (elementClass != nullptr)
        *elementClass = identifier & 0xC0;
    if (constructed != nullptr)
        *constructed = identifier & 0x20;
    if (tag != nullptr)
        *tag = static_cast<uint8_t>(number);
    // After the length octets the reader has only content and trailing bytes left, so the
    // difference is the header's size.
    if (content != nullptr)
        *content = encoding + (length - reader.Remaining());
    if (contentLength != nullptr)
        *contentLength = static_cast<int32_t>(size);
    return static_cast<int32_t>(size);
}

int32_t myasn1_put_object(const uint8_t* content, int32_t contentLength, uint8_t classBits, uint8_t constructedBit,
                          uint8_t tag, uint8_t* output, int32_t* length) {
    if (contentLength < 0 || ((classBits | constructedBit) & ~kIdentifierBits) != 0)
        return -1;
    const Header header = MakeHeader(classBits | constructedBit, tag, static_cast<uint32_t>(contentLength));
    // The header is 2 to 8 bytes; testing by subtraction keeps the sum below from overflowing.
    if (contentLength > INT32_MAX - static_cast<int32_t>(header.size))
        return -1;
    const int32_t total = static_cast<int32_t>(header.size) + contentLength;

    if (output == nullptr) {
        if (length != nullptr)
            *length = total;
        return total;
    }
    if (length == nullptr || *length < total || (content == nullptr && contentLength != 0))
        return -1;
    // The content first, since a caller may have it where the header goes.
    if (contentLength != 0)
        std::memmove(output + header.size, content, static_cast<size_t>(contentLength));
    std::memcpy(output, header.bytes.data(), header.size);
    *length = total;
    return total;
}

} // namespace useal
