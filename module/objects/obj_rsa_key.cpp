// What both RSA key classes share: the stored form, loading from the token, the container name, the software
// context and the public key's operations.
#include "objects/obj_rsa_key.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/asym_key_defaults.h"
#include "objects/container.h"
#include "objects/container_index.h"
#include "token/token_base.h"

#include <mbedtls/sha1.h>

#include <algorithm>
#include <array>
#include <optional>

namespace useal {
namespace {

// Ties a component of the software context to the attribute that carries it. The private key loads
// all rows of the table below and the public key its first two, so N and E have to stay in front.
struct RsaPartAttr {
    RsaPart part;
    CK_ATTRIBUTE_TYPE type;
};

// The components in the order in which a key is loaded.
constexpr std::array<RsaPartAttr, kRsaPartCount> kRsaPartAttrs{{
    {RsaPart::N, CKA_MODULUS},
    {RsaPart::E, CKA_PUBLIC_EXPONENT},
    {RsaPart::D, CKA_PRIVATE_EXPONENT},
    {RsaPart::P, CKA_PRIME_1},
    {RsaPart::Q, CKA_PRIME_2},
    {RsaPart::DP, CKA_EXPONENT_1},
    {RsaPart::DQ, CKA_EXPONENT_2},
    {RsaPart::QP, CKA_COEFFICIENT},
}};

// After the rows that every asymmetric key begins with.
constexpr std::array kPublicKeyOwnRows{
    FlagAttr(CKA_ENCRYPT, true),
    FlagAttr(CKA_VERIFY, true),
    FlagAttr(CKA_VERIFY_RECOVER, true),
    FlagAttr(CKA_WRAP, true),
    EmptyAttr(CKA_MODULUS),
    EmptyAttr(CKA_MODULUS_BITS),
    EmptyAttr(CKA_PUBLIC_EXPONENT),
    FlagAttr(CKA_TRUSTED, true),
    EmptyAttr(CKA_CONTAINER_NAME),
    RawAttr(CKA_REAL_KEY_INDEX, kNoKeyIndexValue),
};
constexpr auto kPublicKeyDefaults = AsymKeyDefaults(CKO_PUBLIC_KEY, CKK_RSA, kPublicKeyOwnRows);

constexpr DefaultAttr kPublicKeyOptional[] = {EmptyAttr(CKA_WRAP_TEMPLATE)};

} // namespace

CP11RSAKeyObj::CP11RSAKeyObj(uint32_t slotId, uint8_t keyIndex) : CP11AsymKeyObj(slotId, keyIndex) {}

// The base class applies the template first, because ImportToToken reads the numbers back from the
// attributes. Each successful call on a token object ends in an import, while a session object
// stays in memory.
CK_RV CP11RSAKeyObj::CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    TRACE_SCOPE("CP11RSAKeyObj_CreateModify");
    RETURN_IF_FAILED(CP11ObjBase::CreateModify(attributes, count));
    return IsToken() ? ImportToToken() : CKR_OK;
}

// The range test relies on PKCS#11 numbering these types in a row, from CKA_MODULUS (0x120) to
// CKA_COEFFICIENT (0x128). It therefore also covers CKA_MODULUS_BITS and the private components.
// LoadUpdateObject fills in again what is needed of them after loading.
bool CP11RSAKeyObj::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    // The numbers come back from the token's key slot and the container name from the container.
    if (type == CKA_TRUSTED || (type >= CKA_MODULUS && type <= CKA_COEFFICIENT) || type == CKA_CONTAINER_NAME ||
        type == CKA_FRIENDLY_NAME)
        return false;
    return CP11ObjBase::IsStoredAttr(type);
}

