// Encryption and decryption: RSA and SM2 one block per call, session keys as multi-part operations of the context's
// session. The session carries the chain and the bytes held back between calls; the context records which key and
// direction run, and ends the other direction, or the operation of another key, before it starts one.
#include "csp/context.h"

#include "crypto/sm2_ext.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/key_object.h"
#include "objects/object_base.h"
#include "p11/environment.h"
#include "slots/slot.h"
#include "token/token_base.h"

#include <useal_pkcs11.h>
#include <useal_skf.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

namespace useal {
namespace {

// The key type of a direction with no operation in progress.
constexpr uint32_t kNoKeyType = 0x80000000;

// The session keys that run as block ciphers: the mechanisms of ECB (cipher mode 2) and of the other modes, where
// encryption pads and decryption leaves the padding to the provider. `sizeBlock` is the block that the size query
// counts in, `ivLength` the IV bytes of the parameter.
struct BlockCipherRow {
    CK_KEY_TYPE keyType;
    uint32_t sizeBlock;
    CK_MECHANISM_TYPE ecb;
    CK_MECHANISM_TYPE encrypt;
    CK_MECHANISM_TYPE decrypt;
    uint8_t ivLength;
};

constexpr BlockCipherRow kBlockCiphers[] = {
    {CKK_RC2, 8, CKM_RC2_ECB, CKM_RC2_CBC_PAD, CKM_RC2_CBC, 8},
    {CKK_DES, 8, CKM_DES_ECB, CKM_DES_CBC_PAD, CKM_DES_CBC, 8},
    {CKK_DES3, 8, CKM_DES3_ECB, CKM_DES3_CBC_PAD, CKM_DES3_CBC, 8},
    {CKK_IDEA, 8, CKM_IDEA_ECB, CKM_IDEA_CBC_PAD, CKM_IDEA_CBC, 16},
    {CKK_AES, 16, CKM_AES_ECB, CKM_AES_CBC_PAD, CKM_AES_CBC, 16},
    {CKK_SSF33, 16, CKM_SSF33_ECB, CKM_SSF33_CBC_PAD, CKM_SSF33_CBC, 16},
    {CKK_SCB2, 16, CKM_SCB2_ECB, CKM_SCB2_CBC_PAD, CKM_SCB2_CBC, 16},
};

const BlockCipherRow* FindBlockCipher(uint32_t keyType) {
    const auto* row = std::ranges::find(kBlockCiphers, CK_KEY_TYPE{keyType}, &BlockCipherRow::keyType);
    return row == std::end(kBlockCiphers) ? nullptr : row;
}

// The block length of the key types, as the provider checks and unpads with it.
struct BlockLength {
    uint32_t keyType;
    uint32_t length;
};
constexpr BlockLength kBlockLengths[] = {
    {CKK_RC2, 8}, {CKK_DES, 8}, {CKK_DES3, 8}, {CKK_IDEA, 16}, {CKK_AES, 16}, {CKK_SSF33, 16}, {CKK_SCB2, 16},
};

// The parameter of a start: RC2 leads with the effective bits, IDEA decrypts with the first half of its IV. An
// RC2 length that the context never set is the key's own, as a plaintext import sets it: with 0 bits the cipher
// cannot start at all.
Bytes MechanismParameter(const BlockCipherRow& row, bool encrypt, const CspKeyRecord& record, uint32_t rc2Bits,
                         const CP11ObjBase& key) {
    Bytes parameter;
    if (row.keyType == CKK_RC2) {
        if (rc2Bits == 0)
            if (const CP11ObjAttr* value = key.GetAttr(CKA_VALUE))
                rc2Bits = value->Length() * 8;
        const uint32_t bits = rc2Bits;
        parameter.resize(sizeof bits);
        std::memcpy(parameter.data(), &bits, sizeof bits);
    }
    parameter.insert(parameter.end(), record.iv, record.iv + row.ivLength);
    if (row.keyType == CKK_IDEA && !encrypt)
        std::fill(parameter.end() - 8, parameter.end(), uint8_t{0});
    return parameter;
}

// The slot's object for a provider key handle: session objects have 32-bit handles.
CP11ObjBase* ObjectOf(CSlot& slot, HCRYPTKEY handle) {
    if (handle == 0 || handle > std::numeric_limits<uint32_t>::max())
        return nullptr;
    return slot.GetObject(static_cast<uint32_t>(handle));
}

// What a direction's Final leaves behind is of no use to a call that starts over: the results are not looked at.
void EndSessionEncryption(CSession& session) {
    std::array<uint8_t, 260> scratch{};
    CK_ULONG length = scratch.size();
    session.EncryptFinal(scratch.data(), &length);
    Wipe(scratch.data(), scratch.size());
}

void EndSessionDecryption(CSession& session) {
    std::array<uint8_t, 260> scratch{};
    CK_ULONG length = scratch.size();
    session.DecryptFinal(scratch.data(), &length);
    Wipe(scratch.data(), scratch.size());
}

void ClearEncryption(CCspContext& context) {
    context.m_keyEncrypt = kNoKeyType;
    context.m_encryptKeyHandle = 0;
}

void ClearDecryption(CCspContext& context) {
    context.m_keyDecrypt = kNoKeyType;
    context.m_decryptKeyHandle = 0;
}

// Another key's call: whatever either direction runs ends, and both start over.
void EndBothDirections(CCspContext& context) {
    EndSessionEncryption(context);
    EndSessionDecryption(context);
    ClearEncryption(context);
    ClearDecryption(context);
}

// The key type of a session key of the context's slot, or the error that the provider answers without one.
DWORD SessionKeyType(CSlot* slot, HCRYPTKEY handle, uint32_t& keyType) {
    if (!slot)
        return NTE_BAD_UID;
    const CP11ObjBase* key = ObjectOf(*slot, handle);
    const std::optional<uint32_t> type = key ? key->GetUlong(CKA_KEY_TYPE) : std::nullopt;
    if (!type)
        return NTE_BAD_KEY;
    keyType = *type;
    return 0;
}

void Reverse(uint8_t* data, size_t length) {
    std::reverse(data, data + length);
}

// An SM2 ciphertext as the provider's callers give it, x1, y1, C3, then C2, big-endian. 96 bytes before C2.
constexpr uint32_t kSm2ProviderOverhead = 3 * kSm2CoordinateSize;
static_assert(kSm2CiphertextOverhead == kSm2ProviderOverhead + 1, "the 0x04 byte is the only difference");

// The card's decipherment takes the GM/T 0016 blob: coordinates right-aligned in their 64-byte fields.
static_assert(offsetof(ECCCIPHERBLOB, XCoordinate) == 0 && offsetof(ECCCIPHERBLOB, YCoordinate) == 64 &&
                  offsetof(ECCCIPHERBLOB, HASH) == 128 && offsetof(ECCCIPHERBLOB, CipherLen) == 160 &&
                  offsetof(ECCCIPHERBLOB, Cipher) == 164,
              "ECCCIPHERBLOB's layout");

SecureBytes Sm2CipherBlob(const uint8_t* data, uint32_t cipherLength) {
    SecureBytes blob(offsetof(ECCCIPHERBLOB, Cipher) + cipherLength);
    std::copy_n(data, kSm2CoordinateSize, blob.begin() + offsetof(ECCCIPHERBLOB, XCoordinate) + 32);
    std::copy_n(data + 32, kSm2CoordinateSize, blob.begin() + offsetof(ECCCIPHERBLOB, YCoordinate) + 32);
    std::copy_n(data + 64, kSm2CoordinateSize, blob.begin() + offsetof(ECCCIPHERBLOB, HASH));
    const ULONG length = cipherLength;
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &length, sizeof length);
    std::copy_n(data + kSm2ProviderOverhead, cipherLength, blob.begin() + offsetof(ECCCIPHERBLOB, Cipher));
    return blob;
}

} // namespace

