#include "objects/obj_secret_key.h"

#include "foundation/owned.h"
#include "foundation/result.h"

#include <mbedtls/aes.h>
#include <mbedtls/arc4.h>
#include <mbedtls/des.h>
#include <openssl/rc2.h>

namespace useal {

namespace {

// How an operation runs its mechanism. Unrun: accepted at initialisation, refused at the first data, as the DES
// feedback modes have always been.
enum class Mode : uint8_t { Ecb, Cbc, Stream, Unrun };

constexpr size_t kDesKeySize = 8;
constexpr size_t kDes3KeySize = 24;
constexpr size_t kRc2MaxKeySize = 128;
constexpr uint32_t kRc2MaxEffectiveBits = 1024;
constexpr size_t kRc4MaxKeySize = 256;
// The RC2 CBC parameter: the effective bits (CK_ULONG), then the IV.
constexpr size_t kRc2EcbParamSize = 4;
constexpr size_t kRc2CbcParamSize = 12;

Mode ModeOf(SoftCipher cipher, CK_MECHANISM_TYPE type) {
    switch (cipher) {
    case SoftCipher::Des:
    case SoftCipher::Des3:
        switch (type) {
        case CKM_DES_ECB:
        case CKM_DES3_ECB:
            return Mode::Ecb;
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD:
            return Mode::Cbc;
        default:
            return Mode::Unrun;
        }
    case SoftCipher::Aes:
        return type == CKM_AES_ECB ? Mode::Ecb : Mode::Cbc;
    case SoftCipher::Rc2:
        return type == CKM_RC2_ECB ? Mode::Ecb : Mode::Cbc;
    case SoftCipher::Rc4:
        return type == CKM_RC4 ? Mode::Stream : Mode::Unrun;
    case SoftCipher::None:
        break;
    }
    return Mode::Unrun;
}

ByteView ParameterOf(const CK_MECHANISM& mechanism) {
    if (mechanism.pParameter == nullptr)
        return {};
    return {static_cast<const uint8_t*>(mechanism.pParameter), mechanism.ulParameterLen};
}

bool HasParameterOfSize(const CK_MECHANISM& mechanism, size_t size) {
    return mechanism.pParameter != nullptr && mechanism.ulParameterLen == size;
}

// The engines: a key schedule and one block through it each way.
class DesEngine {
public:
    static constexpr size_t kBlock = 8;
    DesEngine(ByteView key, uint32_t) {
        mbedtls_des_setkey_enc(m_encrypt.get(), key.data());
        mbedtls_des_setkey_dec(m_decrypt.get(), key.data());
    }
    void Encrypt(const uint8_t* in, uint8_t* out) { mbedtls_des_crypt_ecb(m_encrypt.get(), in, out); }
    void Decrypt(const uint8_t* in, uint8_t* out) { mbedtls_des_crypt_ecb(m_decrypt.get(), in, out); }

private:
    OwnedContext<mbedtls_des_context, mbedtls_des_init, mbedtls_des_free> m_encrypt, m_decrypt;
};

// Three independent keys.
class Des3Engine {
public:
    static constexpr size_t kBlock = 8;
    Des3Engine(ByteView key, uint32_t) {
        mbedtls_des3_set3key_enc(m_encrypt.get(), key.data());
        mbedtls_des3_set3key_dec(m_decrypt.get(), key.data());
    }
    void Encrypt(const uint8_t* in, uint8_t* out) { mbedtls_des3_crypt_ecb(m_encrypt.get(), in, out); }
    void Decrypt(const uint8_t* in, uint8_t* out) { mbedtls_des3_crypt_ecb(m_decrypt.get(), in, out); }

private:
    OwnedContext<mbedtls_des3_context, mbedtls_des3_init, mbedtls_des3_free> m_encrypt, m_decrypt;
};

class AesEngine {
public:
    static constexpr size_t kBlock = 16;
    AesEngine(ByteView key, uint32_t) {
        const auto bits = static_cast<unsigned int>(key.size() * 8);
        mbedtls_aes_setkey_enc(m_encrypt.get(), key.data(), bits);
        mbedtls_aes_setkey_dec(m_decrypt.get(), key.data(), bits);
    }
    void Encrypt(const uint8_t* in, uint8_t* out) {
        mbedtls_aes_crypt_ecb(m_encrypt.get(), MBEDTLS_AES_ENCRYPT, in, out);
    }
    void Decrypt(const uint8_t* in, uint8_t* out) {
        mbedtls_aes_crypt_ecb(m_decrypt.get(), MBEDTLS_AES_DECRYPT, in, out);
    }

private:
    OwnedContext<mbedtls_aes_context, mbedtls_aes_init, mbedtls_aes_free> m_encrypt, m_decrypt;
};

class Rc2Engine {
public:
    static constexpr size_t kBlock = 8;
    Rc2Engine(ByteView key, uint32_t effectiveBits) {
        RC2_set_key(&m_key, static_cast<int>(key.size()), key.data(), static_cast<int>(effectiveBits));
    }
    ~Rc2Engine() { Wipe(&m_key, sizeof m_key); }
    Rc2Engine(const Rc2Engine&) = delete;
    Rc2Engine& operator=(const Rc2Engine&) = delete;
    void Encrypt(const uint8_t* in, uint8_t* out) { RC2_ecb_encrypt(in, out, &m_key, RC2_ENCRYPT); }
    void Decrypt(const uint8_t* in, uint8_t* out) { RC2_ecb_encrypt(in, out, &m_key, RC2_DECRYPT); }

private:
    RC2_KEY m_key{};
};

// ECB or CBC over an engine's blocks; the chaining value is the operation's own.
template <class Engine>
class BlockCipherOperation final : public CCipherOperation {
public:
    static constexpr size_t kBlock = Engine::kBlock;

