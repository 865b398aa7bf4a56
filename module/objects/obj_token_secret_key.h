// Secret keys whose ciphers run on the token: SSF33, SCB2 (SM1) and SMS4 (SM4), 16-byte keys and blocks, as one
// family told by a table of rows. The host holds the key; each operation copies it and sends it with the data to
// the token of the key's slot, which keeps nothing between commands.
#pragma once

#include "objects/obj_secret_key.h"

#include <array>
#include <cstdint>

namespace useal {

inline constexpr size_t kTokenCipherBlock = 16;

enum class TokenCipher : uint8_t { Ssf33, Scb2, Sms4 };

struct TokenSecretKeyRow {
    CK_KEY_TYPE keyType;
    TokenCipher cipher;
    uint32_t algorithmId;
    // CBC, ECB, CBC with padding, ECB with padding: the session pads, the token sees whole blocks.
    std::array<CK_MECHANISM_TYPE, 4> mechanisms;
    // What the token must support for the key to be used at all; 0 for nothing.
    CK_MECHANISM_TYPE requiredMechanism;
    // What PrepareKey answers for a value that is not 16 bytes.
    CK_RV wrongKeySize;
    bool cbcNeedsUserLogin;     // a private key's CBC runs only while the user is logged in
    bool ecbEncryptWholeBlocks; // ECB encryption refuses an empty or part-block input itself
    bool traced;                // each cipher call has a trace scope of its name
    DefaultTemplate defaults;
};

inline constexpr auto kSsf33Defaults = SecretKeyDefaults(CKK_SSF33);
inline constexpr auto kScb2Defaults = SecretKeyDefaults(CKK_SCB2);
inline constexpr auto kSms4Defaults = SecretKeyDefaults(CKK_SMS4);

inline constexpr TokenSecretKeyRow kSsf33KeyRow{
    CKK_SSF33,     TokenCipher::Ssf33, 10,   {CKM_SSF33_CBC, CKM_SSF33_ECB, CKM_SSF33_CBC_PAD, CKM_SSF33_ECB_PAD},
    CKM_SSF33_ECB, CKR_KEY_SIZE_RANGE, true, false,
    true,          kSsf33Defaults};
inline constexpr TokenSecretKeyRow kScb2KeyRow{
    CKK_SCB2,     TokenCipher::Scb2,
    11,           {CKM_SCB2_CBC, CKM_SCB2_ECB, CKM_SCB2_CBC_PAD, CKM_SCB2_ECB_PAD},
    CKM_SCB2_ECB, CKR_MECHANISM_PARAM_INVALID,
    false,        true,
    true,         kScb2Defaults};
inline constexpr TokenSecretKeyRow kSms4KeyRow{
    CKK_SMS4, TokenCipher::Sms4,  12,    {CKM_SMS4_CBC, CKM_SMS4_ECB, CKM_SMS4_CBC_PAD, CKM_SMS4_ECB_PAD},
    0,        CKR_KEY_SIZE_RANGE, false, false,
    false,    kSms4Defaults};

// The family's one implementation. Every call that reaches the token answers CKR_SLOT_ID_INVALID when the key's
// slot is gone and CKR_TOKEN_NOT_PRESENT when it has no token; otherwise the token's own result.
class CTokenSecretKeyObj : public CCipherKeyObj {
public:
    CTokenSecretKeyObj(uint32_t slotId, const TokenSecretKeyRow& row);

    /* 1 */ CK_RV SetDefaultAttrs() override;
    // The slot's token and its support, the mechanism and its IV, and a value of exactly 16 bytes.
    /* 10 */ CK_RV PrepareKey(const CK_MECHANISM* mechanism) override;
    // 16 for any mechanism.
    /* 11 */ CK_RV GetBlockSize(const CK_MECHANISM* mechanism, uint32_t* size) override;
    CK_RV NewCipher(const CK_MECHANISM* mechanism, std::unique_ptr<CCipherOperation>& out) override;

    const TokenSecretKeyRow& Row() const { return m_row; }

private:
    // PrepareKey's answer; with CKR_OK, the key value.
    CK_RV _Check(const CK_MECHANISM* mechanism, ByteView& key) const;

    const TokenSecretKeyRow& m_row;
};

template <const TokenSecretKeyRow& KeyRow>
class CTokenSecretKey final : public CTokenSecretKeyObj {
public:
    explicit CTokenSecretKey(uint32_t slotId) : CTokenSecretKeyObj(slotId, KeyRow) {}
};

using CSSF33KeyObj = CTokenSecretKey<kSsf33KeyRow>;
using CSCB2KeyObj = CTokenSecretKey<kScb2KeyRow>;
using CSMS4KeyObj = CTokenSecretKey<kSms4KeyRow>;

} // namespace useal
