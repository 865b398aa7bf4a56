// One command APDU as the driver builds it, before secure messaging turns it into bytes.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <optional>

namespace useal {

class CApdu {
public:
    CApdu() = default;
    // Copies `lc` bytes of `data` when both are given.
    CApdu(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc = 0, const uint8_t* data = nullptr,
          uint32_t le = 0);

    // Replaces the data and leaves `lc` as it is: the serialiser reads `lc` bytes, so keep them at least as many.
    void SetData(const uint8_t* bytes, uint32_t length);

    // A raw command CLA INS P1 P2 [Lc data] [Le] as an outside caller writes it, with short or extended lengths.
    // Nothing for a malformed one.
    static std::optional<CApdu> Parse(ByteView command);

    // Only the low byte of the four header fields goes on the wire.
    uint32_t cla = 0;
    uint32_t ins = 0;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    uint32_t lc = 0; // the data length as the command states it; 0: no data field
    uint32_t le = 0; // the expected answer length; 0: no Le field
    // Commands carry PIN blocks and keys.
    SecureBytes data;
};

} // namespace useal
