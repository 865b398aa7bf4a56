// The digests that sessions, provider hash objects and container naming run on the host: one interface over MD2,
// MD5, the SHA family (Mbed TLS) and SM3 (our own), the last optionally prefixed by the SM2 signer's value Z.
// A digest object belongs to one operation of one session; it is not a PKCS#11 object.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include "crypto/sm3.h"

#include <cstdint>
#include <memory>
#include <string>

#include <mbedtls/md.h>

namespace useal {

class CDigestObj {
public:
    CDigestObj(const CDigestObj&) = delete;
    CDigestObj& operator=(const CDigestObj&) = delete;

    virtual ~CDigestObj() = default;
    // Starts a new digest, discarding what was fed before. CKR_HOST_MEMORY when the context could not be had.
    virtual CK_RV Init() = 0;
    // Null data with a non-zero length answers CKR_ARGUMENTS_BAD and feeds nothing.
    virtual CK_RV Update(const uint8_t* data, uint32_t length) = 0;
    // Writes exactly GetDigestSize() bytes. A null output writes nothing: CKR_OK for the SHA family, which callers
    // use to drop a digest, CKR_ARGUMENTS_BAD for the others.
    virtual CK_RV Final(uint8_t* digest) = 0;
    virtual uint32_t GetDigestSize() const = 0;

    const std::wstring& GetDescription() const { return m_description; }

protected:
    explicit CDigestObj(std::wstring description) : m_description(std::move(description)) {}

private:
    std::wstring m_description;
};

// One row per Mbed TLS digest: what tells the members of the family apart.
struct MbedDigestRow {
    const wchar_t* description;
    mbedtls_md_type_t type;
    uint32_t size;
    bool nullFinalAllowed;
};

// The Mbed TLS members of the family, each a row below; with a key, the HMAC of the row's digest.
class CMbedDigestObj : public CDigestObj {
public:
    explicit CMbedDigestObj(const MbedDigestRow& row);
    // HMAC under `hmacKey`, of any length.
    CMbedDigestObj(const MbedDigestRow& row, ByteView hmacKey);
    ~CMbedDigestObj() override;

    CK_RV Init() override;
    CK_RV Update(const uint8_t* data, uint32_t length) override;
    CK_RV Final(uint8_t* digest) override;
    uint32_t GetDigestSize() const override { return m_row.size; }

private:
    const MbedDigestRow& m_row;
    bool m_hmac;
    SecureBytes m_hmacKey;
    mbedtls_md_context_t m_context;
    bool m_ready = false; // the context has its algorithm's state
};

inline constexpr MbedDigestRow kMd2Row{L"MD2 Object", MBEDTLS_MD_MD2, 16, false};
inline constexpr MbedDigestRow kMd5Row{L"MD5 Object", MBEDTLS_MD_MD5, 16, false};
inline constexpr MbedDigestRow kSha1Row{L"SHA-1 Object", MBEDTLS_MD_SHA1, 20, true};
inline constexpr MbedDigestRow kSha224Row{L"SHA-224 Object", MBEDTLS_MD_SHA224, 28, true};
inline constexpr MbedDigestRow kSha256Row{L"SHA-256 Object", MBEDTLS_MD_SHA256, 32, true};
inline constexpr MbedDigestRow kSha384Row{L"SHA-384 Object", MBEDTLS_MD_SHA384, 48, true};
inline constexpr MbedDigestRow kSha512Row{L"SHA-512 Object", MBEDTLS_MD_SHA512, 64, true};

template <const MbedDigestRow& Row>
class CMbedDigest final : public CMbedDigestObj {
public:
    CMbedDigest() : CMbedDigestObj(Row) {}
};

using CMD2Obj = CMbedDigest<kMd2Row>;
using CMD5Obj = CMbedDigest<kMd5Row>;
using CSHA1Obj = CMbedDigest<kSha1Row>;
using CSHA224Obj = CMbedDigest<kSha224Row>;
using CSHA256Obj = CMbedDigest<kSha256Row>;
using CSHA384Obj = CMbedDigest<kSha384Row>;
using CSHA512Obj = CMbedDigest<kSha512Row>;

// The digest object of a digest mechanism (CKM_MD2 to CKM_SHA512, CKM_SM3 as plain SM3), or null for any other.
std::unique_ptr<CDigestObj> NewDigestObj(CK_MECHANISM_TYPE mechanism);

// The GM/T 0016 ECC public key blob: u32 bit length, then X and Y right-aligned in 64-byte fields.
inline constexpr size_t kEccPublicKeyBlobSize = 132;
inline constexpr size_t kEccBlobXOffset = 36;
inline constexpr size_t kEccBlobYOffset = 100;
inline constexpr size_t kSm2CoordinateSize = 32;
// GM/T 0009's identity field. A longer identity would give another Z than the signer's, so it is refused.
inline constexpr size_t kMaxSm2IdSize = 32;

class CSM3Obj final : public CDigestObj {
public:
    // Plain SM3.
    CSM3Obj();
    // SM3(Z || data) for the signer's key and identity. A blob shorter than 132 bytes, or an identity that is null
    // with a length or longer than 32 bytes, answers CKR_ARGUMENTS_BAD; an empty identity gives plain SM3.
    static CK_RV Create(ByteView publicKeyBlob, const uint8_t* identity, uint32_t identityLength,
                        std::unique_ptr<CSM3Obj>& out);

    CK_RV Init() override;
    CK_RV Update(const uint8_t* data, uint32_t length) override;
    CK_RV Final(uint8_t* digest) override;
    uint32_t GetDigestSize() const override { return kSm3DigestSize; }

    // The SM2 value Z of GM/T 0003 for the key of a 132-byte blob. A null output asks for the length (32); an output
    // of at least 32 bytes receives Z; a shorter one receives nothing, keeps its length and answers
    // CKR_BUFFER_TOO_SMALL. An identity above 32 bytes, or a null blob, identity or length, answers CKR_ARGUMENTS_BAD.
    static CK_RV ComputeZ(const uint8_t* publicKeyBlob, const uint8_t* identity, uint32_t identityLength, uint8_t* z,
                          uint32_t* zLength);

private:
    SM3_CTX m_context{};
    std::array<uint8_t, kEccPublicKeyBlobSize> m_publicKeyBlob{};
    std::array<uint8_t, kMaxSm2IdSize> m_identity{};
    uint32_t m_identityLength = 0; // 0: no Z
};

} // namespace useal
