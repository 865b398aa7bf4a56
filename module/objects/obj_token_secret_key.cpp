/*
 * Checks a key and a mechanism against the slot's token, then runs each cipher call on that token.
 * PrepareKey and NewCipher both go through _Check; NewCipher then copies the key and the IV into
 * an operation, which from there on needs neither the key object nor the caller's mechanism. An
 * operation keeps the slot's number and looks up the slot and its token again for each call. The
 * CBC chain moves on only after the token reports success, so the calls on one operation have to
 * come in data order.
 */
#include "objects/obj_token_secret_key.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/token_base.h"

#include <algorithm>
#include <optional>

namespace useal {

namespace {

// Positions in a row's `mechanisms`; the entries at 1 and 3 are ECB and take no IV. A row that
// listed its mechanisms in another order would chain the wrong ones.
constexpr size_t kCbcMechanism = 0, kCbcPadMechanism = 2;

// The key, the chaining value and the token's cipher of one operation.
class TokenCipherOperation final : public CCipherOperation {
public:
    TokenCipherOperation(const TokenSecretKeyRow& row, uint32_t slotId, bool privateKey, bool cbc, ByteView key,
                         ByteView iv)
        : m_row(row), m_slotId(slotId), m_private(privateKey), m_cbc(cbc) {
        // first() needs a view of at least 16 bytes; _Check has already held the key to exactly
        // that.
        std::ranges::copy(key.first(kTokenCipherBlock), m_key.begin());
        // For ECB the IV view is empty and cannot be cut to 16 bytes; m_chain then stays zero and
        // unread.
        if (cbc)
            std::ranges::copy(iv.first(kTokenCipherBlock), m_chain.begin());
    }

    CK_RV Encrypt(const uint8_t* in, uint8_t* out, uint32_t length) override { return _Run(true, in, out, length); }
    CK_RV Decrypt(const uint8_t* in, uint8_t* out, uint32_t length) override { return _Run(false, in, out, length); }

private:
    const char* _Name(bool encrypt) const {
        if (m_cbc)
            return encrypt ? "cbc_Encrypt" : "cbc_Decrypt";
        return encrypt ? "ecb_Encrypt" : "ecb_Decrypt";
    }

    CK_RV _Run(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length) {
        // Declared outside the `if` so that a trace scope, once opened, lasts until _Run returns,
        // refusals included.
        std::optional<MessageLoggerFuncInOut> scope;
        if (m_row.traced)
            scope.emplace(_Name(encrypt));
        // Only ECB encryption is checked here: 20 bytes leave 20 % 16 = 4 over and are refused, as
        // are 0 bytes. Other calls hand their length on as it is.
        if (!m_cbc && encrypt && m_row.ecbEncryptWholeBlocks && (length == 0 || length % kTokenCipherBlock != 0))
            return CKR_ARGUMENTS_BAD;
        if (length != 0 && (in == nullptr || out == nullptr))
            return CKR_ARGUMENTS_BAD;
        IObjectSlot* slot = FindObjectSlot(m_slotId);
        if (slot == nullptr)
            return CKR_SLOT_ID_INVALID;
        CTokenBase* token = slot->GetToken();
        if (token == nullptr)
            return CKR_TOKEN_NOT_PRESENT;
        // Tested at each call, so a logout between two parts of a CBC run stops the next part.
        // m_private is the key's flag as it was when the operation began.
        if (m_cbc && m_row.cbcNeedsUserLogin && m_private && slot->GetLoginState() != LOGIN_USER)
            return CKR_USER_NOT_LOGGED_IN;
        return m_cbc ? _Cbc(*token, encrypt, in, out, length) : _Ecb(*token, encrypt, in, out, length);
    }

    CK_RV _Ecb(CTokenBase& token, bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length) {
        const uint8_t direction = encrypt ? 1 : 0;
        const uint32_t id = m_row.algorithmId;
        switch (m_row.cipher) {
        case TokenCipher::Ssf33:
            return token.SSF33EcbCipher(id, m_key.data(), kTokenCipherBlock, in, out, length, direction, 0);
        case TokenCipher::Scb2:
            return token.SCB2EcbCipher(id, m_key.data(), kTokenCipherBlock, in, out, length, direction, 0);
        case TokenCipher::Sms4:
            return token.SMS4EcbCipher(id, m_key.data(), kTokenCipherBlock, in, out, length, direction, 0);
        }
        return CKR_GENERAL_ERROR;
    }

