// The session's encryption and decryption. The session cuts the data into whole blocks, pads and unpads, and hands
// the blocks to the key: secret keys cipher in software or on the token, RSA keys run one modulus-length block at a
// time. Between the parts of a chaining mode the state is the IV in the held mechanism, so every call starts its
// cipher afresh from that IV and keeps the moved-on IV only when the part succeeds: a size query, a short buffer or
// a failure leaves the chain where it was.
#include "foundation/out_buffer.h"
#include "foundation/p11_names.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/obj_rsa_key.h"
#include "objects/obj_token_secret_key.h"
#include "p11/session.h"
#include "slots/slot.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <array>

namespace useal {
namespace {

using SizedOutput = OutBuffer<CKR_BUFFER_TOO_SMALL>;

// How the session treats a mechanism's data: RSA with PKCS#1 type-2 padding, raw RSA, block ciphers that take
// whole blocks as they come, and block ciphers that pad.
enum class CipherClass : uint8_t { RsaPkcs, RsaRaw, Plain, Padded };

// No IV in the parameter: ECB, RC4, RSA and the DES feedback modes, which are refused at the first data.
constexpr uint8_t kNoChain = 0xFF;
// The RC2 CBC parameter holds the effective bits (a 32-bit CK_ULONG) before its IV.
constexpr uint8_t kRc2IvOffset = 4;

struct CipherMechanism {
    CK_MECHANISM_TYPE type;
    CipherClass kind;
    CK_KEY_TYPE keyType;
    uint8_t ivOffset;
};

constexpr CipherMechanism kCipherMechanisms[] = {
    {CKM_RSA_PKCS, CipherClass::RsaPkcs, CKK_RSA, kNoChain},
    {CKM_RSA_X_509, CipherClass::RsaRaw, CKK_RSA, kNoChain},
    {CKM_RC2_ECB, CipherClass::Plain, CKK_RC2, kNoChain},
    {CKM_RC2_CBC, CipherClass::Plain, CKK_RC2, kRc2IvOffset},
    {CKM_RC2_CBC_PAD, CipherClass::Padded, CKK_RC2, kRc2IvOffset},
    {CKM_RC4, CipherClass::Plain, CKK_RC4, kNoChain},
    {CKM_DES_ECB, CipherClass::Plain, CKK_DES, kNoChain},
    {CKM_DES_CBC, CipherClass::Plain, CKK_DES, 0},
    {CKM_DES_CBC_PAD, CipherClass::Padded, CKK_DES, 0},
    {CKM_DES_OFB64, CipherClass::Plain, CKK_DES, kNoChain},
    {CKM_DES_OFB8, CipherClass::Plain, CKK_DES, kNoChain},
    {CKM_DES_CFB64, CipherClass::Plain, CKK_DES, kNoChain},
    {CKM_DES_CFB8, CipherClass::Plain, CKK_DES, kNoChain},
    {CKM_DES3_ECB, CipherClass::Plain, CKK_DES3, kNoChain},
    {CKM_DES3_CBC, CipherClass::Plain, CKK_DES3, 0},
    {CKM_DES3_CBC_PAD, CipherClass::Padded, CKK_DES3, 0},
    {CKM_AES_ECB, CipherClass::Plain, CKK_AES, kNoChain},
    {CKM_AES_CBC, CipherClass::Plain, CKK_AES, 0},
    {CKM_AES_CBC_PAD, CipherClass::Padded, CKK_AES, 0},
    {CKM_SSF33_CBC, CipherClass::Plain, CKK_SSF33, 0},
    {CKM_SSF33_ECB, CipherClass::Plain, CKK_SSF33, kNoChain},
    {CKM_SSF33_CBC_PAD, CipherClass::Padded, CKK_SSF33, 0},
    {CKM_SSF33_ECB_PAD, CipherClass::Padded, CKK_SSF33, kNoChain},
    {CKM_SCB2_CBC, CipherClass::Plain, CKK_SCB2, 0},
    {CKM_SCB2_ECB, CipherClass::Plain, CKK_SCB2, kNoChain},
    {CKM_SCB2_CBC_PAD, CipherClass::Padded, CKK_SCB2, 0},
    {CKM_SCB2_ECB_PAD, CipherClass::Padded, CKK_SCB2, kNoChain},
    {CKM_SMS4_CBC, CipherClass::Plain, CKK_SMS4, 0},
    {CKM_SMS4_ECB, CipherClass::Plain, CKK_SMS4, kNoChain},
    {CKM_SMS4_CBC_PAD, CipherClass::Padded, CKK_SMS4, 0},
    {CKM_SMS4_ECB_PAD, CipherClass::Padded, CKK_SMS4, kNoChain},
};

const CipherMechanism* FindCipherMechanism(CK_MECHANISM_TYPE type) {
    const auto* row = std::ranges::find(kCipherMechanisms, type, &CipherMechanism::type);
    return row == std::end(kCipherMechanisms) ? nullptr : row;
}

bool IsRsa(const CipherMechanism& row) {
    return row.kind == CipherClass::RsaPkcs || row.kind == CipherClass::RsaRaw;
}

// PKCS#1 v1.5 type-2 padding needs three fixed bytes and at least eight random ones.
constexpr uint32_t kPkcs1Overhead = 11;
// The largest block of the padded mechanisms; their pad length must fit in one byte.
constexpr uint32_t kMaxPadBlock = 16;

// The key object that the mechanism needs for the direction, or null: an RSA public key encrypts and an RSA private
// key decrypts; a secret key must be of the mechanism's own key type.
CKeyObject* FitKey(CP11ObjBase* object, const CipherMechanism& row, bool encrypt) {
    if (IsRsa(row)) {
        if (encrypt)
            return dynamic_cast<CP11Obj_RSAPubKey*>(object);
        return dynamic_cast<CP11Obj_RSAPrvKey*>(object);
    }
    if (auto* soft = dynamic_cast<CSoftSecretKeyObj*>(object))
        return soft->Row().keyType == row.keyType ? soft : nullptr;
    if (auto* token = dynamic_cast<CTokenSecretKeyObj*>(object))
        return token->Row().keyType == row.keyType ? token : nullptr;
    return nullptr;
}

bool HasToken(CSlot& slot) {
    return slot.IsTokenPresent() && slot.IsTokenRecognized() && slot.GetToken();
}

bool BadInput(const void* data, CK_ULONG length) {
    return !data && length != 0;
}

} // namespace

struct CSession::CipherCall {
    CKeyObject* key = nullptr;
    const CipherMechanism* row = nullptr;
    uint32_t block = 0;
};

// ---- Starting and ending ----

CK_RV CSession::_CipherInit(uint32_t operation, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    const bool encrypt = operation == OP_ENCRYPT;
    // A parameter length without the parameter is refused here, before the key reads it.
    if (!mechanism || (!mechanism->pParameter && mechanism->ulParameterLen != 0))
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* object = slot->GetObject(keyHandle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!encrypt) {
        if (!HasToken(*slot))
            return CKR_DEVICE_ERROR;
        if (!_Admits(OP_DECRYPT))
            return CKR_OPERATION_ACTIVE;
    }
    TRACE(encrypt ? "EncryptInit->Mechanishm: %s" : "DecryptInit->Mechanishm: %s",
          P11_CKMTypeToStr(mechanism->mechanism));
    const CipherMechanism* row = FindCipherMechanism(mechanism->mechanism);
    if (!row)
        return CKR_MECHANISM_INVALID;
    CKeyObject* key = FitKey(object, *row, encrypt);
    if (!key)
        return CKR_KEY_TYPE_INCONSISTENT;
    RETURN_IF_FAILED(key->PrepareKey(mechanism));

    // Nothing changes until everything that can fail has succeeded: a refused start leaves the cipher that ran.
    CMechanismHolder held;
    CK_RV rv = CKR_OK;
    held.CopyFrom(mechanism, &rv);
    RETURN_IF_FAILED(rv);
    std::unique_ptr<CCipherOperation> stream;
    if (row->type == CKM_RC4)
        RETURN_IF_FAILED(static_cast<CCipherKeyObj*>(key)->NewCipher(mechanism, stream));

    m_cipherMech.Swap(held);
    m_cipherKey = keyHandle;
    m_cipherKeyPrint = _KeyPrint(*object);
    m_cipherStream = std::move(stream);
    m_slicer.Clear();
    _ClearContextLogin(operation);
    // Encryption and decryption share the key and the mechanism: the one that starts takes them over and the
    // other ends, so that neither runs with the other's key nor stays active without one.
    m_opFlags = (m_opFlags & ~(OP_ENCRYPT | OP_DECRYPT)) | operation;
    return CKR_OK;
}

CK_RV CSession::_CipherStart(uint32_t operation, uint32_t loginSlotId, CipherCall& call) {
    if (!m_cipherKey || (m_opFlags & operation) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot* loginSlot = _Slot(loginSlotId);
    CSlot* slot = _Slot(m_slotId);
    if (!loginSlot || !slot)
        return CKR_SLOT_ID_INVALID;
    call.row = FindCipherMechanism(m_cipherMech.Type());
    if (!call.row)
        return CKR_MECHANISM_INVALID;
    CP11ObjBase* object = slot->GetObject(m_cipherKey);
    call.key = object ? FitKey(object, *call.row, operation == OP_ENCRYPT) : nullptr;
    if (!call.key || _KeyPrint(*object) != m_cipherKeyPrint) {
        // The key went (destroyed, or gone with its token) since the operation began, or another took its handle.
        _EndCipher(operation);
        return CKR_KEY_HANDLE_INVALID;
    }
    RETURN_IF_FAILED(_CheckLogin(*loginSlot, operation, m_cipherKey, call.key->IsPrivate()));
    RETURN_IF_FAILED(call.key->GetBlockSize(m_cipherMech.Get(), &call.block));
    if (call.block == 0 || (call.row->kind == CipherClass::Padded && call.block > kMaxPadBlock))
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

void CSession::_EndCipher(uint32_t operation) {
    m_cipherKey = 0;
    m_cipherKeyPrint = {};
    m_cipherMech.Clear();
    m_cipherStream.reset();
    m_slicer.Clear();
    m_opFlags &= ~operation;
    _ClearContextLogin(operation);
}

// ---- The cipher and the padding ----

CK_RV CSession::_DoCipher(const CipherCall& call, const uint8_t* in, uint8_t* out, uint32_t length, bool encrypt,
                          CMechanismHolder& chain) {
    const uint32_t b = call.block;
    if (length == 0)
        return CKR_OK;
    if (length % b != 0)
        return CKR_DATA_LEN_RANGE;

    if (IsRsa(*call.row)) {
        SecureBytes block(b);
        for (uint32_t at = 0; at < length; at += b) {
            // A copy of each block, so that the output may be the input.
            std::copy_n(in + at, b, block.begin());
            uint32_t written = b;
            if (encrypt) {
                auto& key = static_cast<CP11Obj_RSAPubKey&>(*call.key);
                if (key.Encrypt_Pad_None(block.data(), b, out + at, &written) != CKR_OK || written != b)
                    return CKR_GENERAL_ERROR;
            } else {
                auto& key = static_cast<CP11Obj_RSAPrvKey&>(*call.key);
                if (!key.Decrypt_Pad_None(block.data(), b, out + at, &written) || written != b)
                    return CKR_GENERAL_ERROR;
            }
        }
        return CKR_OK;
    }

    // The next IV is the last ciphertext block: taken from the input before a decryption in place overwrites it.
    const uint8_t offset = call.row->ivOffset;
    ByteSpan iv;
    if (offset != kNoChain && chain.Parameter().size() >= size_t{offset} + b)
        iv = chain.Parameter().subspan(offset, b);
    SecureBytes next;
    if (!iv.empty() && !encrypt)
        next.assign(in + length - b, in + length);

    CCipherOperation* cipher = m_cipherStream.get();
    std::unique_ptr<CCipherOperation> fresh;
    if (!cipher) {
        RETURN_IF_FAILED(static_cast<CCipherKeyObj*>(call.key)->NewCipher(chain.Get(), fresh));
        cipher = fresh.get();
    }
    RETURN_IF_FAILED(encrypt ? cipher->Encrypt(in, out, length) : cipher->Decrypt(in, out, length));
    if (!iv.empty()) {
        if (encrypt)
            std::copy_n(out + length - b, b, iv.begin());
        else
            std::ranges::copy(next, iv.begin());
    }
    return CKR_OK;
}

CK_RV CSession::_AddPadding(DataSlicer& data, uint32_t blockSize) {
    if (blockSize == 0 || blockSize > kMaxPadBlock)
        return CKR_GENERAL_ERROR;
    const auto pad = static_cast<uint8_t>(blockSize - data.Pending() % blockSize);
    std::array<uint8_t, kMaxPadBlock> bytes{};
    std::fill_n(bytes.begin(), pad, pad);
    return data.Append(bytes.data(), pad);
}

bool CSession::_RemovePadding(ByteView data, uint32_t blockSize, uint32_t& dataLength) {
    if (data.empty() || data.size() < blockSize)
        return false;
    const uint8_t pad = data.back();
    if (pad == 0 || pad > blockSize)
        return false;
    dataLength = static_cast<uint32_t>(data.size() - pad);
    return true;
}

// ---- The parts ----

CK_RV CSession::_CipherPart(const CipherCall& call, bool encrypt, const uint8_t* part, CK_ULONG length,
                            uint32_t reserve, uint8_t* out, CK_ULONG* outLength) {
    DataSlicer pending;
    RETURN_IF_FAILED(pending.Append(m_slicer.Data(), m_slicer.Pending()));
    RETURN_IF_FAILED(pending.Append(part, static_cast<uint32_t>(length)));
    uint32_t n = 0;
    pending.GetBlocks(call.block, &n, reserve);
    const SizedOutput output(out, *outLength);
    if (const auto answer = output.AnswerUnlessRoom(n))
        return *answer;
    if (n != 0) {
        CMechanismHolder chain;
        RETURN_IF_FAILED(chain.Assign(m_cipherMech));
        RETURN_IF_FAILED(_DoCipher(call, pending.Data(), out, n, encrypt, chain));
        pending.Consume(n);
        m_cipherMech.Swap(chain);
    }
    *outLength = n;
    m_slicer.Swap(pending);
    return CKR_OK;
}

std::optional<CK_RV> CSession::_CipherFinalStart(uint32_t operation, CK_RV leftOver, uint8_t* out, CK_ULONG* outLength,
                                                 CipherCall& call) {
    RETURN_IF_FAILED(_CipherStart(operation, m_slotId, call));
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    switch (call.row->kind) {
    case CipherClass::RsaPkcs:
    case CipherClass::RsaRaw:
        return CKR_MECHANISM_INVALID;
    case CipherClass::Plain:
        if (m_slicer.Pending() != 0)
            return leftOver;
        *outLength = 0;
        if (out)
            _EndCipher(operation);
        return CKR_OK;
    case CipherClass::Padded:
        break;
    }
    return std::nullopt;
}

namespace {

// PKCS#1 v1.5 type 2 with OpenSSL's random non-zero padding: the data in pieces of at most b - 11 bytes, each
// padded to one block of b bytes.
CK_RV PadPkcs1(DataSlicer& data, uint32_t b) {
    if (b < kPkcs1Overhead + 1)
        return CKR_KEY_SIZE_RANGE;
    const uint32_t piece = b - kPkcs1Overhead;
    DataSlicer padded;
    SecureBytes block(b);
    while (data.Pending() > 0) {
        const uint32_t take = std::min(piece, data.Pending());
        if (RSA_padding_add_PKCS1_type_2(block.data(), static_cast<int>(b), data.Data(), static_cast<int>(take)) != 1)
            return CKR_GENERAL_ERROR;
        RETURN_IF_FAILED(padded.Append(block.data(), b));
        data.Consume(take);
    }
    data.Swap(padded);
    return CKR_OK;
}

// The messages of PKCS#1 type-2 blocks of b bytes, one after the other; false when a block is not such a block.
bool UnpadPkcs1(ByteView blocks, uint32_t b, SecureBytes& messages) {
    SecureBytes message(b);
    messages.clear();
    for (size_t at = 0; at < blocks.size(); at += b) {
        // OpenSSL is given the block without its leading byte, so it is checked here: a block that does not start
        // with zero is no type-2 block, whatever follows.
        if (blocks[at] != 0)
            return false;
        const int length = RSA_padding_check_PKCS1_type_2(message.data(), static_cast<int>(b), blocks.data() + at + 1,
                                                          static_cast<int>(b - 1), static_cast<int>(b));
        if (length < 0)
            return false;
        messages.insert(messages.end(), message.begin(), message.begin() + length);
    }
    return true;
}

} // namespace

// ---- Encryption ----

CK_RV CSession::EncryptInit(uint32_t, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    return _CipherInit(OP_ENCRYPT, mechanism, keyHandle);
}

CK_RV CSession::Encrypt(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) {
    CipherCall call;
    RETURN_IF_FAILED(_CipherStart(OP_ENCRYPT, slotId, call));
    if (!outLength || BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    // Only padding needs the data in a buffer of its own; without it the blocks are enciphered from the caller's
    // bytes, which may also be the output.
    DataSlicer whole;
    const uint8_t* input = data;
    auto pending = static_cast<uint32_t>(length);
    switch (call.row->kind) {
    case CipherClass::RsaPkcs:
        RETURN_IF_FAILED(whole.Append(data, pending));
        RETURN_IF_FAILED(PadPkcs1(whole, call.block));
        break;
    case CipherClass::Padded:
        RETURN_IF_FAILED(whole.Append(data, pending));
        RETURN_IF_FAILED(_AddPadding(whole, call.block));
        break;
    case CipherClass::RsaRaw:
        RETURN_IF_FAILED(whole.Append(data, pending));
        break;
    case CipherClass::Plain:
        break;
    }
    if (call.row->kind != CipherClass::Plain) {
        input = whole.Data();
        pending = whole.Pending();
    }
    const uint32_t n = call.block == 0 || pending < call.block ? 0 : pending - pending % call.block;
    if (n != pending) {
        *outLength = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (n == 0) {
        *outLength = 0;
        return CKR_OK;
    }
    const SizedOutput output(out, *outLength);
    if (const auto answer = output.AnswerUnlessRoom(n))
        return *answer;
    CMechanismHolder chain;
    RETURN_IF_FAILED(chain.Assign(m_cipherMech));
    RETURN_IF_FAILED(_DoCipher(call, input, out, n, true, chain));
    *outLength = n;
    _EndCipher(OP_ENCRYPT);
    return CKR_OK;
}

CK_RV CSession::EncryptUpdate(const uint8_t* part, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) {
    CipherCall call;
    RETURN_IF_FAILED(_CipherStart(OP_ENCRYPT, m_slotId, call));
    if (!outLength || BadInput(part, length))
        return CKR_ARGUMENTS_BAD;
    // Parts of a padding mechanism would go out unpadded.
    if (call.row->kind == CipherClass::RsaPkcs)
        return CKR_MECHANISM_INVALID;
    TRACE("m_cipherMech.mechanism = %x", static_cast<uint32_t>(m_cipherMech.Type()));
    return _CipherPart(call, true, part, length, 0, out, outLength);
}

CK_RV CSession::EncryptFinal(uint8_t* out, CK_ULONG* outLength) {
    CipherCall call;
    if (const auto answer = _CipherFinalStart(OP_ENCRYPT, CKR_DATA_LEN_RANGE, out, outLength, call))
        return *answer;
    DataSlicer last;
    RETURN_IF_FAILED(last.Append(m_slicer.Data(), m_slicer.Pending()));
    RETURN_IF_FAILED(_AddPadding(last, call.block));
    uint32_t n = 0;
    last.GetBlocks(call.block, &n, 0);
    const SizedOutput output(out, *outLength);
    if (const auto answer = output.AnswerUnlessRoom(n))
        return *answer;
    CMechanismHolder chain;
    RETURN_IF_FAILED(chain.Assign(m_cipherMech));
    RETURN_IF_FAILED(_DoCipher(call, last.Data(), out, n, true, chain));
    *outLength = n;
    _EndCipher(OP_ENCRYPT);
    return CKR_OK;
}

// ---- Decryption ----

CK_RV CSession::DecryptInit(uint32_t, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    return _CipherInit(OP_DECRYPT, mechanism, keyHandle);
}

CK_RV CSession::Decrypt(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) {
    TRACE_SCOPE("CSession_Decrypt");
    // Unlike the other calls, the one-part decryption looks at the slot before the operation.
    if (!_Slot(slotId))
        return CKR_SLOT_ID_INVALID;
    CipherCall call;
    RETURN_IF_FAILED(_CipherStart(OP_DECRYPT, slotId, call));
    if (!outLength || BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    // The exact length is known only after the decryption.
    if (!out) {
        *outLength = length;
        return CKR_OK;
    }
    const auto size = static_cast<uint32_t>(length);
    const uint32_t n = size - size % call.block;
    if (n != size || n == 0) {
        *outLength = 0;
        return n != size ? CKR_DATA_LEN_RANGE : CKR_OK;
    }
    const bool unpadded = call.row->kind == CipherClass::Plain || call.row->kind == CipherClass::RsaRaw;
    // Without padding the length is known now: a short buffer costs no decryption, and RC4's stream stays put.
    const SizedOutput output(out, *outLength);
    if (unpadded) {
        if (const auto answer = output.AnswerUnlessRoom(n))
            return *answer;
    }
    SecureBytes work(n);
    CMechanismHolder chain;
    RETURN_IF_FAILED(chain.Assign(m_cipherMech));
    RETURN_IF_FAILED(_DoCipher(call, data, work.data(), n, false, chain));
    ByteView result = work;
    SecureBytes messages;
    if (call.row->kind == CipherClass::Padded) {
        uint32_t dataLength = 0;
        if (!_RemovePadding(work, call.block, dataLength))
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        result = result.first(dataLength);
    } else if (call.row->kind == CipherClass::RsaPkcs) {
        if (!UnpadPkcs1(work, call.block, messages))
            return CKR_DATA_LEN_RANGE;
        result = messages;
    }
    RETURN_IF_FAILED(output.Put(result));
    _EndCipher(OP_DECRYPT);
    return CKR_OK;
}

CK_RV CSession::DecryptUpdate(const uint8_t* part, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) {
    CipherCall call;
    RETURN_IF_FAILED(_CipherStart(OP_DECRYPT, m_slotId, call));
    if (!outLength || BadInput(part, length))
        return CKR_ARGUMENTS_BAD;
    uint32_t reserve = 0;
    switch (call.row->kind) {
    case CipherClass::RsaPkcs:
    case CipherClass::RsaRaw:
        return CKR_MECHANISM_INVALID;
    case CipherClass::Padded:
        // The last whole block, and any incomplete one, wait for DecryptFinal, which removes the padding.
        reserve = call.block;
        break;
    case CipherClass::Plain:
        break;
    }
    return _CipherPart(call, false, part, length, reserve, out, outLength);
}

CK_RV CSession::DecryptFinal(uint8_t* out, CK_ULONG* outLength) {
    CipherCall call;
    if (const auto answer = _CipherFinalStart(OP_DECRYPT, CKR_ENCRYPTED_DATA_LEN_RANGE, out, outLength, call))
        return *answer;
    // The data's length is known only after the decryption; at most one block remains.
    if (!out) {
        *outLength = call.block;
        return CKR_OK;
    }
    const uint32_t n = m_slicer.Pending();
    if (n == 0 || n % call.block != 0) {
        *outLength = 0;
        return CKR_DATA_LEN_RANGE;
    }
    SecureBytes work(n);
    CMechanismHolder chain;
    RETURN_IF_FAILED(chain.Assign(m_cipherMech));
    RETURN_IF_FAILED(_DoCipher(call, m_slicer.Data(), work.data(), n, false, chain));
    uint32_t dataLength = 0;
    if (!_RemovePadding(work, call.block, dataLength))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    const SizedOutput output(out, *outLength);
    RETURN_IF_FAILED(output.Put(ByteView(work).first(dataLength)));
    _EndCipher(OP_DECRYPT);
    return CKR_OK;
}

} // namespace useal
