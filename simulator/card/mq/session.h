// What the card keeps in RAM: lost on every reset and power-up, never saved.
#pragma once

#include "simulator/card/mq/key_session.h"

#include <optional>

namespace useal::simulator::mq {

// What MANAGE SECURITY ENVIRONMENT set for the operation that follows it.
struct SecurityEnvironment {
    uint8_t p1 = 0;                   // 01 generate, 41 compute (sign or decipher with a private key), 81 decipher
    uint8_t templ = 0;                // B6 digital signature, B8 confidentiality, A4 authentication
    std::optional<uint8_t> algorithm; // 80 01 xx
    std::optional<uint8_t> keyId;     // 83 02 id type
    std::optional<uint8_t> keyType;
};

struct CardSession {
    // The current DF as the path of FIDs from the MF ({3F00, 5015}); empty when there is no MF or nothing selected.
    std::vector<uint16_t> dfPath;
    std::optional<uint16_t> currentEf;
    // The bits that verified PINs have granted in the current DF. Leaving the DF loses them.
    uint8_t securityBits = 0;
    // The last GET CHALLENGE, until a command uses it or a newer one replaces it.
    std::optional<std::array<uint8_t, 8>> challenge;
    SecurityEnvironment environment;
    KeySession keys;
};

} // namespace useal::simulator::mq
