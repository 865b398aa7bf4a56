// The other side of secure messaging, from OpenSSL's DES: what a card computes over a command that the driver sent.
#pragma once

#include "foundation/bytes.h"

namespace useal::test {

// ECB without padding; a 16-byte key is two-key triple DES.
Bytes OpenSslEcbEncrypt(ByteView key, ByteView data);

// ISO/IEC 9797-1 padding method 2, then MAC algorithm 1 (8-byte key) or 3 (16-byte key) from the initial value,
// cut to 4 bytes.
Bytes OpenSslMac(ByteView key, ByteView initialValue, ByteView data);

} // namespace useal::test
