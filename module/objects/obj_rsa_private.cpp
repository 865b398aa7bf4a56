// The RSA private key: signing and decryption on the token for a token key, in software for a session key, and the
// import of a key pair to the token.
#include "crypto/random.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/asym_key_defaults.h"
#include "objects/container.h"
#include "objects/container_index.h"
#include "objects/obj_rsa_key.h"
#include "token/token_base.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <array>

namespace useal {
namespace {

// After the rows that every asymmetric key begins with.
constexpr std::array kPrivateKeyOwnRows{
    FlagAttr(CKA_SENSITIVE, true),
    FlagAttr(CKA_DECRYPT, true),
    FlagAttr(CKA_SIGN, true),
    FlagAttr(CKA_SIGN_RECOVER, true),
    FlagAttr(CKA_UNWRAP, true),
    FlagAttr(CKA_EXTRACTABLE, false),
    FlagAttr(CKA_ALWAYS_SENSITIVE, true),
    FlagAttr(CKA_NEVER_EXTRACTABLE, true),
    EmptyAttr(CKA_MODULUS),
    EmptyAttr(CKA_PUBLIC_EXPONENT),
    EmptyAttr(CKA_PRIVATE_EXPONENT),
    EmptyAttr(CKA_PRIME_1),
    EmptyAttr(CKA_PRIME_2),
    EmptyAttr(CKA_EXPONENT_1),
    EmptyAttr(CKA_EXPONENT_2),
    EmptyAttr(CKA_COEFFICIENT),
    EmptyAttr(CKA_CONTAINER_NAME),
    RawAttr(CKA_REAL_KEY_INDEX, kNoKeyIndexValue),
};
constexpr auto kPrivateKeyDefaults = AsymKeyDefaults(CKO_PRIVATE_KEY, CKK_RSA, kPrivateKeyOwnRows);

constexpr DefaultAttr kPrivateKeyOptional[] = {
    FlagAttr(CKA_ALWAYS_AUTHENTICATE, true),
    FlagAttr(CKA_WRAP_WITH_TRUSTED, false),
    EmptyAttr(CKA_UNWRAP_TEMPLATE),
};

// The private components that a token key hands to the token and then forgets.
constexpr CK_ATTRIBUTE_TYPE kPrivateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                               CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// A number right-aligned in a field of `size` bytes, as the token takes them; empty when it does not fit.
SecureBytes Field(ByteView number, size_t size) {
    SecureBytes field(size);
    if (!CopyRightAligned(number, field))
        field.clear();
    return field;
}

} // namespace

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(uint32_t slotId, uint8_t keyIndex) : CP11RSAKeyObj(slotId, keyIndex) {
    SetObjName(L"RSA Private Key Object");
    AddDefaultsExV220(kPrivateKeyOptional);
}

CK_RV CP11Obj_RSAPrvKey::SetDefaultAttrs() {
    return AddDefaults(kPrivateKeyDefaults);
}

CK_RV CP11Obj_RSAPrvKey::PrepareKey(const CK_MECHANISM* mechanism) {
    RETURN_IF_FAILED(_CheckMechanism(mechanism));
    CK_RV rv = CKR_OK;
    if (!_Token(CKR_DEVICE_REMOVED, rv))
        return rv;
    // A token key works in its key slot. A session key always has its components, whatever the token offers.
    if (IsToken())
        return CKR_OK;
    return _LoadPrivateFromAttrs() ? CKR_OK : CKR_GENERAL_ERROR;
}

uint32_t CP11Obj_RSAPrvKey::GetObjIndexInCtn() {
    return ContainerIndexByFlag(*this, CKA_DECRYPT, RSA_EXCHANGE_PRVKEY_INDEX, RSA_SIGNATURE_PRVKEY_INDEX);
}

bool CP11Obj_RSAPrvKey::_GetSecret(RsaPart part, SecureBytes& out) const {
    out = m_rsa.Get(part);
    return !out.empty();
}

CK_RV CP11Obj_RSAPrvKey::_CheckPrivateComponents() {
    m_rsa.Clear();
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    if (!modulus || modulus->IsEmpty() || !LoadModulus(modulus) || !exponent || exponent->IsEmpty() ||
        !LoadPublicExponent(exponent))
        return CKR_TEMPLATE_INCONSISTENT;
    const uint32_t size = GetModulusLen();

    const CP11ObjAttr* d = GetAttr(CKA_PRIVATE_EXPONENT);
    if (!d || (size != d->Length() && size != d->Length() + 1))
        return CKR_TEMPLATE_INCONSISTENT;
    if (d->Length() + 1 == size) {
        const SecureBytes padded = Field(d->Bytes(), size);
        RETURN_IF_FAILED(SetAttrValue(CKA_PRIVATE_EXPONENT, padded.data(), size));
    }
    if (!d->IsEmpty() && !LoadPrivateExponent(d))
        return CKR_TEMPLATE_INCONSISTENT;

    bool allCrt = true;
    for (const CK_ATTRIBUTE_TYPE type : std::span(kPrivateParts).subspan(1)) {
        const CP11ObjAttr* attr = GetAttr(type);
        if (!attr)
            return CKR_TEMPLATE_INCONSISTENT;
        if (type == CKA_EXPONENT_2 && !attr->IsEmpty() && attr->Length() < size / 2) {
            const SecureBytes padded = Field(attr->Bytes(), size / 2);
            RETURN_IF_FAILED(SetAttrValue(type, padded.data(), size / 2));
        }
        allCrt = allCrt && !attr->IsEmpty();
    }
    if (!LoadPrime1(GetAttr(CKA_PRIME_1)) || !LoadPrime2(GetAttr(CKA_PRIME_2)) ||
        !LoadExponent1(GetAttr(CKA_EXPONENT_1)) || !LoadExponent2(GetAttr(CKA_EXPONENT_2)) ||
        !LoadCoefficient(GetAttr(CKA_COEFFICIENT)))
        return CKR_TEMPLATE_INCONSISTENT;
    if (!allCrt || m_rsa.CheckPrivate())
        return CKR_OK;

    // A wrong private exponent with right primes: the primes decide.
    if (!m_rsa.RecomputePrivateExponent() || !m_rsa.CheckPrivate())
        return CKR_TEMPLATE_INCONSISTENT;
    const SecureBytes newD = m_rsa.Get(RsaPart::D);
    return SetAttrValue(CKA_PRIVATE_EXPONENT, newD.data(), static_cast<uint32_t>(newD.size()));
}

CK_RV CP11Obj_RSAPrvKey::ImportToToken() {
    RETURN_IF_FAILED(_CheckPrivateComponents());
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_DEVICE_REMOVED, rv);
    if (!token)
        return rv;
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    TRACE_HEX(kTracePlain, "improt PRI KEY", modulus->Value(), modulus->Length());
    RETURN_IF_FAILED(_AssignKeyIndex());