uint32_t CCspContext::_GetBlockLen(uint32_t keyType) const {
    const auto* row = std::ranges::find(kBlockLengths, keyType, &BlockLength::keyType);
    return row == std::end(kBlockLengths) ? 1 : row->length;
}

// ---- The two handlers ----

BOOL CCspContext::OnEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD, BYTE* pbData, DWORD* pcbDataLen,
                            DWORD cbBufLen) {
    TRACE("in OnEncrypt");
    TRACE("Info00  hKey=0x%08X, hHash = 0x%08X, pbData = 0x%08X,dwBufLen = 0x%08X", static_cast<unsigned>(hKey),
          static_cast<unsigned>(hHash), static_cast<unsigned>(reinterpret_cast<uintptr_t>(pbData)),
          static_cast<unsigned>(cbBufLen));
    TRACE("Info0   pbData = 0x%08X,dwBufLen = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pbData)),
          static_cast<unsigned>(*pcbDataLen));
    // The data stands in the buffer: a longer length would have the cipher read beyond it.
    if (pbData && *pcbDataLen > cbBufLen)
        return CspFail(NTE_BAD_LEN);
    if (IsPairHandle(hKey))
        return _EncryptDecryptRSA(static_cast<uint32_t>(hKey), true, pbData, pcbDataLen, cbBufLen);

    uint32_t keyType = 0;
    if (const DWORD error = SessionKeyType(_GetSlot(), hKey, keyType))
        return CspFail(error);
    const auto handle = static_cast<uint32_t>(hKey);
    // An imported public key enciphers one block in a session of its own: a session key's stream goes on after it.
    if (keyType == CKK_RSA)
        return _EncryptDecryptRSA(handle, true, pbData, pcbDataLen, cbBufLen);

    bool start = true;
    if (handle == m_encryptKeyHandle) {
        bool ended = false;
        if (m_decryptKeyHandle != 0) {
            EndSessionDecryption(*this);
            ClearDecryption(*this);
            ended = true;
        }
        start = ended || m_keyEncrypt == kNoKeyType;
    } else {
        EndBothDirections(*this);
    }
    m_keyEncrypt = keyType;
    m_encryptKeyHandle = handle;
    TRACE("Info: keyType = 0x%08X,m_keyEncrypt = 0x%08x, (hKey=0x%08X)", static_cast<unsigned>(keyType),
          static_cast<unsigned>(m_keyEncrypt), static_cast<unsigned>(handle));

    switch (keyType) {
    case CKK_RC4:
        return _EncryptRealRC4(start, handle, pbData, pcbDataLen);
    default:
        if (FindBlockCipher(keyType))
            return _EncryptBlock(start, keyType, handle, final != FALSE, pbData, pcbDataLen, cbBufLen);
        return CspFail(NTE_BAD_ALGID);
    }
}

