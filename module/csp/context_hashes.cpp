// Hashes of a context, signatures with the container's private keys, verification and keys derived from hashes.
//
// A hash is found through the context's list, which keeps it alive until the handler ends, and every handler holds
// the hash's own lock while it works on it: the hash exports run without the slot lock.
#include "crypto/sm2_ext.h"
#include "csp/context.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/object_base.h"
#include "slots/slot.h"

#include <algorithm>
#include <cstring>

namespace useal {
namespace {

// What is signed of a hash: the DER DigestInfo header of PKCS #1 (RFC 8017, 9.2, note 1) before the value, or the
// value alone.
struct SignedBlock {
    ALG_ID algid;
    ByteView prefix;
};

constexpr uint8_t kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

constexpr SignedBlock kSignedBlocks[] = {
    {CALG_MD2, kMd2Prefix}, {CALG_MD5, kMd5Prefix}, {CALG_SHA1, kSha1Prefix}, {CALG_SSL3_SHAMD5, {}}, {kCalgSm3, {}},
};

const SignedBlock* FindSignedBlock(ALG_ID algid) {
    const auto row = std::ranges::find(kSignedBlocks, algid, &SignedBlock::algid);
    return row == std::end(kSignedBlocks) ? nullptr : row;
}

// The block to sign or verify, the hash's value at its end; the hash is finished by it.
struct BlockToSign {
    SecureArray<128> bytes;
    uint32_t length = 0;      // prefix and value
    uint32_t valueOffset = 0; // where the value starts

    ByteView Whole() const { return ByteView(bytes).first(length); }
    ByteView Value() const { return ByteView(bytes).subspan(valueOffset, length - valueOffset); }
};

BOOL ReadBlock(CCspHash& hash, const SignedBlock& layout, BlockToSign& block) {
    const ThreadMutexHolder hold(hash.Lock());
    std::ranges::copy(layout.prefix, block.bytes.begin());
    DWORD valueLength = 0;
    if (!hash.GetHashValue(block.bytes.data() + layout.prefix.size(), &valueLength))
        return FALSE;
    block.valueOffset = static_cast<uint32_t>(layout.prefix.size());
    block.length = block.valueOffset + valueLength;
    return TRUE;
}

// The keys that a hash derives, by the ALG_ID asked for. RC2 and RC4 take their length in bits from the flags' upper
// half; 0 here.
struct DerivedKeyRow {
    ALG_ID algid;
    CK_KEY_TYPE keyType;
    uint32_t length;
};

constexpr DerivedKeyRow kDerivedKeys[] = {
    {CALG_DES, CKK_DES, 8},      {CALG_RC2, CKK_RC2, 0},      {CALG_3DES, CKK_DES3, 24},   {kCalgIdea, CKK_IDEA, 16},
    {CALG_AES_128, CKK_AES, 16}, {CALG_AES_192, CKK_AES, 24}, {CALG_AES_256, CKK_AES, 32}, {kCalgSsf33, CKK_SSF33, 16},
    {kCalgScb2, CKK_SCB2, 16},   {CALG_RC4, CKK_RC4, 0},
};

uint32_t DerivedKeyLength(const DerivedKeyRow& row, DWORD flags) {
    if (row.length != 0)
        return row.length;
    const uint32_t bits = flags > 0xFFFF ? flags >> 16 : row.keyType == CKK_RC2 ? 40 : 128;
    return bits / 8;
}

// The salt of an RC2 or RC4 key: the tail of its value, at most the record's 11 bytes and no more than a 16-byte
// value holds.
constexpr uint32_t kMaxSaltLength = sizeof(CspKeyRecord::salt);
constexpr uint32_t kMaxSaltedValue = 16;

} // namespace

// ---- Hashes ----

BOOL CCspContext::OnCreateHash(ALG_ID algid, HCRYPTKEY hKey, DWORD, HCRYPTHASH* phHash) {
    auto hash = std::make_shared<CCspHash>();
    // A failed binding is told as one error, whatever the binding found.
    if (hKey > 0xFFFFFFFF || !hash->Create(algid, static_cast<uint32_t>(hKey), m_slotId))
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    if (algid != CALG_HMAC)
        hash->ResetDigest();
    *phHash = reinterpret_cast<HCRYPTHASH>(hash.get());
    const ThreadMutexHolder hold(m_hashLock);
    m_hashes.push_back(std::move(hash));
    return TRUE;
}

BOOL CCspContext::OnHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD) {
    const std::shared_ptr<CCspHash> hash = _FindHash(hHash);
    if (!hash)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    const ThreadMutexHolder hold(hash->Lock());
    return hash->Algorithm() == CALG_HMAC ? hash->HMACHashData(pbData, cbDataLen, m_slotId)
                                          : hash->HashData(pbData, cbDataLen);
}