    // The token takes N and D in the modulus length, the CRT values in half of it.
    const uint32_t size = GetModulusLen();
    const SecureBytes n = Field(modulus->Bytes(), size);
    const SecureBytes d = Field(GetAttr(CKA_PRIVATE_EXPONENT)->Bytes(), size);
    std::array<SecureBytes, 5> crt;
    for (size_t i = 0; i < crt.size(); ++i) {
        crt[i] = Field(GetAttr(kPrivateParts[i + 1])->Bytes(), (size + 1) / 2);
        if (crt[i].empty())
            return CKR_TEMPLATE_INCONSISTENT;
    }
    if (n.empty() || d.empty())
        return CKR_TEMPLATE_INCONSISTENT;
    RETURN_IF_FAILED(token->RSAWritePrvKey(m_keyIndex, exponent->Value(), exponent->Length(), size * 8, n.data(),
                                           d.data(), crt[0].data(), crt[1].data(), crt[2].data(), crt[3].data(),
                                           crt[4].data()));
    RETURN_IF_FAILED(
        token->RSAWritePubKey(m_keyIndex, modulus->Value(), modulus->Length(), exponent->Value(), exponent->Length()));
    for (const CK_ATTRIBUTE_TYPE type : kPrivateParts)
        RETURN_IF_FAILED(SetAttrValue(type, nullptr, 0));
    m_rsa.Clear();
    return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::GenerateOnToken() {
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_TOKEN_NOT_PRESENT, rv);
    if (!token)
        return rv;
    // Throw-away material over the key slot, so that nothing of the destroyed key stays usable: half random, half
    // zeros, in buffers that hold what the token reads for the modulus length (at least 2048 bits).
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    const uint32_t bits = modulus ? modulus->Length() * 8 : 0;
    SecureBytes big(std::max<size_t>(256, bits / 8));
    SecureBytes half(big.size() / 2);
    GenerateRandomBytes(big.data(), static_cast<uint32_t>(big.size() / 2));
    GenerateRandomBytes(half.data(), static_cast<uint32_t>(half.size() / 2));
    constexpr uint8_t exponent[] = {0x00, 0x01, 0x00, 0x01};
    return token->RSAWritePrvKey(m_keyIndex, exponent, sizeof exponent, bits, big.data(), big.data(), half.data(),
                                 half.data(), half.data(), half.data(), half.data());
}