    // The token takes the IV and leaves the chain to the host: the next IV is the last ciphertext block, taken
    // from the input before a decryption in place overwrites it.
    CK_RV _Cbc(CTokenBase& token, bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length) {
        // The token works from a copy of the chain. `next` starts as the old chain, so a call of
        // fewer than 16 bytes leaves the chain unchanged.
        std::array<uint8_t, kTokenCipherBlock> iv = m_chain, next = m_chain;
        // For 48 bytes this keeps input bytes 32 to 47.
        if (!encrypt && length >= kTokenCipherBlock)
            std::copy_n(in + length - kTokenCipherBlock, kTokenCipherBlock, next.begin());
        const uint32_t id = m_row.algorithmId;
        const uint8_t* key = m_key.data();
        CK_RV result = CKR_GENERAL_ERROR;
        switch (m_row.cipher) {
        case TokenCipher::Ssf33:
            result = encrypt ? token.SSF33CbcEncrypt(id, key, kTokenCipherBlock, iv.data(), in, out, length)
                             : token.SSF33CbcDecrypt(id, key, kTokenCipherBlock, iv.data(), in, out, length);
            break;
        case TokenCipher::Scb2:
            result = encrypt ? token.SCB2CbcEncrypt(id, key, kTokenCipherBlock, iv.data(), in, out, length)
                             : token.SCB2CbcDecrypt(id, key, kTokenCipherBlock, iv.data(), in, out, length);
            break;
        case TokenCipher::Sms4:
            result = encrypt ? token.SMS4CbcEncrypt(id, key, kTokenCipherBlock, iv.data(), in, out, length)
                             : token.SMS4CbcDecrypt(id, key, kTokenCipherBlock, iv.data(), in, out, length);
            break;
        }
        if (result != CKR_OK)
            return result;
        // In encryption the last ciphertext block exists only now, in `out`.
        if (encrypt && length >= kTokenCipherBlock)
            std::copy_n(out + length - kTokenCipherBlock, kTokenCipherBlock, next.begin());
        m_chain = next;
        return CKR_OK;
    }

    const TokenSecretKeyRow& m_row;
    uint32_t m_slotId;
    bool m_private;
    bool m_cbc;
    SecureArray<kTokenCipherBlock> m_key;
    std::array<uint8_t, kTokenCipherBlock> m_chain{};
};

} // namespace

CTokenSecretKeyObj::CTokenSecretKeyObj(uint32_t slotId, const TokenSecretKeyRow& row)
    : CCipherKeyObj(slotId), m_row(row) {}

CK_RV CTokenSecretKeyObj::SetDefaultAttrs() {
    return AddDefaults(m_row.defaults);
}

CK_RV CTokenSecretKeyObj::_Check(const CK_MECHANISM* mechanism, ByteView& key) const {
    IObjectSlot* slot = FindSlot();
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    const CTokenBase* token = slot->GetToken();
    if (token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    // A row with 0, such as the SMS4 one, skips the question to the token.
    if (m_row.requiredMechanism != 0 && !token->IsMechanismSupported(m_row.requiredMechanism))
        return CKR_MECHANISM_INVALID;

    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    const auto found = std::ranges::find(m_row.mechanisms, mechanism->mechanism);
    if (found == m_row.mechanisms.end())
        return CKR_MECHANISM_INVALID;
    const auto index = static_cast<size_t>(found - m_row.mechanisms.begin());
    // CKM_SCB2_CBC_PAD sits at index 2 and so needs a 16-byte IV; CKM_SCB2_ECB, at index 1, passes
    // whatever its parameter.
    if ((index == kCbcMechanism || index == kCbcPadMechanism) &&
        (mechanism->pParameter == nullptr || mechanism->ulParameterLen != kTokenCipherBlock))
        return CKR_MECHANISM_INVALID;

    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;
    if (value->Length() != kTokenCipherBlock)
        return m_row.wrongKeySize;
    // A view into the attribute, not a copy: it has to be used before the value can change, as
    // NewCipher does.
    key = value->Bytes();
    return CKR_OK;
}

CK_RV CTokenSecretKeyObj::PrepareKey(const CK_MECHANISM* mechanism) {
    ByteView key;
    return _Check(mechanism, key);
}

CK_RV CTokenSecretKeyObj::NewCipher(const CK_MECHANISM* mechanism, std::unique_ptr<CCipherOperation>& out) {
    ByteView key;
    RETURN_IF_FAILED(_Check(mechanism, key));
    const bool cbc = mechanism->mechanism == m_row.mechanisms[kCbcMechanism] ||
                     mechanism->mechanism == m_row.mechanisms[kCbcPadMechanism];
    const ByteView iv =
        cbc ? ByteView(static_cast<const uint8_t*>(mechanism->pParameter), kTokenCipherBlock) : ByteView();
    // `out` is set only here, past the checks, so a refusal leaves the caller's pointer as it was.
    out = std::make_unique<TokenCipherOperation>(m_row, GetSlotID(), IsPrivate(), cbc, key, iv);
    return CKR_OK;
}

// Asks neither the slot nor the token, so it answers with no token present.
CK_RV CTokenSecretKeyObj::GetBlockSize(const CK_MECHANISM*, uint32_t* size) {
    if (size == nullptr)
        return CKR_ARGUMENTS_BAD;
    *size = kTokenCipherBlock;
    return CKR_OK;
}

} // namespace useal