    BlockCipherOperation(ByteView key, uint32_t effectiveBits, Mode mode, ByteView iv)
        : m_engine(key, effectiveBits), m_mode(mode) {
        if (mode == Mode::Cbc)
            std::ranges::copy(iv.first(kBlock), m_chain.begin());
    }

    CK_RV Encrypt(const uint8_t* in, uint8_t* out, uint32_t length) override { return _Run(true, in, out, length); }
    CK_RV Decrypt(const uint8_t* in, uint8_t* out, uint32_t length) override { return _Run(false, in, out, length); }

private:
    CK_RV _Run(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length) {
        if (m_mode == Mode::Unrun)
            return CKR_MECHANISM_INVALID;
        if (length % kBlock != 0)
            return CKR_DATA_LEN_RANGE;
        if (length != 0 && (in == nullptr || out == nullptr))
            return CKR_ARGUMENTS_BAD;
        // Each input block is copied first, so that the output may be the input.
        SecureArray<kBlock> block;
        for (uint32_t at = 0; at < length; at += kBlock) {
            std::copy_n(in + at, kBlock, block.begin());
            if (m_mode == Mode::Ecb) {
                encrypt ? m_engine.Encrypt(block.data(), out + at) : m_engine.Decrypt(block.data(), out + at);
            } else if (encrypt) {
                for (size_t i = 0; i < kBlock; ++i)
                    block[i] ^= m_chain[i];
                m_engine.Encrypt(block.data(), out + at);
                std::copy_n(out + at, kBlock, m_chain.begin());
            } else {
                m_engine.Decrypt(block.data(), out + at);
                for (size_t i = 0; i < kBlock; ++i)
                    out[at + i] ^= m_chain[i];
                m_chain = block;
            }
        }
        return CKR_OK;
    }

    Engine m_engine;
    Mode m_mode;
    SecureArray<kBlock> m_chain;
};

class Rc4Operation final : public CCipherOperation {
public:
    Rc4Operation(ByteView key, Mode mode) : m_mode(mode) {
        mbedtls_arc4_setup(m_state.get(), key.data(), static_cast<unsigned int>(key.size()));
    }

    // The key stream is its own inverse.
    CK_RV Encrypt(const uint8_t* in, uint8_t* out, uint32_t length) override { return _Crypt(in, out, length); }
    CK_RV Decrypt(const uint8_t* in, uint8_t* out, uint32_t length) override { return _Crypt(in, out, length); }

private:
    CK_RV _Crypt(const uint8_t* in, uint8_t* out, uint32_t length) {
        if (m_mode == Mode::Unrun)
            return CKR_MECHANISM_INVALID;
        if (length != 0 && (in == nullptr || out == nullptr))
            return CKR_ARGUMENTS_BAD;
        return mbedtls_arc4_crypt(m_state.get(), length, in, out) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }

