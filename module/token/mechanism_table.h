// The mechanisms that the module offers with this token, key sizes as PKCS#11 counts them (bits for RSA and the DES
// key generators, bytes for the other ciphers). Only the rows with CKF_HW run on the card.
#pragma once

#include "foundation/cryptoki.h"

#include <array>
#include <utility>

namespace useal {

using MechanismRow = std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>;

namespace mechanism_flags {
inline constexpr CK_FLAGS kRsaCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                                       CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;         // 0x67B01
inline constexpr CK_FLAGS kRsaSignature = CKF_HW | CKF_SIGN | CKF_VERIFY;                  // 0x2801
inline constexpr CK_FLAGS kSoftCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP; // 0x60300
inline constexpr CK_FLAGS kStreamCipher = CKF_ENCRYPT | CKF_DECRYPT;                       // 0x300
inline constexpr CK_FLAGS kCardCipher = CKF_HW | kSoftCipher;                              // 0x60301
// The card's key generators for its own ciphers carry the key-pair flag, as the table always has.
inline constexpr CK_FLAGS kCardKeyGen = CKF_HW | CKF_GENERATE_KEY_PAIR; // 0x10001
} // namespace mechanism_flags

inline constexpr std::array<MechanismRow, 32> kBuiltInMechanisms{{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR}},
    {CKM_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaCipher}},
    {CKM_MD2_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaSignature}},
    {CKM_MD5_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaSignature}},
    {CKM_SHA1_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaSignature}},
    {CKM_SHA256_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaSignature}},
    {CKM_SHA384_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaSignature}},
    {CKM_SHA512_RSA_PKCS, {1024, 2048, mechanism_flags::kRsaSignature}},
    {CKM_RSA_X_509, {1024, 2048, mechanism_flags::kRsaCipher}},
    {CKM_MD2, {0, 0, CKF_DIGEST}},
    {CKM_MD5, {0, 0, CKF_DIGEST}},
    {CKM_SHA_1, {0, 0, CKF_DIGEST}},
    {CKM_RC4, {8, 2048, mechanism_flags::kStreamCipher}},
    {CKM_RC2_ECB, {8, 1024, mechanism_flags::kSoftCipher}},
    {CKM_RC2_CBC, {8, 1024, mechanism_flags::kSoftCipher}},
    {CKM_DES_ECB, {8, 8, mechanism_flags::kSoftCipher}},
    {CKM_DES_CBC, {8, 8, mechanism_flags::kSoftCipher}},
    {CKM_DES3_ECB, {24, 24, mechanism_flags::kSoftCipher}},
    {CKM_DES3_CBC, {24, 24, mechanism_flags::kSoftCipher}},
    {CKM_DES_OFB64, {8, 24, mechanism_flags::kStreamCipher}},
    {CKM_DES_OFB8, {8, 24, mechanism_flags::kStreamCipher}},
    {CKM_DES_CFB64, {8, 24, mechanism_flags::kStreamCipher}},
    {CKM_DES_CFB8, {8, 24, mechanism_flags::kStreamCipher}},
    {CKM_SHA224, {0, 0, CKF_DIGEST}},
    {CKM_SHA256, {0, 0, CKF_DIGEST}},
    {CKM_SHA384, {0, 0, CKF_DIGEST}},
    {CKM_SHA512, {0, 0, CKF_DIGEST}},
    {CKM_RC4_KEY_GEN, {8, 2048, CKF_GENERATE}},
    {CKM_RC2_KEY_GEN, {8, 1024, CKF_GENERATE}},
    {CKM_DES_KEY_GEN, {56, 56, CKF_GENERATE}},
    {CKM_DES3_KEY_GEN, {112, 112, CKF_GENERATE}},
    {CKM_GENERIC_SECRET_KEY_GEN, {8, 2048, CKF_GENERATE}},
}};

// Added when the card answers the cipher's probe.
inline constexpr std::array<MechanismRow, 4> kSsf33Mechanisms{{
    {CKM_SSF33_KEY_GEN, {128, 128, mechanism_flags::kCardKeyGen}},
    {CKM_SSF33_CBC, {16, 16, mechanism_flags::kCardCipher}},
    {CKM_SSF33_ECB, {16, 16, mechanism_flags::kCardCipher}},
    {CKM_SSF33_CBC_PAD, {16, 16, mechanism_flags::kCardCipher}},
}};

inline constexpr std::array<MechanismRow, 4> kScb2Mechanisms{{
    {CKM_SCB2_KEY_GEN, {128, 128, mechanism_flags::kCardKeyGen}},
    {CKM_SCB2_CBC, {16, 16, mechanism_flags::kCardCipher}},
    {CKM_SCB2_ECB, {16, 16, mechanism_flags::kCardCipher}},
    {CKM_SCB2_CBC_PAD, {16, 16, mechanism_flags::kCardCipher}},
}};

} // namespace useal