BOOL CCspContext::OnDecrypt(HCRYPTKEY hKey, HCRYPTHASH, BOOL final, DWORD, BYTE* pbData, DWORD* pcbDataLen) {
    TRACE_SCOPE("OnDecrypt");
    if (hKey == kSignaturePairHandle) {
        const KSCSP11Env* env = FindKSCSP11Env();
        if (!env || env->m_ConfigCentre.key_extension_sig == 0)
            return CspFail(NTE_BAD_KEY);
    }
    if (IsPairHandle(hKey)) {
        if (!_LoginWithUIMgr())
            return FALSE;
        return _EncryptDecryptRSA(static_cast<uint32_t>(hKey), false, pbData, pcbDataLen, 0);
    }

    uint32_t keyType = 0;
    if (const DWORD error = SessionKeyType(_GetSlot(), hKey, keyType))
        return CspFail(error);
    const auto handle = static_cast<uint32_t>(hKey);
    if (keyType == CKK_RSA)
        return _EncryptDecryptRSA(handle, false, pbData, pcbDataLen, 0);

    bool start = true;
    if (handle == m_decryptKeyHandle) {
        bool ended = false;
        if (m_encryptKeyHandle != 0) {
            EndSessionEncryption(*this);
            ClearEncryption(*this);
            ended = true;
        }
        if (m_keyDecrypt == kNoKeyType) {
            EndSessionDecryption(*this);
            ended = true;
        }
        start = ended;
    } else {
        EndBothDirections(*this);
    }
    m_keyDecrypt = keyType;
    m_decryptKeyHandle = handle;

    switch (keyType) {
    case CKK_RC4:
        return _SessionDecrypt(start, handle, pbData, pcbDataLen);
    case CKK_SSF33:
    case CKK_SCB2:
        // The on-token ciphers need the user. Without the login the session never started: the next call starts.
        if (!_LoginWithUIMgr()) {
            ClearDecryption(*this);
            return FALSE;
        }
        return _DecryptBlock(start, keyType, handle, final != FALSE, pbData, pcbDataLen);
    default:
        if (FindBlockCipher(keyType))
            return _DecryptBlock(start, keyType, handle, final != FALSE, pbData, pcbDataLen);
        return CspFail(NTE_BAD_KEY);
    }
}

