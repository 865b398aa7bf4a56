/*
 * Runs the module's digests in host memory: one class drives Mbed TLS for the MD and SHA digests
 * and their HMACs, the other drives SM3, with or without the signer's Z in front. NewDigestObj
 * picks a class by mechanism, while CSM3Obj::Create makes the SM3 object that is bound to a key
 * and an identity. Init has to come before Update and Final, because the constructors only set up
 * memory and the hash state starts there. That state lives in the object's context between calls,
 * and another Init restarts it with the same HMAC key or identity.
 */
#include "objects/obj_digest.h"

#include "crypto/sm2_ext.h"
#include "foundation/result.h"

namespace useal {

namespace {

// The input has to be a hexadecimal digit, as nothing else is sorted out. Setting bit 0x20 folds
// capitals to small letters: 'F' becomes 'f', which gives 5 + 10 = 15.
constexpr uint8_t HexDigit(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// A 256-bit curve parameter from the curve's hexadecimal text.
constexpr std::array<uint8_t, kSm2CoordinateSize> CurveField(const char* hex) {
    // Two characters make one byte, so the text needs 64 of them: "A0" gives 10 << 4 | 0 = 0xA0.
    // In the constants below a shorter text fails to compile.
    std::array<uint8_t, kSm2CoordinateSize> field{};
    for (size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
    return field;
}

constexpr auto kCurveA = CurveField(g_sm2CurveData.a);
constexpr auto kCurveB = CurveField(g_sm2CurveData.b);
constexpr auto kCurveGx = CurveField(g_sm2CurveData.gx);
constexpr auto kCurveGy = CurveField(g_sm2CurveData.gy);
// Stops the build when the curve text is misread or shifted, by the last byte of one field and the
// first of another.
static_assert(kCurveGy[31] == 0xA0 && kCurveA[0] == 0xFF);

// Null with length zero passes, so an empty update or an empty identity is valid input.
bool BadData(const uint8_t* data, uint32_t length) {
    return data == nullptr && length != 0;
}

} // namespace

CMbedDigestObj::CMbedDigestObj(const MbedDigestRow& row) : CDigestObj(row.description), m_row(row), m_hmac(false) {
    // The context is initialised before anything can fail, so that the destructor may free it in
    // any case. A constructor returns no code, so m_ready carries a failed setup to Init.
    mbedtls_md_init(&m_context);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(row.type);
    m_ready = info != nullptr && mbedtls_md_setup(&m_context, info, 0) == 0;
}

CMbedDigestObj::CMbedDigestObj(const MbedDigestRow& row, ByteView hmacKey)
    : CDigestObj(L"HMAC Object"), m_row(row), m_hmac(true), m_hmacKey(ToSecureBytes(hmacKey)) {
    mbedtls_md_init(&m_context);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(row.type);
    // The last argument, 1, makes Mbed TLS allocate the HMAC pads that mbedtls_md_hmac_starts
    // needs; the plain constructor passes 0.
    m_ready = info != nullptr && mbedtls_md_setup(&m_context, info, 1) == 0;
}

CMbedDigestObj::~CMbedDigestObj() {
    mbedtls_md_free(&m_context);
}

CK_RV CMbedDigestObj::Init() {
    if (!m_ready)
        return CKR_HOST_MEMORY;
    const int failed =
        m_hmac ? mbedtls_md_hmac_starts(&m_context, m_hmacKey.data(), m_hmacKey.size()) : mbedtls_md_starts(&m_context);
    return failed == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CMbedDigestObj::Update(const uint8_t* data, uint32_t length) {
    if (BadData(data, length))
        return CKR_ARGUMENTS_BAD;
    if (!m_ready)
        return CKR_HOST_MEMORY;
    const int failed =
        m_hmac ? mbedtls_md_hmac_update(&m_context, data, length) : mbedtls_md_update(&m_context, data, length);
    return failed == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CMbedDigestObj::Final(uint8_t* digest) {
    // This test precedes the one of m_ready, so dropping a SHA digest succeeds even without a
    // usable context. The context is not finished then.
    if (digest == nullptr)
        return m_row.nullFinalAllowed ? CKR_OK : CKR_ARGUMENTS_BAD;
    if (!m_ready)
        return CKR_HOST_MEMORY;
    const int failed = m_hmac ? mbedtls_md_hmac_finish(&m_context, digest) : mbedtls_md_finish(&m_context, digest);
    return failed == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

std::unique_ptr<CDigestObj> NewDigestObj(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
    case CKM_MD2:
        return std::make_unique<CMD2Obj>();
    case CKM_MD5:
        return std::make_unique<CMD5Obj>();
    case CKM_SHA_1:
        return std::make_unique<CSHA1Obj>();
    case CKM_SHA224:
        return std::make_unique<CSHA224Obj>();
    case CKM_SHA256:
        return std::make_unique<CSHA256Obj>();
    case CKM_SHA384:
        return std::make_unique<CSHA384Obj>();
    case CKM_SHA512:
        return std::make_unique<CSHA512Obj>();
    case CKM_SM3:
        return std::make_unique<CSM3Obj>();
    default:
        return nullptr;
    }
}

CSM3Obj::CSM3Obj() : CDigestObj(L"SM3 Object") {}

CK_RV CSM3Obj::Create(ByteView publicKeyBlob, const uint8_t* identity, uint32_t identityLength,
                      std::unique_ptr<CSM3Obj>& out) {
    // Everything is checked before the object is made, so `out` keeps its old value on a refusal.
    // A longer blob is accepted, but only its first 132 bytes count.
    if (publicKeyBlob.size() < kEccPublicKeyBlobSize || BadData(identity, identityLength) ||
        identityLength > kMaxSm2IdSize)
        return CKR_ARGUMENTS_BAD;
    auto digest = std::make_unique<CSM3Obj>();
    std::ranges::copy(publicKeyBlob.first(kEccPublicKeyBlobSize), digest->m_publicKeyBlob.begin());
    if (identityLength != 0)
        std::copy_n(identity, identityLength, digest->m_identity.begin());
    digest->m_identityLength = identityLength;
    out = std::move(digest);
    return CKR_OK;
}

CK_RV CSM3Obj::Init() {
    SM3_Init(&m_context, 256);
    if (m_identityLength == 0)
        return CKR_OK;
    std::array<uint8_t, kSm3DigestSize> z{};
    uint32_t zLength = z.size();
    // ComputeZ hashes in a context of its own, so the one just started is not disturbed. Z must be
    // fed before any data.
    RETURN_IF_FAILED(ComputeZ(m_publicKeyBlob.data(), m_identity.data(), m_identityLength, z.data(), &zLength));
    SM3_Update(&m_context, z.data(), z.size());
    return CKR_OK;
}

CK_RV CSM3Obj::Update(const uint8_t* data, uint32_t length) {
    if (BadData(data, length))
        return CKR_ARGUMENTS_BAD;
    SM3_Update(&m_context, data, length);
    return CKR_OK;
}

CK_RV CSM3Obj::Final(uint8_t* digest) {
    if (digest == nullptr)
        return CKR_ARGUMENTS_BAD;
    SM3_Final(digest, &m_context);
    return CKR_OK;
}

CK_RV CSM3Obj::ComputeZ(const uint8_t* publicKeyBlob, const uint8_t* identity, uint32_t identityLength, uint8_t* z,
                        uint32_t* zLength) {
    if (publicKeyBlob == nullptr || zLength == nullptr || BadData(identity, identityLength) ||
        identityLength > kMaxSm2IdSize)
        return CKR_ARGUMENTS_BAD;
    if (z == nullptr) {
        *zLength = kSm3DigestSize;
        return CKR_OK;
    }
    if (*zLength < kSm3DigestSize)
        return CKR_BUFFER_TOO_SMALL;

    // The identity's length goes in as bits, in two big-endian bytes: 16 bytes give 128, or 00 80.
    // The limit of 32 bytes gives 256, which fits.
    const auto entl = BigEndian(static_cast<uint16_t>(identityLength * 8));
    SM3_CTX context;
    SM3_Init(&context, 256);
    SM3_Update(&context, entl.data(), entl.size());
    SM3_Update(&context, identity, identityLength);
    // The order a, b, Gx, Gy and then the key's X and Y is part of Z's definition; another order
    // gives a different Z.
    for (const auto& field : {kCurveA, kCurveB, kCurveGx, kCurveGy})
        SM3_Update(&context, field.data(), field.size());
    // X's 64-byte field starts at offset 4, so its 32 value bytes start at 4 + 32 = 36; Y's field
    // starts at 68 and its value at 100.
    SM3_Update(&context, publicKeyBlob + kEccBlobXOffset, kSm2CoordinateSize);
    SM3_Update(&context, publicKeyBlob + kEccBlobYOffset, kSm2CoordinateSize);
    SM3_Final(z, &context);
    *zLength = kSm3DigestSize;
    return CKR_OK;
}

} // namespace useal
