// The identifier and length octets of one BER element (ITU-T X.690): read to see whether a serial number comes wrapped
// in a DER header, written in front of a certificate. Definite lengths only, of at most 4 octets.
#pragma once

#include <cstdint>

namespace useal {

// Reads the header of the element at `encoding`. The content length, or -1 when the header is malformed, uses the
// indefinite length, has a tag number above 255, or announces content that runs past `length`. Each out argument
// may be null: the class and constructed bits as they stand in the identifier octet (class 0x00, 0x40, 0x80 or
// 0xC0, constructed 0x20 or 0), the tag number, where the content begins and its length.
int32_t myasn1_get_object(const uint8_t* encoding, int32_t length, uint8_t* elementClass, uint8_t* constructed,
                          uint8_t* tag, const uint8_t** content, int32_t* contentLength);

// Writes the header and the content: the length of the whole element, or -1. The class and constructed bits are
// given as they stand in the identifier octet and or-ed into it; bits below 0x20 in either are refused.
// Without an output only the length is answered, and stored in *length when that is given. With one, *length must
// hold at least the element's length (else -1 and nothing written) and is set to it. The output may overlap the
// content.
int32_t myasn1_put_object(const uint8_t* content, int32_t contentLength, uint8_t classBits, uint8_t constructedBit,
                          uint8_t tag, uint8_t* output, int32_t* length);

} // namespace useal