BOOL CCspContext::OnSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    const std::shared_ptr<CCspHash> hash = _FindHash(hHash);
    if (!hash)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    const ThreadMutexHolder hold(hash->Lock());
    switch (dwParam) {
    case HP_HASHVAL:
        return hash->SetHashValue(pbData);
    case HP_HMAC_INFO: {
        if (!pbData)
            return CspFail(ERROR_INVALID_PARAMETER);
        HMAC_INFO info;
        std::memcpy(&info, pbData, sizeof info);
        if (info.HashAlgid != CALG_MD2 && info.HashAlgid != CALG_MD5 && info.HashAlgid != CALG_SHA1)
            return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
        return hash->SetHMACInfo(&info);
    }
    case kHpSm2Identity:
        // The identity's length comes in the flags.
        return hash->SetSM2ID(pbData, dwFlags);
    case kHpSm2PublicKey:
        // The caller's SM2 PUBLICKEYBLOB: its body follows the blob header.
        return hash->SetSM2PubKey(pbData ? pbData + sizeof(BLOBHEADER) : nullptr);
    default:
        return CspFail(static_cast<uint32_t>(NTE_BAD_TYPE));
    }
}

BOOL CCspContext::OnGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD) {
    const std::shared_ptr<CCspHash> hash = _FindHash(hHash);
    if (!hash)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    const ThreadMutexHolder hold(hash->Lock());
    switch (dwParam) {
    case HP_ALGID: {
        const uint32_t algid = hash->Algorithm();
        return CspPutAnswer(RecordBytes(algid), pbData, pcbDataLen);
    }
    case HP_HASHSIZE: {
        const uint32_t size = hash->ValueSize();
        return CspPutAnswer(RecordBytes(size), pbData, pcbDataLen);
    }
    case HP_HASHVAL: {
        // A size query does not finish the hash.
        const DWORD size = hash->ValueSize();
        if (!pbData || *pcbDataLen < size) {
            *pcbDataLen = size;
            return pbData ? CspFail(ERROR_MORE_DATA) : TRUE;
        }
        SecureArray<64> value;
        DWORD length = 0;
        if (!hash->GetHashValue(value.data(), &length))
            return FALSE;
        return CspPutAnswer(ByteView(value).first(length), pbData, pcbDataLen);
    }
    default:
        return CspFail(static_cast<uint32_t>(NTE_BAD_TYPE));
    }
}

BOOL CCspContext::OnDestroyHash(HCRYPTHASH hHash) {
    const std::shared_ptr<CCspHash> hash = _FindHash(hHash);
    if (!hash)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    {
        const ThreadMutexHolder hold(hash->Lock());
        if (!hash->Close())
            return FALSE;
    }
    // The object itself goes when the last call that found it ends.
    const ThreadMutexHolder hold(m_hashLock);
    std::erase(m_hashes, hash);
    return TRUE;
}

// ---- Signatures ----