// Restores a key in two steps: the base class reads the stored record, then the attributes that
// IsStoredAttr leaves out are set from the token's key slot and from the container. They are set
// one after another, so a failure midway leaves the earlier ones changed.
CK_RV CP11RSAKeyObj::LoadUpdateObject(bool isPublic, const uint8_t* record, uint32_t length) {
    TRACE_SCOPE("CP11RSAKeyObj_LoadUpdateObject");
    if (CP11ObjBase::LoadUpdateObject(isPublic, record, length) != CKR_OK)
        return CKR_OK;
    // The software context may still hold the numbers from before the update, so it is emptied.
    m_rsa.Clear();
    IObjectSlot* slot = FindSlot();
    CTokenBase* token = slot ? slot->GetToken() : nullptr;
    if (!token)
        return CKR_DEVICE_REMOVED;

    const CP11ObjAttr* index = GetAttr(CKA_REAL_KEY_INDEX);
    if (!index || index->IsEmpty())
        return CKR_TEMPLATE_INCOMPLETE;
    // The index comes from the record just loaded and has to be set before the read below, which
    // uses it to address the key slot.
    SetKeyIndex(index->Bytes()[0], true);

    std::array<uint8_t, 256> modulus{};
    std::array<uint8_t, 256> exponent{};
    uint32_t modulusLength = modulus.size();
    uint32_t exponentLength = exponent.size();
    // A private key reads its modulus and public exponent here too; the flag tells the token which
    // half is asked for. No private component is requested.
    const bool privateKey = GetUlong(CKA_CLASS) == CKO_PRIVATE_KEY;
    RETURN_IF_FAILED(token->RSAReadPubKey(m_keyIndex, modulus.data(), &modulusLength, exponent.data(), &exponentLength,
                                          privateKey ? 1 : 0));
    // The token reports these lengths, and they serve as sizes for the two arrays below. A larger
    // one would read past their end.
    if (modulusLength > modulus.size() || exponentLength > exponent.size())
        return CKR_DEVICE_ERROR;

    if (!GetAttr(CKA_MODULUS))
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(SetAttrValue(CKA_MODULUS, modulus.data(), modulusLength));
    // Only the public key's template has the bit count and the trusted flag.
    if (!privateKey) {
        if (!GetAttr(CKA_MODULUS_BITS) || !GetAttr(CKA_TRUSTED))
            return CKR_TEMPLATE_INCOMPLETE;
        // Counts whole bytes: a modulus of 256 bytes gives 2048, stored as 00 08 00 00.
        const auto bits = LittleEndian<uint32_t>(modulusLength * 8);
        RETURN_IF_FAILED(SetAttrValue(CKA_MODULUS_BITS, bits.data(), bits.size()));
        const uint8_t yes = CK_TRUE;
        RETURN_IF_FAILED(SetAttrValue(CKA_TRUSTED, &yes, 1));
    }
    if (!GetAttr(CKA_PUBLIC_EXPONENT))
        return CKR_TEMPLATE_INCOMPLETE;
    RETURN_IF_FAILED(SetAttrValue(CKA_PUBLIC_EXPONENT, exponent.data(), exponentLength));

    // A key without a container is valid and keeps the name attribute it has.
    CP11Obj_Container* container = slot->GetContainer_ulObjID(GetObjID());
    if (!container)
        return CKR_OK;
    const CP11ObjAttr* name = container->GetAttr(CKA_CONTAINER_NAME);
    if (!name || !GetAttr(CKA_CONTAINER_NAME))
        return CKR_TEMPLATE_INCOMPLETE;
    return SetAttrValue(CKA_CONTAINER_NAME, name->Value(), name->Length());
}

// Makes sure that the key has a container name. An existing one stays as it is; otherwise mode 0
// derives one from the modulus, and any other mode fails. Both halves of a pair have the same
// modulus and so get the same name.
CK_RV CP11RSAKeyObj::BuildContainer(uint32_t mode) {
    TRACE_SCOPE("CP11RSAKeyObj_BuildContainer");
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    // A value of one byte counts as no name, just as an empty one does.
    if (name->Length() >= 2)
        return CKR_OK;
    if (mode != 0)
        return CKR_FUNCTION_FAILED;
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    if (!modulus || modulus->IsEmpty())
        return CKR_TEMPLATE_INCOMPLETE;
    // The container of a key that came without one is named after its modulus.
    std::array<uint8_t, 20> digest{};
    if (mbedtls_sha1_ret(modulus->Value(), modulus->Length(), digest.data()) != 0)
        return CKR_FUNCTION_FAILED;
    // 20 digest bytes make 40 digits, and one more byte holds the closing zero. All 41 bytes go
    // into the attribute.
    std::array<char, 2 * digest.size() + 1> text{};
    BinToHexA(text.data(), digest.data(), digest.size());
    return SetAttrValue(CKA_CONTAINER_NAME, text.data(), text.size());
}