bool CP11Obj_RSAPrvKey::_SoftPrivate(ByteView block, uint8_t* out, uint32_t* outLength) {
    if (!out || !_LoadPrivateFromAttrs())
        return false;
    const uint32_t size = static_cast<uint32_t>(m_rsa.ModulusLength());
    if (*outLength < size) {
        *outLength = size;
        return false;
    }
    if (!m_rsa.Private(block, {out, size}))
        return false;
    *outLength = size;
    return true;
}

bool CP11Obj_RSAPrvKey::Sign_Pad_PKCS(const uint8_t* data, uint32_t length, uint8_t* signature,
                                      uint32_t* signatureLength) {
    TRACE_SCOPE("Sign_Pad_PKCS");
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_DEVICE_REMOVED, rv);
    if (!signatureLength || !token || (!data && length != 0))
        return false;
    if (IsToken() && !token->IsMechanismSupported(CKM_RSA_X_509))
        return token->IsMechanismSupported(CKM_RSA_PKCS) &&
               token->RSASignPkcs(m_keyIndex, data, length, signature, signatureLength) == CKR_OK;

    const uint32_t size = GetModulusLen();
    TRACE("ulSize = %d,ulDataLen = %d\n", size, length);
    SecureBytes block(size);
    const uint8_t none = 0; // OpenSSL copies from the data pointer even for no data
    // OpenSSL takes the length as an int: one above INT_MAX would pass its own check and overrun the block.
    if (size == 0 || length > size ||
        RSA_padding_add_PKCS1_type_1(block.data(), static_cast<int>(size), data ? data : &none,
                                     static_cast<int>(length)) != 1) {
        TRACE_ERROR("RSA_padding_add_PKCS1_type_1 failed!");
        return false;
    }
    if (!IsToken())
        return _SoftPrivate(block, signature, signatureLength);

    TRACE_HEX(kTracePlain, "to be signed:\n", data, length);
    if (token->RSAPrvRawCipher(m_keyIndex, block.data(), size, signature, signatureLength) != CKR_OK)
        return false;
    TRACE_HEX(kTracePlain, "signature:\n", signature, *signatureLength);
    return true;
}

bool CP11Obj_RSAPrvKey::Sign_Pad_None(const uint8_t* data, uint32_t length, uint8_t* signature,
                                      uint32_t* signatureLength) {
    TRACE_SCOPE("Sign_Pad_None");
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_DEVICE_REMOVED, rv);
    const uint32_t size = GetModulusLen();
    if (!signatureLength || !token || (!data && length != 0) || length > size)
        return false;
    SecureBytes block(size);
    std::copy_n(data, length, block.end() - length);
    if (!IsToken())
        return _SoftPrivate(block, signature, signatureLength);
    return token->RSAPrvRawCipher(m_keyIndex, block.data(), size, signature, signatureLength) == CKR_OK;
}

bool CP11Obj_RSAPrvKey::Decrypt_Pad_None(const uint8_t* block, uint32_t length, uint8_t* out, uint32_t* outLength) {
    TRACE_SCOPE("Decrypt_Pad_None");
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_DEVICE_REMOVED, rv);
    if (!token || !outLength || !block)
        return false;
    if (IsToken())
        return token->IsMechanismSupported(CKM_RSA_X_509) &&
               token->RSAPrvRawCipher(m_keyIndex, block, length, out, outLength) == CKR_OK;
    return _SoftPrivate({block, length}, out, outLength);
}

bool CP11Obj_RSAPrvKey::ImportSecretKey(uint32_t keyType, const uint8_t* wrappedKey, uint32_t length) {
    TRACE_SCOPE("ImportSecretKey");
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_DEVICE_REMOVED, rv);
    return wrappedKey && token && token->ImportSecretKey(m_keyIndex, keyType, wrappedKey, length) == CKR_OK;
}

bool CP11Obj_RSAPrvKey::ImportSelf(uint8_t instruction, const uint8_t* data, uint32_t length, uint8_t* out,
                                   uint32_t* outLength) {
    TRACE_SCOPE("ImportSelf");
    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_DEVICE_REMOVED, rv);
    return data && token && token->ImportSelf(m_keyIndex, instruction, data, length, out, outLength) == CKR_OK;
}

} // namespace useal
