// Secret keys whose ciphers run on the host (DES, triple DES and AES from Mbed TLS, RC2 from OpenSSL, RC4 from Mbed
// TLS) and the generic secret, as one family told by a table of rows.
//
// A key object holds only its value. Every cipher operation gets a CCipherOperation of its own, with its key schedule,
// its CBC chaining value and its RC4 stream position, so two sessions that use one key at once never disturb each
// other. The on-token keys give the same kind of operation (obj_token_secret_key.h).
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "objects/default_template.h"
#include "objects/key_object.h"

#include <array>
#include <cstdint>
#include <memory>

namespace useal {

// One encryption or decryption in progress, owned by the session that runs it.
class CCipherOperation {
public:
    CCipherOperation(const CCipherOperation&) = delete;
    CCipherOperation& operator=(const CCipherOperation&) = delete;
    virtual ~CCipherOperation() = default;

    // `length` bytes from `in` to `out`, which may be the same buffer. Block ciphers take whole blocks only: the
    // software ones answer CKR_DATA_LEN_RANGE for another length with nothing written, the token's answer as the
    // token does. A CBC chain continues from one call to the next, starting from the mechanism's IV, which the
    // operation copied; a call that fails leaves the chain where it was. A mechanism that the key accepts but does
    // not run (the DES feedback modes) answers CKR_MECHANISM_INVALID.
    virtual CK_RV Encrypt(const uint8_t* in, uint8_t* out, uint32_t length) = 0;
    virtual CK_RV Decrypt(const uint8_t* in, uint8_t* out, uint32_t length) = 0;

protected:
    CCipherOperation() = default;
};

// A secret key that ciphers: what the session asks of every key that it encrypts or decrypts with.
class CCipherKeyObj : public CSecretKeyObj {
public:
    using CSecretKeyObj::CSecretKeyObj;

