#include "token/apdu.h"

namespace useal {

CApdu::CApdu(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* data, uint32_t le)
    : cla(cla), ins(ins), p1(p1), p2(p2), lc(lc), le(le) {
    if (lc != 0 && data)
        this->data.assign(data, data + lc);
}

void CApdu::SetData(const uint8_t* bytes, uint32_t length) {
    if (bytes)
        data.assign(bytes, bytes + length);
    else
        data.clear();
}

// Short form: CLA INS P1 P2, then Lc and the data, then at most 3 bytes of Le. A command long enough for more is
// read with the extended Lc 00 Lc1 Lc2. A 5-byte command must end in 00: an Le alone is written 00 Le.
std::optional<CApdu> CApdu::Parse(ByteView command) {
    if (command.size() < 4)
        return std::nullopt;
    CApdu apdu(command[0], command[1], command[2], command[3]);
    if (command.size() == 4)
        return apdu;
    if (command.size() == 5 && command[4] != 0)
        return std::nullopt;

    size_t lc = command[4];
    size_t position = 5;
    if (command.size() > lc + 10) {
        lc = command[4] * 256u + command[5];
        if (command.size() <= lc + 10)
            return std::nullopt;
        lc = lc * 256 + command[6];
        position = 7;
    }
    if (position + lc > command.size())
        return std::nullopt;
    const ByteView data = command.subspan(position, lc);
    const ByteView le = command.subspan(position + lc);
    if (le.size() > 3)
        return std::nullopt;

    apdu.lc = static_cast<uint32_t>(lc);
    apdu.data.assign(data.begin(), data.end());
    for (const uint8_t byte : le)
        apdu.le = apdu.le << 8 | byte;
    return apdu;
}

} // namespace useal