// ---- Block ciphers ----

BOOL CCspContext::_EncryptBlock(bool start, uint32_t keyType, uint32_t keyHandle, bool final, BYTE* pbData,
                                DWORD* pcbDataLen, DWORD cbBufLen) {
    // A call refused before the session started leaves nothing to go on with: the next call starts.
    const auto refuse = [&](uint32_t error) {
        if (start)
            ClearEncryption(*this);
        return CspFail(error);
    };
    CspKeyRecord* record = _FindKeyRecord(keyHandle);
    if (!record)
        return refuse(NTE_BAD_KEY);
    const BlockCipherRow* row = FindBlockCipher(keyType);
    if (!row)
        return refuse(NTE_BAD_ALGID);
    // ECB runs unpadded: the provider pads a final ECB part itself, as the padded mechanisms of the other modes do.
    const bool ecb = m_cipherMode == CRYPT_MODE_ECB;
    if (start) {
        CSlot* slot = _GetSlot();
        const CP11ObjBase* key = slot ? slot->GetObject(keyHandle) : nullptr;
        if (!key)
            return refuse(NTE_BAD_KEY);
        Bytes parameter = MechanismParameter(*row, true, *record, m_rc2EffectiveKeyLength, *key);
        const CK_MECHANISM mechanism{ecb ? row->ecb : row->encrypt, parameter.data(),
                                     static_cast<CK_ULONG>(parameter.size())};
        if (EncryptInit(m_slotId, &mechanism, keyHandle) != CKR_OK) {
            ClearEncryption(*this);
            return CspFail(NTE_FAIL);
        }
    }
    const uint32_t block = _GetBlockLen(keyType);
    // What the session holds back from earlier parts goes out with this one.
    const uint64_t pending = m_slicer.Pending();

    // The size query: one block more than the whole blocks. Data of 0 bytes in a real buffer is no query: a final
    // call must write the padding block that it reports.
    if (!pbData) {
        const uint64_t total = pending + *pcbDataLen;
        const uint64_t answer = (total / row->sizeBlock + 1) * row->sizeBlock;
        if (answer > std::numeric_limits<DWORD>::max())
            return CspFail(NTE_BAD_LEN);
        *pcbDataLen = static_cast<DWORD>(answer);
        return TRUE;
    }

    // A final ECB part gets its padding here, so that the update takes it all.
    const DWORD length = *pcbDataLen;
    SecureBytes input(pbData, pbData + length);
    if (final && ecb) {
        const auto pad = static_cast<uint8_t>(block - (pending + length) % block);
        input.insert(input.end(), pad, pad);
    }

    // Whatever does not fit is told before anything is consumed, so that the repeated call goes on with the chain.
    CK_ULONG updateLength = 0;
    if (EncryptUpdate(input.data(), input.size(), nullptr, &updateLength) != CKR_OK) {
        ClearEncryption(*this);
        return CspFail(NTE_FAIL);
    }
    const uint64_t finalLength = final && !ecb ? block : 0;
    const uint64_t needed = updateLength + finalLength;
    if (needed > cbBufLen) {
        if (final)
            TRACE("Call C_EncryptFinal(), [dwBufLen(%d) < ulFit(%d) + tmpDLen(%d)]", static_cast<int>(cbBufLen),
                  static_cast<int>(finalLength), static_cast<int>(updateLength));
        *pcbDataLen = static_cast<DWORD>(needed);
        return CspFail(ERROR_MORE_DATA);
    }

    SecureBytes output(static_cast<size_t>(needed) + block);
    CK_ULONG written = updateLength;
    if (EncryptUpdate(input.data(), input.size(), output.data(), &written) != CKR_OK || written != updateLength) {
        ClearEncryption(*this);
        return CspFail(NTE_FAIL);
    }
    CK_ULONG total = written;
    if (final) {
        CK_ULONG last = output.size() - written;
        const CK_RV rv = EncryptFinal(output.data() + written, &last);
        ClearEncryption(*this);
        if (rv != CKR_OK || written + last > cbBufLen)
            return CspFail(NTE_FAIL);
        total += last;
    }
    std::copy_n(output.begin(), total, pbData);
    *pcbDataLen = static_cast<DWORD>(total);
    return TRUE;
}