    OwnedContext<mbedtls_arc4_context, mbedtls_arc4_init, mbedtls_arc4_free> m_state;
    Mode m_mode;
};

} // namespace

CSoftSecretKeyObj::CSoftSecretKeyObj(uint32_t slotId, const SoftSecretKeyRow& row) : CCipherKeyObj(slotId), m_row(row) {
    SetObjName(row.description);
}

CK_RV CSoftSecretKeyObj::SetDefaultAttrs() {
    return AddDefaults(m_row.defaults);
}

CK_RV CSoftSecretKeyObj::_Check(const CK_MECHANISM* mechanism, ByteView& key, ByteView& iv,
                                uint32_t& effectiveBits) const {
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (m_row.cipher == SoftCipher::None) {
        // A value holder: only the question whether it holds a value.
        if (mechanism != nullptr)
            return CKR_ARGUMENTS_BAD;
        return value ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
    }
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;

    const Mode mode = ModeOf(m_row.cipher, mechanism->mechanism);
    effectiveBits = 0;
    switch (m_row.cipher) {
    case SoftCipher::Aes:
        if (mechanism->mechanism != CKM_AES_ECB &&
            !((mechanism->mechanism == CKM_AES_CBC || mechanism->mechanism == CKM_AES_CBC_PAD) &&
              HasParameterOfSize(*mechanism, AesEngine::kBlock)))
            return CKR_MECHANISM_INVALID;
        break;
    case SoftCipher::Rc2:
        if (value == nullptr)
            return CKR_TEMPLATE_INCOMPLETE;
        if (mechanism->pParameter == nullptr)
            return CKR_MECHANISM_PARAM_INVALID;
        switch (mechanism->mechanism) {
        case CKM_RC2_ECB:
            if (mechanism->ulParameterLen < kRc2EcbParamSize)
                return CKR_MECHANISM_PARAM_INVALID;
            break;
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD:
            if (mechanism->ulParameterLen != kRc2CbcParamSize)
                return CKR_MECHANISM_PARAM_INVALID;
            break;
        default:
            return CKR_MECHANISM_INVALID;
        }
        // OpenSSL would take 0 or more than 1024 bits as 1024: another cipher than the one asked for.
        effectiveBits = UlongValue(ParameterOf(*mechanism)).value_or(0);
        if (effectiveBits == 0 || effectiveBits > kRc2MaxEffectiveBits)
            return CKR_MECHANISM_PARAM_INVALID;
        break;
    default:
        break;
    }
    if (value == nullptr)
        return CKR_TEMPLATE_INCOMPLETE;

    key = value->Bytes();
    bool keySizeFits = false;
    switch (m_row.cipher) {
    case SoftCipher::Des:
        keySizeFits = key.size() == kDesKeySize;
        break;
    case SoftCipher::Des3:
        keySizeFits = key.size() == kDes3KeySize;
        break;
    case SoftCipher::Aes:
        keySizeFits = key.size() == 16 || key.size() == 24 || key.size() == 32;
        break;
    case SoftCipher::Rc2:
        keySizeFits = !key.empty() && key.size() <= kRc2MaxKeySize;
        break;
    case SoftCipher::Rc4:
        keySizeFits = !key.empty() && key.size() <= kRc4MaxKeySize;
        break;
    case SoftCipher::None:
        break;
    }
    if (!keySizeFits)
        return CKR_KEY_SIZE_RANGE;

    iv = {};
    if (mode == Mode::Cbc) {
        const ByteView parameter = ParameterOf(*mechanism);
        if (m_row.cipher == SoftCipher::Rc2) {
            iv = parameter.subspan(kRc2EcbParamSize);
        } else if (parameter.size() != (m_row.cipher == SoftCipher::Aes ? AesEngine::kBlock : DesEngine::kBlock)) {
            // A DES chain needs its 8-byte IV; a shorter one would be read beyond its end.
            return CKR_MECHANISM_PARAM_INVALID;
        } else {
            iv = parameter;
        }
    }
    return CKR_OK;
}

CK_RV CSoftSecretKeyObj::PrepareKey(const CK_MECHANISM* mechanism) {
    ByteView key, iv;
    uint32_t effectiveBits = 0;
    return _Check(mechanism, key, iv, effectiveBits);
}

CK_RV CSoftSecretKeyObj::NewCipher(const CK_MECHANISM* mechanism, std::unique_ptr<CCipherOperation>& out) {
    ByteView key, iv;
    uint32_t effectiveBits = 0;
    RETURN_IF_FAILED(_Check(mechanism, key, iv, effectiveBits));
    if (mechanism == nullptr) // the generic secret's value check
        return CKR_KEY_TYPE_INCONSISTENT;

    const Mode mode = ModeOf(m_row.cipher, mechanism->mechanism);
    switch (m_row.cipher) {
    case SoftCipher::Des:
        out = std::make_unique<BlockCipherOperation<DesEngine>>(key, effectiveBits, mode, iv);
        break;
    case SoftCipher::Des3:
        out = std::make_unique<BlockCipherOperation<Des3Engine>>(key, effectiveBits, mode, iv);
        break;
    case SoftCipher::Aes:
        out = std::make_unique<BlockCipherOperation<AesEngine>>(key, effectiveBits, mode, iv);
        break;
    case SoftCipher::Rc2:
        out = std::make_unique<BlockCipherOperation<Rc2Engine>>(key, effectiveBits, mode, iv);
        break;
    case SoftCipher::Rc4:
        out = std::make_unique<Rc4Operation>(key, mode);
        break;
    case SoftCipher::None:
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    return CKR_OK;
}

CK_RV CSoftSecretKeyObj::GetBlockSize(const CK_MECHANISM* mechanism, uint32_t* size) {
    if (size == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (m_row.cipher) {
    case SoftCipher::Des:
        if (mechanism == nullptr)
            return CKR_ARGUMENTS_BAD;
        switch (mechanism->mechanism) {
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
            *size = DesEngine::kBlock;
            return CKR_OK;
        case CKM_DES_OFB64:
        case CKM_DES_OFB8:
        case CKM_DES_CFB64:
        case CKM_DES_CFB8:
            *size = 1;
            return CKR_OK;
        default:
            return CKR_MECHANISM_INVALID;
        }
    case SoftCipher::Des3:
    case SoftCipher::Rc2:
        *size = DesEngine::kBlock;
        return CKR_OK;
    case SoftCipher::Aes:
        *size = AesEngine::kBlock;
        return CKR_OK;
    case SoftCipher::Rc4:
        *size = 1;
        return CKR_OK;
    case SoftCipher::None:
        break;
    }
    return CKR_GENERAL_ERROR;
}

} // namespace useal
