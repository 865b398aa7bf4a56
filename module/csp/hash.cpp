// The provider hash object: the digests run in host software; an HMAC keeps its inner digest running from its first
// data to the read of its value, so that data given in several calls gives the HMAC of all of it.
#include "csp/hash.h"

#include "csp/context.h"
#include "csp/provider.h"
#include "foundation/trace.h"
#include "objects/object_base.h"
#include "p11/environment.h"
#include "slots/slot.h"

#include <algorithm>
#include <cstring>

namespace useal {
namespace {

// The algorithms that a hash binds: the digest that runs it (none for SSL3 SHAMD5, which only takes a set value, and
// for HMAC, whose inner digest HP_HMAC_INFO names) and the length of the value.
struct HashRow {
    ALG_ID algid;
    CK_MECHANISM_TYPE digest; // 0: none
    // The 0 of the HMAC row is a placeholder: SetHMACInfo replaces it with the inner digest's
    // length, for example 20 for CALG_SHA1.
    uint32_t valueSize;
};

constexpr HashRow kHashRows[] = {
    {CALG_MD2, CKM_MD2, 16},
    {CALG_MD5, CKM_MD5, 16},
    {CALG_SHA1, CKM_SHA_1, 20},
    {CALG_SSL3_SHAMD5, 0, 36},
    {CALG_HMAC, 0, 0},
    {CALG_SHA_256, CKM_SHA256, 32},
    {CALG_SHA_384, CKM_SHA384, 48},
    {CALG_SHA_512, CKM_SHA512, 64},
    {kCalgSm3, CKM_SM3, 32},
};

// The inner digests of an HMAC. Every one runs with a 64-byte block, MD2 included.
constexpr HashRow kHmacRows[] = {
    {CALG_MD2, CKM_MD2, 16},
    {CALG_MD5, CKM_MD5, 16},
    {CALG_SHA1, CKM_SHA_1, 20},
};

// Both the inner and the outer block have this size, and m_hmacOuter in the class is declared with
// the same 64 bytes.
constexpr size_t kHmacBlockSize = 64;

// The session-key types whose value may key an HMAC.
constexpr CK_KEY_TYPE kHmacKeyTypes[] = {CKK_RC2, CKK_RC4, CKK_DES, CKK_DES3, CKK_AES};

// The signer's identity that GM/T 0009 takes when none is given.
constexpr char kDefaultSm2Id[] = "1234567812345678";
// The 16 characters without the terminating null that the array also holds.
constexpr uint32_t kDefaultSm2IdLength = 16;

// The 72 bytes of an SM2 public key that hash parameter 0x102 takes: algorithm (not read), BitLen, X, Y.
constexpr size_t kSm2KeyBitLenOffset = 4;
constexpr size_t kSm2KeyXOffset = 8;
// X takes bytes 8 to 39 and Y bytes 40 to 71, which ends the 72-byte body.
constexpr size_t kSm2KeyYOffset = 40;

// The row points into the static table, so it stays valid and nobody frees it; an id without a row
// gives null.
template <size_t N>
const HashRow* FindRow(const HashRow (&rows)[N], ALG_ID algid) {
    const auto row = std::ranges::find(rows, algid, &HashRow::algid);
    return row == std::end(rows) ? nullptr : row;
}

// Null covers a missing environment, slot id 0 and an id that the slot manager does not find, so
// callers need one check.
CSlot* SlotOfId(uint32_t slotId) {
    KSCSP11Env* env = FindKSCSP11Env();
    return env && slotId != 0 ? env->m_slotMgr.GetSlot(slotId) : nullptr;
}

// A digest of `mechanism`, started.
std::unique_ptr<CDigestObj> StartedDigest(CK_MECHANISM_TYPE mechanism) {
    std::unique_ptr<CDigestObj> digest = NewDigestObj(mechanism);
    if (digest && digest->Init() != CKR_OK)
        digest.reset();
    // Null means that the digest could not be made or that its Init failed.
    return digest;
}

} // namespace

CCspHash::CCspHash() {
    std::memcpy(m_sm2Id, kDefaultSm2Id, kDefaultSm2IdLength);
}

CCspHash::~CCspHash() = default;

// m_state is set last, so a Create that fails on a new object leaves it kClosed. The digest bound
// here gets no Init from Create; ResetDigest gives it one.
BOOL CCspHash::Create(ALG_ID algid, uint32_t keyHandle, uint32_t slotId) {
    m_algid = algid;
    m_digest.reset();
    const HashRow* row = FindRow(kHashRows, algid);
    if (!row)
        return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
    if (algid == kCalgSm3)
        TRACE("CALG_SM3 CALG_SM3");
    if (row->digest != 0) {
        m_digest = NewDigestObj(row->digest);
        if (!m_digest)
            return CspFail(static_cast<uint32_t>(NTE_NO_MEMORY));
    }
    m_valueSize = row->valueSize;

    if (algid == CALG_HMAC) {
        if (keyHandle == 0)
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
        // The pair handles are pseudo handles and name no object in the slot, so they are turned
        // away before the lookup.
        if (IsPairHandle(keyHandle))
            return CspFail(ERROR_INVALID_PARAMETER);
        CSlot* slot = SlotOfId(slotId);
        if (!slot)
            return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
        const CP11ObjBase* key = slot->GetObject(keyHandle);
        // A handle without an object and an object without a key type both end as NTE_BAD_KEY; a
        // known type outside kHmacKeyTypes is an invalid parameter instead.
        const std::optional<uint32_t> keyType = key ? key->GetUlong(CKA_KEY_TYPE) : std::nullopt;
        if (!keyType)
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
        if (std::ranges::find(kHmacKeyTypes, *keyType) == std::end(kHmacKeyTypes))
            return CspFail(ERROR_INVALID_PARAMETER);
        // A key without a value would key the HMAC with nothing.
        const CP11ObjAttr* value = key->GetAttr(CKA_VALUE);
        if (!value || value->IsEmpty())
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
        m_hmacKeyValue = ToSecureBytes(value->Bytes());
        // 0 marks that no inner digest has been chosen yet; HMACHashData and GetHashValue refuse
        // the HMAC until SetHMACInfo changes it.
        m_hmacAlgid = 0;
        m_hmacKey = keyHandle;
        m_hmacInfo = {};
    } else if (keyHandle != 0) {
        return CspFail(ERROR_INVALID_PARAMETER);
    }
    m_value = {};
    m_state = kCreated;
    return TRUE;
}

// Restarts the digest but leaves m_state and m_value as they are. An HMAC has no digest before
// SetHMACInfo, and then nothing happens.
void CCspHash::ResetDigest() {
    if (m_digest)
        m_digest->Init();
}

BOOL CCspHash::HashData(const BYTE* data, DWORD length) {
    if (m_state == kFinished || m_algid == CALG_SSL3_SHAMD5 || !m_digest)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    if (m_digest->Update(data, length) != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    // From here on SetSM2ID and SetSM2PubKey refuse: they bind a new digest, which would drop the
    // data already taken. A call with length 0 moves the state too.
    m_state = kHashed;
    return TRUE;
}

// Prepares HMAC as H(outer block, H(inner block, data)). The running digest is left with the inner
// block already in it, so callers just add data; GetHashValue does the outer pass later.
BOOL CCspHash::_StartHmac() {
    const HashRow* inner = FindRow(kHmacRows, m_hmacAlgid);
    // The digest can be missing although the algorithm is set: a second SetHMACInfo that fails to
    // make its digest leaves the earlier m_hmacAlgid in place.
    if (!inner || !m_digest)
        return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
    SecureArray<kHmacBlockSize> k0;
    // A key longer than a block is replaced by its digest: a 100-byte key under SHA-1 becomes 20
    // bytes. A key of exactly 64 bytes is still copied unchanged. HMAC needs zeros behind a
    // shorter K0, and nothing here writes them, so they depend on how SecureArray starts out.
    if (m_hmacKeyValue.size() > kHmacBlockSize) {
        std::unique_ptr<CDigestObj> keyDigest = StartedDigest(inner->digest);
        if (!keyDigest ||
            keyDigest->Update(m_hmacKeyValue.data(), static_cast<uint32_t>(m_hmacKeyValue.size())) != CKR_OK ||
            keyDigest->Final(k0.data()) != CKR_OK)
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
    } else {
        std::ranges::copy(m_hmacKeyValue, k0.begin());
    }
    SecureArray<kHmacBlockSize> innerBlock;
    // A key byte 0x0B gives 0x3D in the inner block and 0x57 in the outer one; a zero padding byte
    // gives 0x36 and 0x5C.
    for (size_t i = 0; i < kHmacBlockSize; ++i) {
        innerBlock[i] = k0[i] ^ 0x36;
        m_hmacOuter[i] = k0[i] ^ 0x5C;
    }
    // Init drops whatever the digest held, so a start that failed halfway can be repeated. The
    // inner block must go in before any data.
    if (m_digest->Init() != CKR_OK || m_digest->Update(innerBlock.data(), kHmacBlockSize) != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    return TRUE;
}

BOOL CCspHash::HMACHashData(const BYTE* data, DWORD length, uint32_t slotId) {
    if (m_state == kFinished)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    // SetHMACInfo stores custom inner or outer strings without an error; they are refused here,
    // when data arrives. The fixed 0x36 and 0x5C pads are the ones supported.
    const bool noStrings = !m_hmacInfo.pbInnerString && m_hmacInfo.cbInnerString == 0 && !m_hmacInfo.pbOuterString &&
                           m_hmacInfo.cbOuterString == 0;
    if (m_hmacAlgid == 0 || !noStrings)
        return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
    // The key is looked up for the first data alone. Later calls go on with the copied value in
    // the running digest, even if the key object has gone since.
    if (m_state != kHashed) {
        // The key must still be there when its HMAC starts.
        CSlot* slot = SlotOfId(slotId);
        if (!slot || !slot->GetObject(m_hmacKey))
            return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
        if (!_StartHmac())
            return FALSE;
        // Set only after the start has succeeded, so a failed start is made again at the next call
        // instead of hashing data without the inner block.
        m_state = kHashed;
    }
    if (m_digest->Update(data, length) != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    return TRUE;
}

// The first read finishes the digest and keeps the result in m_value; later reads copy it again.
// The capacity is not taken from `outLength`, which is written but not read.
BOOL CCspHash::GetHashValue(BYTE* out, DWORD* outLength) {
    if (m_state != kFinished) {
        if (m_algid == CALG_SSL3_SHAMD5)
            return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
        if (m_algid == CALG_HMAC) {
            // Without HP_HMAC_INFO there is no inner digest to finish; without data the HMAC is that of no data.
            if (m_hmacAlgid == 0)
                return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
            // An HMAC that got no data is started here from the copied key value, without a slot
            // lookup.
            if (m_state != kHashed && !_StartHmac())
                return FALSE;
            SecureArray<kHmacBlockSize> innerValue;
            // The row is found for certain: m_hmacAlgid is either 0, refused above, or an id that
            // SetHMACInfo has looked up in the same table.
            std::unique_ptr<CDigestObj> outer = StartedDigest(FindRow(kHmacRows, m_hmacAlgid)->digest);
            // Inner and outer pass use the same algorithm, so m_valueSize is the length of both
            // values. With SHA-1 the outer digest takes 64 + 20 bytes and leaves 20 in m_value.
            if (m_digest->Final(innerValue.data()) != CKR_OK || !outer ||
                outer->Update(m_hmacOuter.data(), kHmacBlockSize) != CKR_OK ||
                outer->Update(innerValue.data(), m_valueSize) != CKR_OK || outer->Final(m_value.data()) != CKR_OK)
                return CspFail(static_cast<uint32_t>(NTE_FAIL));
        } else {
            if (!m_digest)
                return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
            if (m_digest->Final(m_value.data()) != CKR_OK)
                return CspFail(static_cast<uint32_t>(NTE_FAIL));
        }
        m_state = kFinished;
    }
    std::memcpy(out, m_value.data(), m_valueSize);
    *outLength = m_valueSize;
    return TRUE;
}

// Puts a finished value in place of a computed one; data hashed before is disregarded, and
// GetHashValue then returns these bytes. It is the one way to give a CALG_SSL3_SHAMD5 hash its
// value.
BOOL CCspHash::SetHashValue(const BYTE* value) {
    if (m_state == kFinished)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    // The caller passes no length, so the algorithm decides how much is read: 36 bytes for
    // CALG_SSL3_SHAMD5, 32 for CALG_SHA_256.
    if (!value || IsBadReadPtr(value, m_valueSize))
        return CspFail(ERROR_INVALID_PARAMETER);
    std::memcpy(m_value.data(), value, m_valueSize);
    m_state = kFinished;
    return TRUE;
}

BOOL CCspHash::SetHMACInfo(const HMAC_INFO* info) {
    if (!info)
        return CspFail(ERROR_INVALID_PARAMETER);
    // Only an HMAC has an inner hash, and only until its first data: a new inner digest then would lose the data.
    if (m_algid != CALG_HMAC)
        return CspFail(static_cast<uint32_t>(NTE_BAD_TYPE));
    if (m_state == kHashed || m_state == kFinished)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    const HashRow* inner = FindRow(kHmacRows, info->HashAlgid);
    if (!inner)
        return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
    // A repeated call before the first data simply replaces the digest chosen earlier.
    m_digest = NewDigestObj(inner->digest);
    if (!m_digest)
        return CspFail(static_cast<uint32_t>(NTE_NO_MEMORY));
    m_valueSize = inner->valueSize;
    m_hmacAlgid = info->HashAlgid;
    // This copies the string pointers, not the strings; HMACHashData tests them for null and does
    // not read through them.
    m_hmacInfo = *info;
    return TRUE;
}

// Builds the digest from whatever identity and key are stored now, so the two setters may be
// called in either order. For other algorithms the parameters stay stored without effect.
BOOL CCspHash::_BindSm3Digest() {
    if (m_algid != kCalgSm3)
        return TRUE;
    std::unique_ptr<CDigestObj> digest;
    if (m_sm2BitLen == 0) {
        digest = NewDigestObj(CKM_SM3);
    } else {
        // BitLen goes to bytes 0 to 3, X to 4 to 67 and Y to 68 to 131, 132 bytes together.
        std::array<uint8_t, kEccPublicKeyBlobSize> blob{};
        std::memcpy(blob.data(), &m_sm2BitLen, sizeof m_sm2BitLen);
        std::memcpy(blob.data() + 4, m_sm2X, sizeof m_sm2X);
        std::memcpy(blob.data() + 4 + sizeof m_sm2X, m_sm2Y, sizeof m_sm2Y);
        std::unique_ptr<CSM3Obj> withZ;
        if (CSM3Obj::Create(blob, m_sm2Id, m_sm2IdLength, withZ) == CKR_OK)
            digest = std::move(withZ);
    }
    // The new digest replaces m_digest only once it has started; on failure the previous one stays
    // bound.
    if (!digest || digest->Init() != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    m_digest = std::move(digest);
    return TRUE;
}

BOOL CCspHash::SetSM2ID(const BYTE* identity, DWORD length) {
    if (m_state != kCreated)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    if (!identity || length >= kDefaultSm2IdLength)
        return CspFail(static_cast<uint32_t>(NTE_BAD_DATA));
    if (length == 0)
        length = kDefaultSm2IdLength;
    // Clears the tail of a longer earlier identity, as when 5 bytes follow 12.
    std::memset(m_sm2Id, 0, sizeof m_sm2Id);
    m_sm2IdLength = length;
    std::memcpy(m_sm2Id, identity, length);
    return _BindSm3Digest();
}

BOOL CCspHash::SetSM2PubKey(const BYTE* key) {
    if (m_state != kCreated)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    std::memset(m_sm2X, 0, sizeof m_sm2X);
    std::memset(m_sm2Y, 0, sizeof m_sm2Y);
    // A null key, or a body whose BitLen is 0, leaves no key, and the rebind goes back to plain
    // SM3.
    m_sm2BitLen = 0;
    if (key) {
        std::memcpy(&m_sm2BitLen, key + kSm2KeyBitLenOffset, sizeof m_sm2BitLen);
        // Right-aligned: the 32 bytes of X land in m_sm2X[32] to m_sm2X[63], behind 32 zeros.
        std::memcpy(m_sm2X + sizeof m_sm2X - kSm2CoordinateSize, key + kSm2KeyXOffset, kSm2CoordinateSize);
        std::memcpy(m_sm2Y + sizeof m_sm2Y - kSm2CoordinateSize, key + kSm2KeyYOffset, kSm2CoordinateSize);
    }
    return _BindSm3Digest();
}

// Only marks the object; the digest and the copied key value stay until it is destroyed or bound
// again. Closing twice is an error.
BOOL CCspHash::Close() {
    if (m_state == kClosed)
        return CspFail(static_cast<uint32_t>(NTE_BAD_HASH_STATE));
    m_state = kClosed;
    return TRUE;
}

} // namespace useal
