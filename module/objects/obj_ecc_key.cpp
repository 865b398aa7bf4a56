/*
 * Divides P-256 work between the token and the host: the private key object hands data to the
 * token for signing, and the public key object builds an OpenSSL key from its attributes and
 * verifies with it. Sign and Verify call PrepareKey themselves, so no earlier call is needed. It
 * takes the key index from CKA_REAL_KEY_INDEX and holds the key to the one supported curve. The
 * public object keeps its group and key between calls, together with the point that the key came
 * from, and rebuilds the key when that point differs.
 */
#include "objects/obj_ecc_key.h"

#include "foundation/result.h"
#include "objects/asym_key_defaults.h"
#include "objects/container_index.h"
#include "token/token_base.h"

#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <array>

namespace useal {
namespace {

using OwnedEcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;

// The DER octet string around an uncompressed point: 04 41, then 04 X Y.
constexpr uint8_t kPointPrefix[] = {0x04, 0x41, 0x04};
// 3 prefix bytes and two 32-byte coordinates make 67. The 0x41 in the prefix is 65, the inner 04
// with X and Y.
constexpr size_t kPointSize = sizeof kPointPrefix + 2 * kP256CoordinateSize;
// The token's signature: r and s right-aligned in two halves.
constexpr uint32_t kTokenSignatureSize = 128;

// After the rows that every asymmetric key begins with.
constexpr std::array kPrivateKeyOwnRows{
    FlagAttr(CKA_SENSITIVE, true),
    FlagAttr(CKA_DECRYPT, false),
    FlagAttr(CKA_SIGN, true),
    FlagAttr(CKA_SIGN_RECOVER, false),
    FlagAttr(CKA_UNWRAP, false),
    FlagAttr(CKA_EXTRACTABLE, false),
    FlagAttr(CKA_ALWAYS_SENSITIVE, true),
    FlagAttr(CKA_NEVER_EXTRACTABLE, true),
    EmptyAttr(CKA_EC_PARAMS),
    EmptyAttr(CKA_VALUE),
    RawAttr(CKA_REAL_KEY_INDEX, kNoKeyIndexValue),
    EmptyAttr(CKA_EC_POINT),
};
constexpr auto kPrivateKeyDefaults = AsymKeyDefaults(CKO_PRIVATE_KEY, CKK_EC, kPrivateKeyOwnRows);

// After the rows that every asymmetric key begins with.
constexpr std::array kPublicKeyOwnRows{
    FlagAttr(CKA_ENCRYPT, false),
    FlagAttr(CKA_VERIFY, true),
    FlagAttr(CKA_VERIFY_RECOVER, false),
    FlagAttr(CKA_WRAP, false),
    EmptyAttr(CKA_EC_PARAMS),
    EmptyAttr(CKA_EC_POINT),
    RawAttr(CKA_REAL_KEY_INDEX, kNoKeyIndexValue),
};
constexpr auto kPublicKeyDefaults = AsymKeyDefaults(CKO_PUBLIC_KEY, CKK_EC, kPublicKeyOwnRows);

} // namespace

CP11ECCKeyObj::CP11ECCKeyObj(uint32_t slotId, uint8_t keyIndex) : CP11AsymKeyObj(slotId, keyIndex) {}

// Keeps the private value out of the stored form; the base class decides on all other attributes.
bool CP11ECCKeyObj::IsStoredAttr(CK_ATTRIBUTE_TYPE type) const {
    return type != CKA_VALUE && CP11ObjBase::IsStoredAttr(type);
}

CK_RV CP11ECCKeyObj::CheckECParams() const {
    const CP11ObjAttr* params = GetAttr(CKA_EC_PARAMS);
    // The DER bytes are compared whole, so a missing attribute or another encoding of the same
    // curve fails as well.
    return params && SameBytes(params->Bytes(), kP256Params) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11ECCKeyObj::GetBlockSize(const CK_MECHANISM*, uint32_t* size) {
    if (!size)
        return CKR_ARGUMENTS_BAD;
    if (CheckECParams() != CKR_OK)
        return CKR_TEMPLATE_INCONSISTENT;
    *size = kP256CoordinateSize;
    return CKR_OK;
}

CK_RV CP11ECCKeyObj::_TakeKeyIndex() {
    const CP11ObjAttr* index = GetAttr(CKA_REAL_KEY_INDEX);
    if (!index || index->IsEmpty())
        return CKR_TEMPLATE_INCONSISTENT;
    // Only the attribute's first byte is the index.
    SetKeyIndex(index->Bytes()[0], false);
    return CKR_OK;
}

// The private key.

CP11Obj_ECCPrvKey::CP11Obj_ECCPrvKey(uint32_t slotId, uint8_t keyIndex) : CP11ECCKeyObj(slotId, keyIndex) {}

CK_RV CP11Obj_ECCPrvKey::SetDefaultAttrs() {
    return AddDefaults(kPrivateKeyDefaults);
}

CK_RV CP11Obj_ECCPrvKey::CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // The template is applied first, since the test below reads the token flag and CKA_VALUE from
    // the object itself. A session key may keep its value.
    RETURN_IF_FAILED(CP11ObjBase::CreateModify(attributes, count));
    // A key generated on the token arrives without its value; one that brings it would be stored nowhere.
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    return IsToken() && value && !value->IsEmpty() ? ImportToToken() : CKR_OK;
}

CK_RV CP11Obj_ECCPrvKey::ImportToToken() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

uint32_t CP11Obj_ECCPrvKey::GetObjIndexInCtn() {
    // The container positions are the RSA constants, which EC keys use too; CKA_DECRYPT is the
    // flag passed for the choice.
    return ContainerIndexByFlag(*this, CKA_DECRYPT, RSA_EXCHANGE_PRVKEY_INDEX, RSA_SIGNATURE_PRVKEY_INDEX);
}

CK_RV CP11Obj_ECCPrvKey::PrepareKey(const CK_MECHANISM*) {
    // Nothing is loaded here: the token holds the key, and Sign needs only m_keyIndex and the
    // curve check.
    RETURN_IF_FAILED(_TakeKeyIndex());
    return CheckECParams();
}

CK_RV CP11Obj_ECCPrvKey::Sign(const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t* signatureLength) {
    IObjectSlot* slot = FindSlot();
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (!token)
        return CKR_DEVICE_REMOVED;
    // Sets m_keyIndex for ECCSign below. It also runs for a length query, which therefore needs a
    // token and a usable key.
    RETURN_IF_FAILED(PrepareKey(nullptr));
    if (!signatureLength || (!data && length != 0))
        return CKR_ARGUMENTS_BAD;
    // The token writes its whole signature layout.
    if (!signature || *signatureLength < kTokenSignatureSize) {
        *signatureLength = kTokenSignatureSize;
        // Both cases report 128 in the length; only a buffer that is present but too short is an
        // error.
        return signature ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    return token->ECCSign(m_keyIndex, data, length, signature, signatureLength);
}

// The public key.

CP11Obj_ECCPubKey::CP11Obj_ECCPubKey(uint32_t slotId, uint8_t keyIndex) : CP11ECCKeyObj(slotId, keyIndex) {}

CK_RV CP11Obj_ECCPubKey::SetDefaultAttrs() {
    return AddDefaults(kPublicKeyDefaults);
}

uint32_t CP11Obj_ECCPubKey::GetObjIndexInCtn() {
    return ContainerIndexByFlag(*this, CKA_ENCRYPT, RSA_EXCHANGE_PUBKEY_INDEX, RSA_SIGNATURE_PUBKEY_INDEX);
}

CK_RV CP11Obj_ECCPubKey::PrepareKey(const CK_MECHANISM*) {
    const CP11ObjAttr* point = GetAttr(CKA_EC_POINT);
    // Holds the result of the build, so that the index step at the end still runs after a failure.
    CK_RV rv = CKR_OK;
    // A point changed since the key was built makes a new key.
    if (m_key && !(point && SameBytes(point->Bytes(), m_keyPoint)))
        m_key.reset();
    if (!m_key) {
        // The lambda lets each build step return early without leaving PrepareKey.
        rv = [&]() -> CK_RV {
            // The group is made once, after the curve check, and serves again when a changed point
            // needs a new key.
            if (!m_group) {
                RETURN_IF_FAILED(CheckECParams());
                m_group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
                if (!m_group)
                    return CKR_HOST_MEMORY;
            }
            // The key is built in a local and moved to m_key only when complete. After a failure
            // m_key stays null, and the next call tries again.
            OwnedEcKey key(EC_KEY_new());
            if (!key)
                return CKR_HOST_MEMORY;
            if (EC_KEY_set_group(key.get(), m_group.get()) != 1)
                return CKR_GENERAL_ERROR;
            // The length is tested before the prefix is cut off, which keeps the slices here and
            // below inside the value.
            if (!point || point->Length() != kPointSize ||
                !SameBytes(point->Bytes().first(sizeof kPointPrefix), kPointPrefix))
                return CKR_GENERAL_ERROR;
            // 64 bytes remain after the prefix: the first 32 are X, the last 32 are Y.
            const ByteView coordinates = point->Bytes().subspan(sizeof kPointPrefix);
            const OwnedBignum x = BignumFromBytes(coordinates.first(kP256CoordinateSize));
            const OwnedBignum y = BignumFromBytes(coordinates.last(kP256CoordinateSize));
            if (!x || !y)
                return CKR_HOST_MEMORY;
            // OpenSSL refuses coordinates that are out of range or not on the curve.
            if (EC_KEY_set_public_key_affine_coordinates(key.get(), x.get(), y.get()) != 1)
                return kEcPointRefused;
            m_key = std::move(key);
            // Has to change together with m_key, because the comparison at the top relies on it to
            // notice a new point.
            m_keyPoint = ToBytes(point->Bytes());
            return CKR_OK;
        }();
    }
    // The key index is taken even when the point was refused; the point's failure comes first.
    const CK_RV index = _TakeKeyIndex();
    return rv != CKR_OK ? rv : index;
}

CK_RV CP11Obj_ECCPubKey::Verify(const uint8_t* digest, uint32_t digestLength, const uint8_t* signature,
                                uint32_t signatureLength) {
    constexpr uint32_t kSha1Size = 20;
    // An odd length cannot be split into equal halves. Shorter signatures are taken: 40 bytes give
    // an r and an s of 20 bytes each.
    if (!digest || !signature || digestLength != kSha1Size || signatureLength % 2 != 0 ||
        signatureLength > 2 * kP256CoordinateSize)
        return CKR_ARGUMENTS_BAD;
    RETURN_IF_FAILED(PrepareKey(nullptr));
    if (!m_key)
        return CKR_GENERAL_ERROR;
    const ByteView rs(signature, signatureLength);
    OwnedBignum r = BignumFromBytes(rs.first(signatureLength / 2));
    OwnedBignum s = BignumFromBytes(rs.last(signatureLength / 2));
    OwnedEcdsaSig sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. Before that their own wrappers free
    // them; afterwards both must be released, or they would be freed twice.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return CKR_SIGNATURE_INVALID;
    // The signature owns them now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    // The call answers 1 for a match, 0 for a mismatch and -1 for an error; the last two both
    // count as an invalid signature.
    return ECDSA_do_verify(digest, static_cast<int>(digestLength), sig.get(), m_key.get()) == 1 ? CKR_OK
                                                                                                : CKR_SIGNATURE_INVALID;
}

} // namespace useal
