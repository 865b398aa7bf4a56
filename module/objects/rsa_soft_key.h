// The software half of an RSA key object: Mbed TLS's RSA context, filled from and read out as big-endian components.
// Session keys sign and decrypt with it; every key encrypts and verifies with it.
#pragma once

#include "foundation/bytes.h"
#include "foundation/owned.h"

#include <mbedtls/rsa.h>

#include <cstdint>

namespace useal {

// The eight numbers of a key, in the order of their attributes.
enum class RsaPart : uint8_t { N, E, D, P, Q, DP, DQ, QP };
inline constexpr size_t kRsaPartCount = 8;

class CRsaSoftKey {
public:
    CRsaSoftKey() = default;

    // Forgets every number.
    void Clear();

    // Sets one number from its big-endian bytes; false when the library refuses it.
    bool Set(RsaPart part, ByteView value);
    // The number big-endian in its own length (empty for zero); wiped when freed, as a private one must be.
    SecureBytes Get(RsaPart part) const;

    // Makes the context usable for the public operation (N and E), or for both (all eight, the CRT values derived
    // where they are zero). False when the numbers do not form such a key.
    bool CompletePublic();
    bool CompletePrivate();

    // Mbed TLS's own check of a complete private key.
    bool CheckPrivate() const;
    // D := E^-1 mod (P-1)(Q-1); false when a step fails.
    bool RecomputePrivateExponent();

    bool HasModulus() const;
    // The number of significant bytes of N.
    size_t ModulusLength() const;

    // The raw operations on one block of exactly ModulusLength() bytes; `out` has as many. False on any failure of
    // the library, a value not below N among them.
    bool Public(ByteView block, ByteSpan out);
    bool Private(ByteView block, ByteSpan out);
    // PKCS#1 v1.5 block type 2 encryption with random padding into ModulusLength() bytes.
    bool EncryptPkcs1(ByteView data, ByteSpan out);

    // A new key pair of `bits` with the public exponent 65537; false, with the context cleared, on failure.
    bool Generate(uint32_t bits);

private:
    static void _Init(mbedtls_rsa_context* context) { mbedtls_rsa_init(context, MBEDTLS_RSA_PKCS_V15, 0); }
    mbedtls_mpi& _Number(RsaPart part);
    const mbedtls_mpi& _Number(RsaPart part) const;

    OwnedContext<mbedtls_rsa_context, _Init, mbedtls_rsa_free> m_context;
};

} // namespace useal