CK_RV CP11RSAKeyObj::GetBlockSize(const CK_MECHANISM*, uint32_t* size) {
    if (!size)
        return CKR_ARGUMENTS_BAD;
    *size = GetModulusLen();
    return CKR_OK;
}

// Leading zeros do not count, so a modulus stored as 00 and 256 more bytes has length 256. Without
// the attribute, the software context answers, with the length of whatever key it holds.
uint32_t CP11RSAKeyObj::GetModulusLen() {
    if (const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS); modulus && !modulus->IsEmpty())
        return static_cast<uint32_t>(WithoutLeadingZeros(modulus->Bytes()).size());
    // A key made in software holds its numbers before they become attributes.
    return static_cast<uint32_t>(m_rsa.ModulusLength());
}

// Reads the software context, not CKA_MODULUS, so it fails until a key has been generated or
// loaded there.
bool CP11RSAKeyObj::GetModulus(Bytes& out) const {
    out = ToBytes(m_rsa.Get(RsaPart::N));
    return !out.empty();
}

bool CP11RSAKeyObj::GetPublicExponent(Bytes& out) const {
    out = ToBytes(m_rsa.Get(RsaPart::E));
    return !out.empty();
}

// Fills only the software context and sets no attribute; the getters above hand out the public
// numbers.
bool CP11RSAKeyObj::GenerateKeyPairSoft(uint32_t bits) {
    return m_rsa.Generate(bits);
}

bool CP11RSAKeyObj::_Load(RsaPart part, const CP11ObjAttr* attr) {
    return attr && m_rsa.Set(part, attr->Bytes());
}

bool CP11RSAKeyObj::_LoadPublicFromAttrs() {
    // Starting from an empty context keeps numbers of an earlier key from mixing with the new
    // ones. Loading anew for each operation also makes changed attributes count.
    m_rsa.Clear();
    for (const RsaPartAttr& row : std::span(kRsaPartAttrs).first(2)) {
        const CP11ObjAttr* attr = GetAttr(row.type);
        if (!attr || attr->IsEmpty() || !_Load(row.part, attr))
            return false;
    }
    return m_rsa.CompletePublic();
}

// Needs all eight components; a missing or empty one fails the load. The context may then hold
// some of the numbers, so it must not be used after false.
bool CP11RSAKeyObj::_LoadPrivateFromAttrs() {
    m_rsa.Clear();
    for (const RsaPartAttr& row : kRsaPartAttrs) {
        const CP11ObjAttr* attr = GetAttr(row.type);
        if (!attr || attr->IsEmpty() || !_Load(row.part, attr))
            return false;
    }
    return m_rsa.CompletePrivate();
}

// Returns null exactly when `rv` is an error. The caller chooses the code for a missing token,
// while a missing slot is CKR_SLOT_ID_INVALID for all.
CTokenBase* CP11RSAKeyObj::_Token(CK_RV missingToken, CK_RV& rv) const {
    IObjectSlot* slot = FindSlot();
    if (!slot) {
        rv = CKR_SLOT_ID_INVALID;
        return nullptr;
    }
    CTokenBase* token = slot->GetToken();
    rv = token ? CKR_OK : missingToken;
    return token;
}

CK_RV CP11RSAKeyObj::_AssignKeyIndex() {
    IObjectSlot* slot = FindSlot();
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    uint8_t index = kNoKeyIndex;
    // A slot already found for this modulus is used again, which lets the halves of a pair share
    // one index. A free index is requested only when that search fails or there is no modulus.
    if (!modulus || !slot->GetRSAKeyIndexByID(modulus->Bytes(), &index))
        RETURN_IF_FAILED(slot->GetFreeAsyKeyIndex(&index));
    SetKeyIndex(index, true);
    return CKR_OK;
}