BOOL CCspContext::OnSignHash(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
                             DWORD* pcbSigLen) {
    TRACE("CCspContext::OnSignHash strContainerName = %s, dwKeySpec = %d", _ContainerNameA().c_str(),
          static_cast<int>(dwKeySpec));
    const std::shared_ptr<CCspHash> hash = _FindHash(hHash);
    if (!hash)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    if (!m_containerObject) {
        TRACE("the Container is NULL");
        if (!_LoadContainerObj())
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET));
    }
    ALG_ID algid;
    {
        const ThreadMutexHolder hold(hash->Lock());
        algid = hash->Algorithm();
    }
    const SignedBlock* layout = FindSignedBlock(algid);
    if (!layout)
        return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));

    DWORD signatureLength = 0;
    if (!_GetRSAKeyObj(dwKeySpec, &signatureLength))
        return FALSE;
    if (!pbSignature) {
        *pcbSigLen = signatureLength;
        return TRUE;
    }
    if (*pcbSigLen < signatureLength) {
        *pcbSigLen = signatureLength;
        return CspFail(ERROR_MORE_DATA);
    }

    BlockToSign block;
    if (!ReadBlock(*hash, *layout, block)) {
        TRACE_ERROR("Err: CPSignHash::HashFinal() failed!");
        return FALSE;
    }
    if (!_LoginWithUIMgr())
        return FALSE;
    TRACE("start sign");

    uint32_t keyHandle = 0;
    if (dwKeySpec == AT_KEYEXCHANGE || dwKeySpec == 3 || dwKeySpec == CALG_RSA_KEYX) {
        keyHandle = m_containerObject->GetHandle(RSA_EXCHANGE_PRVKEY_INDEX);
        if (keyHandle == 0) {
            TRACE("not find Exchage Key");
            keyHandle = m_containerObject->GetHandle(RSA_SIGNATURE_PRVKEY_INDEX);
        }
    } else if (dwKeySpec == AT_SIGNATURE || dwKeySpec == CALG_RSA_SIGN) {
        keyHandle = m_containerObject->GetHandle(RSA_SIGNATURE_PRVKEY_INDEX);
    }
    if (keyHandle == 0)
        return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
    CSlot* slot = _GetSlot();
    if (!slot) {
        TRACE_ERROR("NULL == pSlot");
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    }
    const CP11ObjBase* key = slot->GetObject(keyHandle);
    if (!key) {
        TRACE_ERROR("NULL == pObj");
        return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
    }
    const std::optional<uint32_t> keyType = key->GetUlong(CKA_KEY_TYPE);
    if (!keyType) {
        TRACE_ERROR("GetModulus error");
        return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
    }

    if (*keyType == CKK_EC) {
        const CP11ObjAttr* index = key->GetAttr(CKA_REAL_KEY_INDEX);
        if (!index || index->Length() != 1)
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
        CTokenBase* token = slot->GetToken();
        // r and s come right-aligned in two 64-byte halves.
        std::array<uint8_t, 128> answer{};
        uint32_t answerLength = answer.size();
        const ByteView signed_ = block.Whole();
        if (!token ||
            token->ECCSign(index->Bytes()[0], signed_.data(), static_cast<uint32_t>(signed_.size()), answer.data(),
                           &answerLength) != CKR_OK ||
            answerLength != answer.size())
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
        std::memcpy(pbSignature, answer.data() + 32, kSm2CoordinateSize);
        std::memcpy(pbSignature + kSm2CoordinateSize, answer.data() + 96, kSm2CoordinateSize);
        *pcbSigLen = kSm2SignatureSize;
        return TRUE;
    }

    // The signature runs in a session of its own: the context's session may carry a session key's stream, which
    // would refuse it or be ended by it, and which must go on after this call.
    CSession oneCall(m_slotId);
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const CK_RV started = oneCall.SignInit(m_slotId, &mechanism, keyHandle);
    if (started != CKR_OK) {
        TRACE_ERROR("CPSignHash::C_SignInit() failed!(0x%08X)", static_cast<unsigned>(started));
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    }
    // CRYPT_NOHASHOID alone signs the bare value.
    const bool bare = dwFlags == CRYPT_NOHASHOID;
    const ByteView signed_ = bare ? block.Value() : block.Whole();
    CK_ULONG length = *pcbSigLen;
    const CK_RV signedRv = oneCall.Sign(m_slotId, signed_.data(), signed_.size(), pbSignature, &length);
    if (signedRv != CKR_OK) {
        if (bare)
            TRACE_ERROR("Err: CPSignHash::C_Sign() failed!");
        else
            TRACE_ERROR("Err: CPSignHash::C_Sign() failed!(0x%08X)", static_cast<unsigned>(signedRv));
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    }
    // The provider interface is little-endian.
    std::reverse(pbSignature, pbSignature + length);
    *pcbSigLen = static_cast<DWORD>(length);
    return TRUE;
}

BOOL CCspContext::OnVerifySignature(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                                    LPCWSTR, DWORD dwFlags) {
    const std::shared_ptr<CCspHash> hash = _FindHash(hHash);
    if (!hash)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    if (hPubKey == 0 || (IsPairHandle(hPubKey) && !m_containerObject))
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    ALG_ID algid;
    {
        const ThreadMutexHolder hold(hash->Lock());
        algid = hash->Algorithm();
    }
    const SignedBlock* layout = FindSignedBlock(algid);
    if (!layout)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    BlockToSign block;
    if (!ReadBlock(*hash, *layout, block))
        return FALSE;

    uint32_t keyHandle = 0;
    if (hPubKey == kExchangePairHandle)
        keyHandle = m_containerObject->GetHandle(RSA_EXCHANGE_PUBKEY_INDEX);
    else if (hPubKey == kSignaturePairHandle)
        keyHandle = m_containerObject->GetHandle(RSA_SIGNATURE_PUBKEY_INDEX);
    else if (hPubKey <= 0xFFFFFFFF)
        keyHandle = static_cast<uint32_t>(hPubKey);
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    const CP11ObjBase* key = keyHandle != 0 ? slot->GetObject(keyHandle) : nullptr;
    const std::optional<uint32_t> keyType = key ? key->GetUlong(CKA_KEY_TYPE) : std::nullopt;
    if (!keyType)
        return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));

    const ByteView verified = dwFlags == CRYPT_NOHASHOID ? block.Value() : block.Whole();
    if (*keyType == CKK_EC) {
        const CP11ObjAttr* point = key->GetAttr(CKA_EC_POINT);
        if (!point || point->Length() != kSm2PublicKeySize)
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEY));
        // r then s, big-endian, as signed.
        const ByteView whole = block.Whole();
        if (cbSigLen != kSm2SignatureSize ||
            SM2_ExtVerify(point->Value(), whole.data(), static_cast<uint32_t>(whole.size()), pbSignature) != 1)
            return CspFail(static_cast<uint32_t>(NTE_BAD_SIGNATURE));
        return TRUE;
    }

    // In a session of its own, as the signature: a running stream of the context's session stays as it is.
    CSession oneCall(m_slotId);
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (oneCall.VerifyInit(m_slotId, &mechanism, keyHandle) != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_BAD_SIGNATURE));
    Bytes signature(pbSignature, pbSignature + cbSigLen);
    std::ranges::reverse(signature);
    if (oneCall.Verify(m_slotId, verified.data(), verified.size(), signature.data(), signature.size()) != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_BAD_SIGNATURE));
    return TRUE;
}

