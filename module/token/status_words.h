// The 16-bit status words of the command layer: what the card answers (SW1 SW2), and the three values of the module's
// own that no card sends.
#pragma once

#include <cstdint>

namespace useal {

inline constexpr uint16_t kSwSuccess = 0x9000;
// SW1 of "more answer bytes wait": SW2 says how many, 0 meaning 256 (fetched in pieces of 0x80).
inline constexpr uint8_t kSw1MoreData = 0x61;
inline constexpr uint16_t kSwFileLost = 0x6283;        // the current file must be selected again
inline constexpr uint16_t kSwWrongPinBase = 0x63C0;    // 63 Cx: wrong PIN, x tries left
inline constexpr uint16_t kSwSecurityNotMet = 0x6982;  // the access condition of the command is not met
inline constexpr uint16_t kSwPinBlocked = 0x6983;      // no tries left
inline constexpr uint16_t kSwFileNotFound = 0x6A82;    // no such file
inline constexpr uint16_t kSwNoRoom = 0x6A84;          // no space left for the file
inline constexpr uint16_t kSwKeyNotPermitted = 0x9090; // the on-card cipher refuses the key

// The module's own.
inline constexpr uint16_t kSwNoAnswer = 0xFFFF;        // the transmission failed, or the card gave no status word
inline constexpr uint16_t kSwCannotSerialise = 0xFFFE; // the command cannot be built
inline constexpr uint16_t kSwAnswerTooLong = 0xFFFD;   // the caller's answer buffer is too small

// 63 Cx: the card refused the PIN and counted the try.
constexpr bool IsWrongPin(uint16_t status) {
    return (status & 0xFFF0) == kSwWrongPinBase;
}

constexpr uint8_t TriesLeft(uint16_t status) {
    return status & 0x0F;
}

} // namespace useal