BOOL CCspContext::_DecryptBlock(bool start, uint32_t keyType, uint32_t keyHandle, bool final, BYTE* pbData,
                                DWORD* pcbDataLen) {
    // A call refused before the session started leaves nothing to go on with: the next call starts.
    const auto refuse = [&](uint32_t error) {
        if (start)
            ClearDecryption(*this);
        return CspFail(error);
    };
    const uint32_t block = _GetBlockLen(keyType);
    const DWORD length = *pcbDataLen;
    if (!final && length % block != 0)
        return refuse(NTE_BAD_DATA);
    if (!pbData && length != 0)
        return refuse(ERROR_INVALID_PARAMETER);
    CspKeyRecord* record = _FindKeyRecord(keyHandle);
    if (!record)
        return refuse(NTE_BAD_KEY);
    const BlockCipherRow* row = FindBlockCipher(keyType);
    if (!row)
        return refuse(NTE_BAD_KEY);
    if (start) {
        CSlot* slot = _GetSlot();
        const CP11ObjBase* key = slot ? slot->GetObject(keyHandle) : nullptr;
        if (!key)
            return refuse(NTE_BAD_KEY);
        Bytes parameter = MechanismParameter(*row, false, *record, m_rc2EffectiveKeyLength, *key);
        const CK_MECHANISM mechanism{m_cipherMode == CRYPT_MODE_ECB ? row->ecb : row->decrypt, parameter.data(),
                                     static_cast<CK_ULONG>(parameter.size())};
        if (DecryptInit(m_slotId, &mechanism, keyHandle) != CKR_OK) {
            ClearDecryption(*this);
            return CspFail(NTE_FAIL);
        }
    }

    // The unpadded mechanisms give out as many bytes as they take, less what stays for a whole block.
    SecureBytes output(static_cast<size_t>(length) + block);
    CK_ULONG written = length;
    if (DecryptUpdate(pbData, length, output.data(), &written) != CKR_OK) {
        ClearDecryption(*this);
        return CspFail(NTE_FAIL);
    }
    if (!final) {
        std::copy_n(output.begin(), written, pbData);
        return TRUE;
    }

    ClearDecryption(*this);
    CK_ULONG last = output.size() - written;
    if (DecryptFinal(output.data() + written, &last) != CKR_OK)
        return CspFail(NTE_FAIL);
    if (last != 0)
        return CspFail(NTE_BAD_DATA);
    // PKCS #5 padding: only its last byte is looked at.
    const ByteView plain = ByteView(output).first(written);
    if (plain.size() < block || plain.back() == 0 || plain.back() > block)
        return CspFail(NTE_BAD_DATA);
    const uint32_t plainLength = static_cast<uint32_t>(plain.size() - plain.back());
    std::copy_n(output.begin(), plainLength, pbData);
    *pcbDataLen = plainLength;
    return TRUE;
}

// ---- RC4 ----

