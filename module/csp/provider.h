// What the CryptoAPI provider interface fixes beyond the platform's own header: the entry points that the provider
// host calls, the algorithm ids of SM2 and SM3, the two pseudo handles of a container's key pairs, and the provider
// parameters of this module.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <cstdint>

namespace useal {

// The pseudo handles of the container's two key pairs: the same in every context, never an object handle.
inline constexpr uint32_t kExchangePairHandle = 0xFFFF0F1A;  // AT_KEYEXCHANGE, container positions 1, 2, 3
inline constexpr uint32_t kSignaturePairHandle = 0xFFFF0E1B; // AT_SIGNATURE, container positions 4, 5, 6

inline bool IsPairHandle(uint64_t handle) {
    return handle == kExchangePairHandle || handle == kSignaturePairHandle;
}

// The container positions of a pair's public key, private key and certificate.
struct PairPositions {
    uint32_t publicKey;
    uint32_t privateKey;
    uint32_t certificate;
};
inline constexpr PairPositions kExchangePositions{1, 2, 3};
inline constexpr PairPositions kSignaturePositions{4, 5, 6};

// Key specs: AT_SIGNATURE and CALG_RSA_SIGN name the signature pair, AT_KEYEXCHANGE, 3 and CALG_RSA_KEYX the exchange
// pair.
inline bool IsSignatureSpec(DWORD keySpec) {
    return keySpec == AT_SIGNATURE || keySpec == CALG_RSA_SIGN;
}
inline bool IsExchangeSpec(DWORD keySpec) {
    return keySpec == AT_KEYEXCHANGE || keySpec == 3 || keySpec == CALG_RSA_KEYX;
}
// The pair of a key spec, where every key spec that does not name the signature pair takes the exchange pair.
inline const PairPositions& PositionsOf(DWORD keySpec) {
    return IsSignatureSpec(keySpec) ? kSignaturePositions : kExchangePositions;
}

// Algorithm ids that the platform's header does not name.
inline constexpr ALG_ID kCalgSm2Signature = 0x3401;
inline constexpr ALG_ID kCalgSm2Exchange = 0xB401;
inline constexpr ALG_ID kCalgSm2Encrypt = 0x7401;
inline constexpr ALG_ID kCalgSm2PublicKey = 0x1401; // aiKeyAlg of an SM2 PUBLICKEYBLOB
inline constexpr ALG_ID kCalgSm3 = 0x8041;
inline constexpr ALG_ID kCalgSsf33 = 0x6621;
inline constexpr ALG_ID kCalgScb2 = 0x6628;
inline constexpr ALG_ID kCalgScb2Old = 0x661F;
inline constexpr ALG_ID kCalgSms4 = 0x6620;
inline constexpr ALG_ID kCalgIdea = 0x6605;

// The vendor hash parameters of an SM3 hash: the signer's identity and public key, for Z.
inline constexpr DWORD kHpSm2Identity = 0x101;
inline constexpr DWORD kHpSm2PublicKey = 0x102;

// The default container name when no GUID can be made.
inline constexpr char kFallbackContainerName[] = "6AC5EC82-F50C-4fd3-80A9-D14E7597E89D";

} // namespace useal

// The host's table of helper functions that CPAcquireContext receives; the module does not use it.
struct CspHostTable;
using PVTableProvStruc = CspHostTable*;

// The 23 entry points, with the argument lists of the provider interface.
extern "C" {
BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable);
BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD dwFlags);
BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD dwFlags);
BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pcbDataLen);
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey);
BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pcbDataLen, DWORD cbBufLen);
BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pcbDataLen);
BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pcbSigLen);
BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                           DWORD dwFlags);
BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                              HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
}
