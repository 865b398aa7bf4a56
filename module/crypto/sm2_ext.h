// SM2 with keys handed in as raw bytes, computed in software on the recommended 256-bit curve: encryption and
// verification with a public key X || Y (32 bytes each, big-endian, without the 0x04 byte), decryption and signature
// with a 32-byte private key. The caller computes the digest e (SM3 of Z and the message); r || s are 32 bytes each.
#pragma once

#include "share/SM2/sm2_arith.h"

#include <cstdint>

namespace useal {

// A prime-field curve in the form OpenSSL's group is built from: parameters as upper-case hexadecimal text.
struct SM2_CURVE_DATA {
    int32_t fieldType; // kSm2PrimeField; any other kind of field is refused
    const char* p;
    const char* a;
    const char* b;
    const char* gx;
    const char* gy;
    const char* n;
    uint32_t cofactor; // not read: the group is built with cofactor 1
    const uint8_t* seed;
    size_t seedLength;
};

// OpenSSL's identifier of a prime field (NID_X9_62_prime_field).
inline constexpr int32_t kSm2PrimeField = 406;

// The recommended curve of GM/T 0003.5-2012.
inline constexpr SM2_CURVE_DATA g_sm2CurveData{
    .fieldType = kSm2PrimeField,
    .p = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
    .a = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
    .b = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
    .gx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
    .gy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
    .n = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
    .cofactor = 1,
    .seed = nullptr,
    .seedLength = 0,
};

inline constexpr size_t kSm2PublicKeySize = 64;
inline constexpr size_t kSm2PrivateKeySize = 32;
inline constexpr size_t kSm2SignatureSize = 64;
// What a ciphertext adds to its plaintext on this curve: C1 (65 bytes) and C3 (32).
inline constexpr size_t kSm2CiphertextOverhead = 97;

// The curve's group, or null for a record that is not a well-formed prime-field curve.
OwnedEcGroup SM2_CreateGroup(const SM2_CURVE_DATA& curve);

// A key on the group from hexadecimal text: the public point when both coordinates are given, the private scalar when
// d is. Null when a component cannot be made, when the point is not on the curve, or when d is not in [1, n - 1].
OwnedEcKey SM2_CreateKey(const EC_GROUP& group, const char* x, const char* y, const char* d);

// The ciphertext C1 || C2 || C3 into `output` (inputLength + 97 bytes, which may be the input's buffer); answers its
// length, or 0 with the output untouched.
uint32_t SM2_ExtEncrypt(const uint8_t* publicKey, const uint8_t* input, uint32_t inputLength, uint8_t* output);

// The plaintext into `output` (ciphertextLength - 97 bytes, which may be the ciphertext's buffer); answers its
// length, or 0 with the output untouched.
uint32_t SM2_ExtDecrypt(const uint8_t* privateKey, const uint8_t* ciphertext, uint32_t ciphertextLength,
                        uint8_t* output);

// r || s into the 64 bytes of `signature`; answers 64, or 0 with the output untouched.
uint32_t SM2_ExtSign(const uint8_t* privateKey, const uint8_t* digest, uint32_t digestLength, uint8_t* signature);

// 1 when the 64-byte r || s is a valid signature of the digest under the key, else 0.
uint32_t SM2_ExtVerify(const uint8_t* publicKey, const uint8_t* digest, uint32_t digestLength,
                       const uint8_t* signature);

} // namespace useal