BOOL CCspContext::_EncryptRealRC4(bool start, uint32_t keyHandle, BYTE* pbData, DWORD* pcbDataLen) {
    if (start) {
        const CK_MECHANISM mechanism{CKM_RC4, nullptr, 0};
        const CK_RV rv = EncryptInit(m_slotId, &mechanism, keyHandle);
        if (rv != CKR_OK) {
            TRACE_ERROR("Error:CCspContext::_EncryptRealRC4 C_EncryptInit rv = 0x%08x", static_cast<unsigned>(rv));
            ClearEncryption(*this);
            return CspFail(NTE_FAIL);
        }
    }
    if (!pbData)
        return TRUE;
    SecureBytes output(*pcbDataLen);
    CK_ULONG written = output.size();
    const CK_RV rv = EncryptUpdate(pbData, *pcbDataLen, output.data(), &written);
    if (rv != CKR_OK) {
        TRACE_ERROR("Error:CCspContext::_EncryptRealRC4 C_EncryptUpdate rv = 0x%08x", static_cast<unsigned>(rv));
        return CspFail(NTE_FAIL);
    }
    std::copy_n(output.begin(), written, pbData);
    *pcbDataLen = static_cast<DWORD>(written);
    return TRUE;
}

BOOL CCspContext::_SessionDecrypt(bool start, uint32_t keyHandle, BYTE* pbData, DWORD* pcbDataLen) {
    if (start) {
        const CK_MECHANISM mechanism{CKM_RC4, nullptr, 0};
        if (DecryptInit(m_slotId, &mechanism, keyHandle) != CKR_OK) {
            ClearDecryption(*this);
            return CspFail(NTE_FAIL);
        }
    }
    if (!pbData)
        return TRUE;
    SecureBytes output(*pcbDataLen);
    CK_ULONG written = output.size();
    if (DecryptUpdate(pbData, *pcbDataLen, output.data(), &written) != CKR_OK) {
        ClearDecryption(*this);
        return CspFail(NTE_FAIL);
    }
    std::copy_n(output.begin(), written, pbData);
    *pcbDataLen = static_cast<DWORD>(written);
    return TRUE;
}

// ---- The key pairs and imported public keys ----