    // PrepareKey's checks, then a new operation for the mechanism; `out` is set only with CKR_OK.
    virtual CK_RV NewCipher(const CK_MECHANISM* mechanism, std::unique_ptr<CCipherOperation>& out) = 0;
};

// The 23 rows of a secret key's default template, its key type in the sixth.
constexpr std::array<DefaultAttr, 23> SecretKeyDefaults(CK_KEY_TYPE keyType) {
    return {{
        UlongAttr(CKA_CLASS, CKO_SECRET_KEY),
        FlagAttr(CKA_TOKEN, false),
        FlagAttr(CKA_PRIVATE, true),
        FlagAttr(CKA_MODIFIABLE, true),
        EmptyAttr(CKA_LABEL),
        UlongAttr(CKA_KEY_TYPE, keyType),
        EmptyAttr(CKA_ID),
        EmptyAttr(CKA_START_DATE),
        EmptyAttr(CKA_END_DATE),
        FlagAttr(CKA_DERIVE, false),
        FlagAttr(CKA_LOCAL, false),
        FlagAttr(CKA_SENSITIVE, false),
        FlagAttr(CKA_ENCRYPT, true),
        FlagAttr(CKA_DECRYPT, true),
        FlagAttr(CKA_SIGN, false),
        FlagAttr(CKA_VERIFY, false),
        FlagAttr(CKA_WRAP, false),
        FlagAttr(CKA_UNWRAP, false),
        FlagAttr(CKA_EXTRACTABLE, true),
        FlagAttr(CKA_ALWAYS_SENSITIVE, false),
        FlagAttr(CKA_NEVER_EXTRACTABLE, false),
        EmptyAttr(CKA_VALUE),
        EmptyAttr(CKA_VALUE_LEN),
    }};
}

// The software ciphers. None is the generic secret, which holds a value for derivation and ciphers nothing.
enum class SoftCipher : uint8_t { Des, Des3, Aes, Rc2, Rc4, None };

struct SoftSecretKeyRow {
    CK_KEY_TYPE keyType;
    const wchar_t* description;
    SoftCipher cipher;
    DefaultTemplate defaults;
};

inline constexpr auto kDesDefaults = SecretKeyDefaults(CKK_DES);
inline constexpr auto kDes3Defaults = SecretKeyDefaults(CKK_DES3);
inline constexpr auto kAesDefaults = SecretKeyDefaults(CKK_AES);
inline constexpr auto kRc2Defaults = SecretKeyDefaults(CKK_RC2);
inline constexpr auto kRc4Defaults = SecretKeyDefaults(CKK_RC4);
// The generic secret's 24 rows: it derives rather than ciphers, and lists the mechanisms that it may be used with.
constexpr std::array<DefaultAttr, 24> GenericSecretDefaults() {
    std::array<DefaultAttr, 24> rows{};
    size_t at = 0;
    for (const DefaultAttr& row : SecretKeyDefaults(CKK_GENERIC_SECRET)) {
        if (row.type == CKA_VALUE)
            rows[at++] = EmptyAttr(CKA_ALLOWED_MECHANISMS);
        rows[at++] = row.type == CKA_DERIVE                               ? FlagAttr(CKA_DERIVE, true)
                     : row.type == CKA_ENCRYPT || row.type == CKA_DECRYPT ? FlagAttr(row.type, false)
                                                                          : row;
    }
    return rows;
}
inline constexpr auto kGenericSecretDefaults = GenericSecretDefaults();

inline constexpr SoftSecretKeyRow kDesKeyRow{CKK_DES, L"DES Object", SoftCipher::Des, kDesDefaults};
inline constexpr SoftSecretKeyRow kDes3KeyRow{CKK_DES3, L"3DES Object", SoftCipher::Des3, kDes3Defaults};
inline constexpr SoftSecretKeyRow kAesKeyRow{CKK_AES, L"Obj_base", SoftCipher::Aes, kAesDefaults};
inline constexpr SoftSecretKeyRow kRc2KeyRow{CKK_RC2, L"RC2 Object", SoftCipher::Rc2, kRc2Defaults};
inline constexpr SoftSecretKeyRow kRc4KeyRow{CKK_RC4, L"RC4 Object", SoftCipher::Rc4, kRc4Defaults};
inline constexpr SoftSecretKeyRow kGenericKeyRow{CKK_GENERIC_SECRET, L"General Secret Object", SoftCipher::None,
                                                 kGenericSecretDefaults};

// The family's one implementation; a member differs only in its row.
class CSoftSecretKeyObj : public CCipherKeyObj {
public:
    CSoftSecretKeyObj(uint32_t slotId, const SoftSecretKeyRow& row);

    /* 1 */ CK_RV SetDefaultAttrs() override;
    // The mechanism's checks and the key value's length. Keeps nothing: each operation gets its state from
    // NewCipher.
    /* 10 */ CK_RV PrepareKey(const CK_MECHANISM* mechanism) override;
    /* 11 */ CK_RV GetBlockSize(const CK_MECHANISM* mechanism, uint32_t* size) override;
    CK_RV NewCipher(const CK_MECHANISM* mechanism, std::unique_ptr<CCipherOperation>& out) override;

    const SoftSecretKeyRow& Row() const { return m_row; }

private:
    // PrepareKey's answer; with CKR_OK, the key value and the IV (empty unless the mechanism chains).
    CK_RV _Check(const CK_MECHANISM* mechanism, ByteView& key, ByteView& iv, uint32_t& effectiveBits) const;

    const SoftSecretKeyRow& m_row;
};

template <const SoftSecretKeyRow& KeyRow>
class CSoftSecretKey final : public CSoftSecretKeyObj {
public:
    explicit CSoftSecretKey(uint32_t slotId) : CSoftSecretKeyObj(slotId, KeyRow) {}
};

using CDESKeyObj = CSoftSecretKey<kDesKeyRow>;
using C3DESKeyObj = CSoftSecretKey<kDes3KeyRow>;
using CAESKeyObj = CSoftSecretKey<kAesKeyRow>;
using CRC2KeyObj = CSoftSecretKey<kRc2KeyRow>;
using CRC4KeyObj = CSoftSecretKey<kRc4KeyRow>;
using CGenericSKObj = CSoftSecretKey<kGenericKeyRow>;

} // namespace useal
