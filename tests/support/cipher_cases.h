// The block and stream ciphers that the token's mechanism list offers, each with OpenSSL's cipher that computes the
// same: one table for the tests of the session and of the shipped DLL.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <openssl/evp.h>

#include <span>

namespace useal::test {

struct CipherCase {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    size_t keySize;
    const EVP_CIPHER* (*cipher)();
    size_t ivSize;
    bool padded;
    bool rc2 = false; // the parameter leads with the effective bits
};

// The simulated card runs SCB2 as ARIA-128 and SSF33 as Camellia-128, ciphers that the module has no code for.
std::span<const CipherCase> CipherCases();

// The mechanism's parameter: the IV, after the effective bits (the key's, 128) for RC2.
Bytes CipherParameter(const CipherCase& test, const Bytes& iv);

// OpenSSL's answer for a whole message; `pad` adds or removes the block padding whose bytes equal its length. Empty
// when OpenSSL fails, which is also a test failure.
Bytes OpenSslCipher(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView data, bool encrypt, bool pad);

// DES, RC2 and RC4 live in OpenSSL's legacy provider; asking for one means asking for the default too.
void LoadLegacyCiphers();

} // namespace useal::test
