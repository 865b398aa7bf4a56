// Views of the token's key pairs that do not pass through the provider, for checking its signatures: the public keys
// read through the PKCS#11 interface of the same DLL, in the forms that the platform's software provider and OpenSSL
// take.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <windows.h>

#include <wincrypt.h>

namespace useal::test {

// An attribute of the only public key of `keyType` on the token of the first slot; empty, with a failed test, when
// there is not exactly one.
Bytes TokenPublicKeyAttribute(CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE attribute);

// The platform's PUBLICKEYBLOB of an RSA key with the exponent 65537 and the big-endian modulus.
Bytes RsaPublicKeyBlob(ByteView modulus);

// The SM2 PUBLICKEYBLOB of the provider for the point X || Y: the header, the algorithm, the bit length, X and Y.
Bytes Sm2PublicKeyBlob(ByteView point);

// OpenSSL's SM2 verification of r || s over the message, with the signer's Z over `identity` and the point X || Y.
bool OpenSslSm2VerifyMessage(ByteView point, ByteView identity, ByteView message, ByteView rs);

} // namespace useal::test
