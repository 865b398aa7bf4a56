// The 128-bit block ciphers of the card's cipher commands and of its key imports.
//
// SM1 (which the host calls SCB2) and SSF33 are not published. The card stands in for them with two distinct
// published 128-bit ciphers, neither of which the host runs in software, so that a host that computes on its own what
// belongs on the card is caught: SM1 is ARIA-128 here and SSF33 is Camellia-128. SMS4 is SM4.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <optional>

namespace useal::simulator::mq {

enum class BlockCipher : uint8_t { Sm1, Ssf33, Sms4 };

inline constexpr size_t kBlockSize = 16;
inline constexpr size_t kBlockKeySize = 16;

// ECB when `iv` is empty, else CBC from that 16-byte IV; whole blocks, no padding. Nothing for a key that is not
// 16 bytes or data that is not whole blocks.
std::optional<SecretBytes> RunBlockCipher(BlockCipher cipher, bool encrypt, ByteView key, ByteView iv, ByteView data);

// The chaining value after CBC over `input` to `output`: the last ciphertext block.
ByteView ChainingValue(bool encrypt, ByteView input, ByteView output);

} // namespace useal::simulator::mq