CK_RV CP11RSAKeyObj::_CheckMechanism(const CK_MECHANISM* mechanism) const {
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

// The public key.

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(uint32_t slotId, uint8_t keyIndex) : CP11RSAKeyObj(slotId, keyIndex) {
    SetObjName(L"RSA Public Key Object");
    AddDefaultsExV220(kPublicKeyOptional);
}

CK_RV CP11Obj_RSAPubKey::SetDefaultAttrs() {
    return AddDefaults(kPublicKeyDefaults);
}

// Shows early whether mechanism and key are usable. The operations below load the numbers again
// themselves and do not depend on this call.
CK_RV CP11Obj_RSAPubKey::PrepareKey(const CK_MECHANISM* mechanism) {
    RETURN_IF_FAILED(_CheckMechanism(mechanism));
    return _LoadPublicFromAttrs() ? CKR_OK : CKR_GENERAL_ERROR;
}

uint32_t CP11Obj_RSAPubKey::GetObjIndexInCtn() {
    return ContainerIndexByFlag(*this, CKA_ENCRYPT, RSA_EXCHANGE_PUBKEY_INDEX, RSA_SIGNATURE_PUBKEY_INDEX);
}

// Checks both numbers by loading them before the token is looked up, so an unusable template fails
// without touching the token.
CK_RV CP11Obj_RSAPubKey::ImportToToken() {
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    if (!modulus || modulus->IsEmpty() || !LoadModulus(modulus))
        return CKR_TEMPLATE_INCONSISTENT;
    const auto bits = LittleEndian<uint32_t>(modulus->Length() * 8);
    RETURN_IF_FAILED(SetAttrValue(CKA_MODULUS_BITS, bits.data(), bits.size()));
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    if (!exponent || exponent->IsEmpty() || !LoadPublicExponent(exponent))
        return CKR_TEMPLATE_INCONSISTENT;

    CK_RV rv = CKR_OK;
    CTokenBase* token = _Token(CKR_TOKEN_NOT_PRESENT, rv);
    if (!token)
        return rv;
    TRACE_HEX(kTracePlain, "improt PUB KEY", modulus->Value(), modulus->Length());
    // The write below addresses the slot by m_keyIndex, so the index has to be assigned first.
    RETURN_IF_FAILED(_AssignKeyIndex());
    return token->RSAWritePubKey(m_keyIndex, modulus->Value(), modulus->Length(), exponent->Value(),
                                 exponent->Length());
}

CK_RV CP11Obj_RSAPubKey::Encrypt_Pad_None(const uint8_t* block, uint32_t length, uint8_t* out, uint32_t* outLength) {
    if (!outLength || (!block && length != 0))
        return CKR_ARGUMENTS_BAD;
    // The key is loaded even for a length query, because the output is as long as the modulus, for
    // example 256 bytes for 2048 bits.
    if (!_LoadPublicFromAttrs())
        return CKR_FUNCTION_FAILED;
    const uint32_t size = static_cast<uint32_t>(m_rsa.ModulusLength());
    if (!out || *outLength < size) {
        *outLength = size;
        return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    if (!m_rsa.Public({block, length}, {out, size}))
        return CKR_FUNCTION_FAILED;
    *outLength = size;
    return CKR_OK;
}

bool CP11Obj_RSAPubKey::Encrypt_Pad_PKCS(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength) {
    // Unlike Encrypt_Pad_None, a null output is a failure here and not a length query. A short
    // buffer also fails, but then the needed size is written to `outLength`.
    if (!outLength || !out || (!data && length != 0) || !_LoadPublicFromAttrs())
        return false;
    const uint32_t size = static_cast<uint32_t>(m_rsa.ModulusLength());
    if (*outLength < size) {
        *outLength = size;
        return false;
    }
    if (!m_rsa.EncryptPkcs1({data, length}, {out, size}))
        return false;
    *outLength = size;
    return true;
}

// Applies the public exponent to the signature. The result always has the full modulus length with
// its leading zeros, which the padding checks need: they expect 00 as the first byte.
bool CP11Obj_RSAPubKey::_Recover(const uint8_t* signature, uint32_t signatureLength, Bytes& result) {
    if (!signature || !_LoadPublicFromAttrs())
        return false;
    result.assign(m_rsa.ModulusLength(), 0);
    return m_rsa.Public({signature, signatureLength}, result);
}

CK_RV CP11Obj_RSAPubKey::Verify_Pad_PKCS(const uint8_t* signature, uint32_t signatureLength, const uint8_t* data,
                                         uint32_t length) {
    if (!data && length != 0)
        return CKR_ARGUMENTS_BAD;
    const uint32_t size = GetModulusLen();
    // The three bytes are the 00 01 in front and the 00 before the data. Testing the size first
    // keeps size - 3 from wrapping below zero.
    if (size < 3 || length > size - 3)
        return CKR_GENERAL_ERROR;
    // Loads the key only to tell an unusable one from a bad signature; _Recover loads it again and
    // answers false for both.
    if (!signature || !_LoadPublicFromAttrs())
        return CKR_GENERAL_ERROR;
    // A signature that the public operation refuses (a value not below the modulus) is an invalid signature, as
    // any other that does not match; only a key that cannot be used is a general error.
    Bytes result;
    if (!_Recover(signature, signatureLength, result))
        return CKR_SIGNATURE_INVALID;
    // Builds the whole expected block and compares it in full, so no padding byte goes unchecked.
    // With a size of 256 and 51 bytes of data, FF fills positions 2 to 203, the 00 is at 204 and
    // the data starts at 205.
    Bytes expected(size, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[size - length - 1] = 0x00;
    std::copy_n(data, length, expected.end() - length);
    return SameBytes(result, expected) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Compares the two sides as numbers: leading zeros are dropped from both, so data 00 12 matches a
// block that ends in 12 after zeros. An unusable key answers CKR_SIGNATURE_INVALID here, unlike in
// Verify_Pad_PKCS.
CK_RV CP11Obj_RSAPubKey::Verify_Pad_None(const uint8_t* signature, uint32_t signatureLength, const uint8_t* data,
                                         uint32_t length) {
    if (!data && length != 0)
        return CKR_ARGUMENTS_BAD;
    Bytes result;
    if (!_Recover(signature, signatureLength, result))
        return CKR_SIGNATURE_INVALID;
    const ByteView recovered = WithoutLeadingZeros(result);
    const ByteView expected = WithoutLeadingZeros({data, length});
    if (recovered.size() != expected.size())
        return CKR_DATA_LEN_RANGE;
    return SameBytes(recovered, expected) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

namespace {

// The data of a block 00 01 FF.. 00 data, or nothing when the block is not of that form.
std::optional<ByteView> Pkcs1Type1Data(ByteView block) {
    // The size test protects the three reads after it. At least one FF is required.
    if (block.size() < 3 || block[0] != 0x00 || block[1] != 0x01 || block[2] != 0xFF)
        return std::nullopt;
    // Finds the first byte that is not FF: in 00 01 FF FF 00 AB that is position 4, and the data
    // is AB. A block of FF to its end has no separator and is refused.
    const auto separator = std::find_if(block.begin() + 2, block.end(), [](uint8_t byte) { return byte != 0xFF; });
    if (separator == block.end() || *separator != 0x00)
        return std::nullopt;
    // A view into the block, not a copy, so the block has to outlive it. It is empty when the
    // separator is the last byte.
    return ByteView(separator + 1, block.end());
}

} // namespace

CK_RV CP11Obj_RSAPubKey::_VerifyRecover(const uint8_t* signature, uint32_t signatureLength, bool padded, uint8_t* out,
                                        uint32_t* outLength) {
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    Bytes result;
    if (!_Recover(signature, signatureLength, result))
        return CKR_SIGNATURE_INVALID;
    // `data` points into `result`, which therefore has to live until the copy below. Without
    // padding, the leading zeros are dropped and do not reach the caller.
    const std::optional<ByteView> data = padded ? Pkcs1Type1Data(result) : WithoutLeadingZeros(result);
    if (!data)
        return CKR_SIGNATURE_INVALID;
    const uint32_t size = static_cast<uint32_t>(data->size());
    // A length query comes only after the whole recovery, because the size depends on what the
    // signature contains. An invalid signature thus fails here too.
    if (!out) {
        *outLength = size;
        return CKR_OK;
    }
    if (*outLength < size) {
        *outLength = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::ranges::copy(*data, out);
    *outLength = size;
    return CKR_OK;
}

} // namespace useal