// ---- Keys derived from hashes ----

BOOL CCspContext::_DeriveKeyValue(ALG_ID hashAlgid, ByteView hashValue, SecureBytes& material) {
    material.clear();
    for (const uint8_t pad : {uint8_t{0x36}, uint8_t{0x5C}}) {
        SecureArray<64> buffer;
        buffer.fill(pad);
        for (size_t i = 0; i < hashValue.size() && i < buffer.size(); ++i)
            buffer[i] ^= hashValue[i];
        CCspHash hash;
        if (!hash.Create(hashAlgid, 0, m_slotId))
            return FALSE;
        hash.ResetDigest();
        SecureArray<64> value;
        DWORD length = 0;
        if (!hash.HashData(buffer.data(), buffer.size()) || !hash.GetHashValue(value.data(), &length))
            return FALSE;
        Append(material, ByteView(value).first(length));
    }
    return TRUE;
}

BOOL CCspContext::_CreateSecretKeyObj(uint32_t keyType, ByteView value, uint32_t* handle) {
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE type = keyType;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ULONG valueLength = static_cast<CK_ULONG>(value.size());
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
        {CKA_VALUE_LEN, &valueLength, sizeof valueLength},
    };
    if (slot->CreateObject(attributes, std::size(attributes), handle, this) != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    return TRUE;
}

BOOL CCspContext::OnDeriveKey(ALG_ID algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    uint32_t baseAlgid = 0;
    DWORD length = sizeof baseAlgid;
    if (!OnGetHashParam(hBaseData, HP_ALGID, reinterpret_cast<BYTE*>(&baseAlgid), &length, 0))
        return FALSE;
    // Values longer than 20 bytes are not taken: SHA-2 and SSL3 SHAMD5 end here with ERROR_MORE_DATA.
    SecureArray<20> hashValue;
    DWORD hashLength = hashValue.size();
    if (!OnGetHashParam(hBaseData, HP_HASHVAL, hashValue.data(), &hashLength, 0))
        return FALSE;

    const auto row = std::ranges::find(kDerivedKeys, algid, &DerivedKeyRow::algid);
    if (row == std::end(kDerivedKeys))
        return CspFail(static_cast<uint32_t>(NTE_BAD_ALGID));
    const uint32_t keyLength = DerivedKeyLength(*row, dwFlags);

    SecureBytes material = ToSecureBytes(ByteView(hashValue).first(hashLength));
    if (keyLength > hashLength && !_DeriveKeyValue(baseAlgid, ByteView(hashValue).first(hashLength), material))
        return FALSE;
    // A length from the flags that the material cannot give, or none at all, makes no key.
    if (keyLength == 0 || keyLength > material.size())
        return CspFail(static_cast<uint32_t>(NTE_BAD_FLAGS));

    CspKeyRecord record;
    if ((dwFlags & CRYPT_CREATE_SALT) != 0 && (row->keyType == CKK_RC2 || row->keyType == CKK_RC4) &&
        keyLength < kMaxSaltedValue) {
        const auto available = static_cast<uint32_t>(material.size()) - keyLength;
        record.saltLength = std::min({kMaxSaltLength, kMaxSaltedValue - keyLength, available});
        std::copy_n(material.begin() + keyLength, record.saltLength, record.salt);
    }
    uint32_t handle = 0;
    if (!_CreateSecretKeyObj(row->keyType, ByteView(material).first(keyLength + record.saltLength), &handle))
        return FALSE;
    if (!m_sessionKeys.emplace(handle, record).second) {
        if (CSlot* slot = _GetSlot())
            slot->DestroyObject(handle, this, false);
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    }
    *phKey = handle;
    return TRUE;
}

} // namespace useal
