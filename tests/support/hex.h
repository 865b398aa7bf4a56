// Bytes written as hexadecimal text, for test vectors and for readable failures.
#pragma once

#include "foundation/bytes.h"

#include <string>

namespace useal::test {

// Blanks may stand between the bytes.
Bytes FromHex(std::string_view text);

// Upper case, no blanks.
std::string ToHex(ByteView bytes);

// Bytes without a short period, the same for the same seed.
Bytes Pattern(size_t size, uint32_t seed = 1);

} // namespace useal::test