BOOL CCspContext::_EncryptDecryptRSA(uint32_t keyHandle, bool encrypt, BYTE* pbData, DWORD* pcbDataLen,
                                     DWORD cbBufLen) {
    TRACE_SCOPE("_EncryptDecryptRSA");
    if (keyHandle == 0)
        return CspFail(NTE_BAD_KEYSET);
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(NTE_BAD_UID);
    uint32_t objectHandle = keyHandle;
    if (IsPairHandle(keyHandle)) {
        const PairPositions& pair = keyHandle == kSignaturePairHandle ? kSignaturePositions : kExchangePositions;
        objectHandle =
            m_containerObject
                ? m_containerObject->GetHandle(static_cast<int32_t>(encrypt ? pair.publicKey : pair.privateKey))
                : 0;
    }
    CP11ObjBase* key = objectHandle ? slot->GetObject(objectHandle) : nullptr;
    if (!key)
        return CspFail(NTE_BAD_KEYSET);
    const std::optional<uint32_t> keyType = key->GetUlong(CKA_KEY_TYPE);
    if (!keyType)
        return CspFail(NTE_BAD_KEY);

    const DWORD length = *pcbDataLen;
    if (keyType == CKK_RSA) {
        // The size query answers the length of the key that was asked about: a pair's, or an imported key's own.
        if (!pbData) {
            const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
            if (!modulus || modulus->IsEmpty())
                return CspFail(NTE_BAD_KEY);
            *pcbDataLen = modulus->Length();
            return TRUE;
        }
        // A block of its own runs in a session of its own: the context's session may carry a multi-part operation
        // of a session key, which must go on after this call.
        CSession oneBlock(m_slotId);
        const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        if (!encrypt) {
            // The blob order is little-endian; the caller's data stays as it was when the decryption fails.
            SecureBytes ciphertext(pbData, pbData + length);
            Reverse(ciphertext.data(), ciphertext.size());
            if (oneBlock.DecryptInit(m_slotId, &mechanism, objectHandle) != CKR_OK)
                return CspFail(NTE_BAD_KEY);
            CK_ULONG plainLength = length;
            if (oneBlock.Decrypt(m_slotId, ciphertext.data(), ciphertext.size(), pbData, &plainLength) != CKR_OK)
                return CspFail(plainLength == 0 ? NTE_NO_MEMORY : NTE_BAD_KEY);
            *pcbDataLen = static_cast<DWORD>(plainLength);
            return TRUE;
        }
        if (oneBlock.EncryptInit(m_slotId, &mechanism, objectHandle) != CKR_OK)
            return CspFail(NTE_FAIL);
        CK_ULONG cipherLength = cbBufLen;
        const CK_RV rv = oneBlock.Encrypt(m_slotId, pbData, length, pbData, &cipherLength);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            *pcbDataLen = static_cast<DWORD>(cipherLength);
            return CspFail(ERROR_MORE_DATA);
        }
        if (rv != CKR_OK)
            return CspFail(NTE_BAD_KEY);
        Reverse(pbData, cipherLength);
        *pcbDataLen = static_cast<DWORD>(cipherLength);
        return TRUE;
    }

    if (*keyType != CKK_EC)
        return CspFail(NTE_BAD_KEY);
    if (!encrypt) {
        // x1, y1 and C3 come first; C2 is the rest, and the card takes a bounded C2. Nothing is read before the
        // lengths fit.
        if (length <= kSm2ProviderOverhead || length - kSm2ProviderOverhead > kSm2MaxDecipherLength)
            return CspFail(NTE_BAD_DATA);
        const uint32_t cipherLength = length - kSm2ProviderOverhead;
        if (!pbData) {
            *pcbDataLen = cipherLength;
            return TRUE;
        }
        const CP11ObjAttr* index = key->GetAttr(CKA_REAL_KEY_INDEX);
        if (!index || index->Length() != 1 || index->Bytes()[0] == kNoKeyIndex)
            return CspFail(NTE_BAD_KEY);
        CTokenBase* token = slot->GetToken();
        if (!token)
            return CspFail(NTE_FAIL);
        const SecureBytes blob = Sm2CipherBlob(pbData, cipherLength);
        SecureArray<kSm2MaxDecipherLength> plain;
        uint32_t plainLength = plain.size();
        if (token->SM2Decrypt(index->Bytes()[0], reinterpret_cast<const ECCCIPHERBLOB*>(blob.data()), plain.data(),
                              &plainLength) != CKR_OK ||
            plainLength > cipherLength)
            return CspFail(NTE_FAIL);
        std::copy_n(plain.begin(), plainLength, pbData);
        *pcbDataLen = plainLength;
        return TRUE;
    }

    if (length > std::numeric_limits<DWORD>::max() - kSm2CiphertextOverhead)
        return CspFail(NTE_BAD_LEN);
    const DWORD cipherLength = length + kSm2ProviderOverhead;
    if (!pbData) {
        *pcbDataLen = cipherLength;
        return TRUE;
    }
    if (cbBufLen < cipherLength) {
        *pcbDataLen = cipherLength;
        return CspFail(ERROR_MORE_DATA);
    }
    const CP11ObjAttr* point = key->GetAttr(CKA_EC_POINT);
    if (!point || point->Length() != kSm2PublicKeySize)
        return CspFail(NTE_BAD_KEY);
    SecureBytes ciphertext(length + kSm2CiphertextOverhead);
    if (SM2_ExtEncrypt(point->Value(), pbData, length, ciphertext.data()) != ciphertext.size())
        return CspFail(NTE_FAIL);
    // C1 || C2 || C3 with C1 = 0x04 || x1 || y1 becomes x1 || y1 || C3 || C2.
    const uint8_t* c1 = ciphertext.data() + 1;
    const uint8_t* c2 = c1 + 2 * kSm2CoordinateSize;
    const uint8_t* c3 = c2 + length;
    std::copy_n(c1, 2 * kSm2CoordinateSize, pbData);
    std::copy_n(c3, kSm2CoordinateSize, pbData + 2 * kSm2CoordinateSize);
    std::copy_n(c2, length, pbData + kSm2ProviderOverhead);
    *pcbDataLen = cipherLength;
    return TRUE;
}

} // namespace useal
