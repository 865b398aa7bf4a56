// The session's digests, signatures and verification. Digests run on the host; signatures are RSA signatures of the
// private-key object, on the token or in software; a hash-and-sign mechanism hashes on the host and signs the
// PKCS#1 DigestInfo; verification runs on the host with the public-key object.
#include "foundation/out_buffer.h"
#include "foundation/p11_names.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/obj_rsa_key.h"
#include "p11/session.h"
#include "slots/slot.h"

#include <algorithm>
#include <array>

namespace useal {
namespace {

using SizedOutput = OutBuffer<CKR_BUFFER_TOO_SMALL>;

// PKCS#1 v1.5 block type 1 needs at least eight bytes of padding besides its three fixed bytes.
constexpr uint32_t kPkcs1Overhead = 11;

// A hash-and-sign mechanism: its digest and the DER prefix of the DigestInfo that the digest completes.
struct HashSign {
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE digest;
    // The number of bytes of prefix that count. The shorter rows leave the end of the array
    // zero-filled, as CKM_SHA1_RSA_PKCS does with 15 of 19, and those zeros must not reach the
    // DigestInfo.
    uint8_t prefixLength;
    std::array<uint8_t, 19> prefix;

    ByteView Prefix() const { return {prefix.data(), prefixLength}; }
};

// One row per hash-and-sign mechanism. FindHashSign searches this table for the signing and the
// verifying side alike, so a new row makes its mechanism acceptable to both SignInit and
// VerifyInit, provided NewDigestObj knows the digest. The prefix length has to agree with the
// bytes listed after it.
constexpr HashSign kHashSign[] = {
    {CKM_MD2_RSA_PKCS,
     CKM_MD2,
     18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {CKM_MD5_RSA_PKCS,
     CKM_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {CKM_SHA1_RSA_PKCS,
     CKM_SHA_1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {CKM_SHA256_RSA_PKCS,
     CKM_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20}},
    {CKM_SHA384_RSA_PKCS,
     CKM_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30}},
    {CKM_SHA512_RSA_PKCS,
     CKM_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40}},
};

// Null means that the mechanism has no hash step, which is how callers tell the raw RSA mechanisms
// from the hash-and-sign ones. The pointer refers to the static table, so nobody frees it.
const HashSign* FindHashSign(CK_MECHANISM_TYPE mechanism) {
    const auto* row = std::ranges::find(kHashSign, mechanism, &HashSign::mechanism);
    return row == std::end(kHashSign) ? nullptr : row;
}

bool IsSignatureMechanism(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509 || FindHashSign(mechanism);
}

// The recover calls take the raw mechanisms alone: with a hash-and-sign mechanism the signature
// would give back a digest, not the data.
bool IsRecoverMechanism(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509;
}

// Either half counts: a null pointer with a non-zero length is treated as a parameter too, and so
// is a pointer with length zero.
bool HasParameter(const CK_MECHANISM& mechanism) {
    return mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0;
}

// The last test also guarantees a non-null driver, on which SignRecoverInit relies when it calls
// GetToken() without a check of its own.
bool HasToken(CSlot& slot) {
    return slot.IsTokenPresent() && slot.IsTokenRecognized() && slot.GetToken();
}

// Replaces whatever `out` held. The new object stays in `out` even when Init fails, so it may be
// used only after CKR_OK.
CK_RV FreshDigest(CK_MECHANISM_TYPE mechanism, std::unique_ptr<CDigestObj>& out) {
    out = NewDigestObj(mechanism);
    if (!out)
        return CKR_MECHANISM_INVALID;
    return out->Init();
}

// Finishes the running hash into the DigestInfo that PKCS#1 signs.
CK_RV FinishDigestInfo(const HashSign& hash, CDigestObj& digest, Bytes& digestInfo) {
    digestInfo.assign(hash.Prefix().begin(), hash.Prefix().end());
    // Makes room for the digest behind the prefix before Final writes there. For SHA-256 that is
    // 19 + 32 = 51 bytes, with the hash starting at offset 19. Growing the buffer after taking the
    // pointer could leave the pointer dangling.
    digestInfo.resize(hash.prefixLength + digest.GetDigestSize());
    return digest.Final(digestInfo.data() + hash.prefixLength);
}

// A null pointer with length zero is a valid empty message; null with any other length is refused
// before it can be read.
bool BadInput(const void* data, CK_ULONG length) {
    return !data && length != 0;
}

} // namespace

// ---- Digests ----

CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism, uint32_t slotId, const uint8_t* publicKeyBlob,
                           const uint8_t* userId, uint32_t userIdLength) {
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    // Asked before anything is reset, so a refusal leaves the present digest as it was.
    if (!_Admits(OP_DIGEST))
        return CKR_OPERATION_ACTIVE;
    // From here on the old digest is gone, even if the new mechanism turns out to be unknown or
    // its Init fails.
    m_digest.reset();
    m_opFlags &= ~OP_DIGEST;
    TRACE("DigestInit->Mechanishm: %s", P11_CKMTypeToStr(mechanism->mechanism));
    std::unique_ptr<CDigestObj> digest;
    // A non-zero slot selects SM3 with a signer's key and user ID. With slot 0, CKM_SM3 goes
    // through NewDigestObj like the other digests, and the key and ID arguments are ignored.
    if (mechanism->mechanism == CKM_SM3 && slotId != 0) {
        std::unique_ptr<CSM3Obj> sm3;
        // The blob comes without a length, so a non-null pointer must refer to at least
        // kEccPublicKeyBlobSize bytes. A null one becomes an empty view instead of a sized view of
        // nothing.
        const ByteView blob(publicKeyBlob, publicKeyBlob ? kEccPublicKeyBlobSize : 0);
        RETURN_IF_FAILED(CSM3Obj::Create(blob, userId, userIdLength, sm3));
        digest = std::move(sm3);
    } else {
        digest = NewDigestObj(mechanism->mechanism);
    }
    if (!digest)
        return CKR_MECHANISM_INVALID;
    // The object is kept in a local until Init succeeds, so OP_DIGEST is never set for a hash that
    // failed to start.
    RETURN_IF_FAILED(digest->Init());
    m_digest = std::move(digest);
    m_opFlags |= OP_DIGEST;
    return CKR_OK;
}

CK_RV CSession::Digest(const uint8_t* data, CK_ULONG length, uint8_t* digest, CK_ULONG* digestLength) {
    if (!m_digest || (m_opFlags & OP_DIGEST) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!digestLength || BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    const SizedOutput out(digest, *digestLength);
    // The room is checked before the data is hashed. If Update ran first, a caller that repeats
    // the call with a larger buffer would have its data hashed twice.
    if (const auto answer = out.AnswerUnlessRoom(m_digest->GetDigestSize()))
        return *answer;
    RETURN_IF_FAILED(m_digest->Update(data, length));
    // DigestFinal makes the same checks again, writes the digest and ends the operation, so there
    // is one place where a digest is completed.
    return DigestFinal(digest, digestLength);
}

CK_RV CSession::DigestUpdate(const uint8_t* data, CK_ULONG length) {
    if (!m_digest || (m_opFlags & OP_DIGEST) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    return m_digest->Update(data, length);
}

CK_RV CSession::DigestFinal(uint8_t* digest, CK_ULONG* digestLength) {
    if (!m_digest || (m_opFlags & OP_DIGEST) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!digestLength)
        return CKR_ARGUMENTS_BAD;
    const SizedOutput out(digest, *digestLength);
    const uint32_t size = m_digest->GetDigestSize();
    // Returning here leaves the hash unfinished and the operation active, so the caller can come
    // back with a buffer of the right size.
    if (const auto answer = out.AnswerUnlessRoom(size))
        return *answer;
    RETURN_IF_FAILED(m_digest->Final(out.Claim(size).data()));
    // Reached only after a successful Final. The object and the flag go together, because the
    // digest calls require both.
    m_digest.reset();
    m_opFlags &= ~OP_DIGEST;
    return CKR_OK;
}

// ---- Signatures ----

CK_RV CSession::_FindInitKey(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle, CSlot*& slot,
                             CP11ObjBase*& key) {
    // The mechanism is tested here for the four Init methods of signing and verification, which
    // dereference it afterwards without a test of their own.
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    slot = _Slot(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    key = slot->GetObject(keyHandle);
    if (!key)
        return CKR_OBJECT_HANDLE_INVALID;
    // The handle is looked up before the token is tested, so a bad handle is reported as
    // CKR_OBJECT_HANDLE_INVALID even when the token is absent too.
    return HasToken(*slot) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

void CSession::_EndSign() {
    // Zero stands for no key: the signing calls treat it like a missing OP_SIGN flag. The handle,
    // print, mechanism, hash and flag describe one operation and must be cleared together.
    m_signKey = 0;
    m_signKeyPrint = {};
    m_signMech.Clear();
    m_signDigest.reset();
    m_opFlags &= ~OP_SIGN;
    // The context login kept for OP_SIGN ends with the operation, so the next signature does not
    // inherit it.
    _ClearContextLogin(OP_SIGN);
}

CK_RV CSession::SignInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    CSlot* slot = nullptr;
    CP11ObjBase* object = nullptr;
    RETURN_IF_FAILED(_FindInitKey(slotId, mechanism, keyHandle, slot, object));
    // This test has to precede _EndSign, otherwise a refused call would still destroy the active
    // signature.
    if (!_Admits(OP_SIGN))
        return CKR_OPERATION_ACTIVE;
    // Whatever signature was active ends here, so that a refused start leaves no half-made one behind.
    _EndSign();
    TRACE("SignInit->Mechanishm: %s", P11_CKMTypeToStr(mechanism->mechanism));
    if (!IsSignatureMechanism(mechanism->mechanism))
        return CKR_MECHANISM_INVALID;
    // The cast only tests the type. The object pointer is not stored; later calls look the key up
    // again by handle.
    if (!dynamic_cast<CP11Obj_RSAPrvKey*>(object))
        return CKR_KEY_TYPE_INCONSISTENT;
    // For a hash-and-sign mechanism the running hash exists from the start, so SignFinal without
    // any SignUpdate signs the hash of an empty message.
    if (const HashSign* hash = FindHashSign(mechanism->mechanism))
        RETURN_IF_FAILED(FreshDigest(hash->digest, m_signDigest));
    m_signKey = keyHandle;
    // The print is taken now and compared at each later step, because a handle alone does not
    // prove that it still names the same key.
    m_signKeyPrint = _KeyPrint(*object);
    m_signMech.Set(*mechanism);
    m_opFlags |= OP_SIGN;
    return CKR_OK;
}

// The common entry of Sign, SignRecover and SignFinal. On CKR_OK both `slot` and `key` are set;
// the key pointer comes from a fresh lookup and is meant for the current call only.
CK_RV CSession::_SignStart(uint32_t slotId, CSlot*& slot, CP11Obj_RSAPrvKey*& key) {
    slot = _Slot(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    // Token trouble is reported before a missing operation, so without a token Sign answers
    // CKR_DEVICE_ERROR even if SignInit was never called.
    if (!HasToken(*slot))
        return CKR_DEVICE_ERROR;
    if (!m_signKey || (m_opFlags & OP_SIGN) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    key = dynamic_cast<CP11Obj_RSAPrvKey*>(slot->GetObject(m_signKey));
    if (!key || _KeyPrint(*key) != m_signKeyPrint) {
        // The key went (destroyed, or gone with its token) since the operation began, or another took its handle.
        _EndSign();
        return CKR_KEY_HANDLE_INVALID;
    }
    // The login is tested last, once the key is known. A failure is returned without _EndSign
    // here, unlike the lost key above.
    return _CheckLogin(*slot, OP_SIGN, m_signKey, key->IsPrivate());
}

CK_RV CSession::_SignDigestInfo(CP11Obj_RSAPrvKey& key, CDigestObj& digest, uint8_t* signature,
                                CK_ULONG* signatureLength) {
    Bytes digestInfo;
    // The table row is dereferenced without a test: both callers, _SignOnePart and SignFinal, have
    // already found a row for this mechanism.
    RETURN_IF_FAILED(FinishDigestInfo(*FindHashSign(m_signMech.type), digest, digestInfo));
    // The length works both ways: it passes in the capacity of the buffer and takes back the bytes
    // written. The caller's value changes only when signing succeeds.
    uint32_t length = static_cast<uint32_t>(*signatureLength);
    if (!key.Sign_Pad_PKCS(digestInfo.data(), static_cast<uint32_t>(digestInfo.size()), signature, &length))
        return CKR_GENERAL_ERROR;
    *signatureLength = length;
    return CKR_OK;
}

CK_RV CSession::_SignOnePart(CP11Obj_RSAPrvKey& key, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                             CK_ULONG* signatureLength, bool& keepActive) {
    // Tells the caller whether the operation survives this call. It stays true for bad arguments
    // and for an answer about the output buffer, and turns false as soon as real signing is
    // attempted.
    keepActive = true;
    if (!signatureLength || BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    const uint32_t size = key.GetModulusLen();
    const CK_MECHANISM_TYPE type = m_signMech.type;
    if (type == CKM_RSA_X_509 && size == 0)
        return CKR_KEY_SIZE_RANGE;
    const SizedOutput out(signature, *signatureLength);
    // An RSA signature is as long as the modulus whatever the data, so a 2048-bit key needs 256
    // bytes here.
    if (const auto answer = out.AnswerUnlessRoom(size))
        return *answer;
    keepActive = false;
    uint32_t written = static_cast<uint32_t>(*signatureLength);
    if (type == CKM_RSA_PKCS) {
        // The first test protects the subtraction, which is unsigned: a size of 10 minus 11 would
        // wrap to a huge limit. With a 256-byte modulus the data may have up to 245 bytes.
        if (size < kPkcs1Overhead || length > size - kPkcs1Overhead)
            return CKR_DATA_LEN_RANGE;
        TRACE("rsa->Sign_Pad_PKCS : ulDataLen = %d", static_cast<uint32_t>(length));
        if (!key.Sign_Pad_PKCS(data, static_cast<uint32_t>(length), signature, &written))
            return CKR_GENERAL_ERROR;
    } else if (type == CKM_RSA_X_509) {
        // No padding is added for this mechanism, so data may fill the whole modulus: 256 bytes
        // pass for a 2048-bit key and 257 do not.
        if (length > size)
            return CKR_DATA_LEN_RANGE;
        if (!key.Sign_Pad_None(data, static_cast<uint32_t>(length), signature, &written))
            return CKR_SIGNATURE_INVALID;
    } else {
        const HashSign* hash = FindHashSign(type);
        if (!hash)
            return CKR_MECHANISM_INVALID;
        // One-part data gets a hash of its own: what a SignUpdate may have fed stays out of it.
        std::unique_ptr<CDigestObj> digest;
        RETURN_IF_FAILED(FreshDigest(hash->digest, digest));
        RETURN_IF_FAILED(digest->Update(data, static_cast<uint32_t>(length)));
        // Returns directly because _SignDigestInfo sets the caller's length itself; `written`
        // belongs to the two raw branches.
        return _SignDigestInfo(key, *digest, signature, signatureLength);
    }
    *signatureLength = written;
    return CKR_OK;
}

CK_RV CSession::Sign(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                     CK_ULONG* signatureLength) {
    TRACE_SCOPE("CP11Session_Sign");
    CSlot* slot = nullptr;
    CP11Obj_RSAPrvKey* key = nullptr;
    // A failure here returns before the _EndSign below; _SignStart has already ended the operation
    // in the case where the key was lost.
    RETURN_IF_FAILED(_SignStart(slotId, slot, key));
    bool keepActive = false;
    const CK_RV rv = _SignOnePart(*key, data, length, signature, signatureLength, keepActive);
    // The result is saved first because _EndSign clears the state that the signing step used. A
    // size query keeps the operation, so the usual pair of calls, one for the length and one for
    // the signature, needs one SignInit.
    if (!keepActive)
        _EndSign();
    return rv;
}

CK_RV CSession::SignUpdate(const uint8_t* data, CK_ULONG length) {
    if (!m_signKey || (m_opFlags & OP_SIGN) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(slot->GetObject(m_signKey));
    // The key is checked on each part, not just at the end, so a replaced key stops the operation
    // before more data is hashed for it.
    if (!key || _KeyPrint(*key) != m_signKeyPrint) {
        _EndSign();
        return CKR_KEY_HANDLE_INVALID;
    }
    RETURN_IF_FAILED(_CheckLogin(*slot, OP_SIGN, m_signKey, key->IsPrivate()));
    // Multi-part signing exists for the hash-and-sign mechanisms only: the data lives only as the running hash.
    const HashSign* hash = FindHashSign(m_signMech.type);
    // An operation started with CKM_RSA_PKCS or CKM_RSA_X_509 is refused here but stays active, so
    // the data can still be signed in one call to Sign.
    if (!hash)
        return CKR_MECHANISM_INVALID;
    if (BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    if (!m_signDigest)
        RETURN_IF_FAILED(FreshDigest(hash->digest, m_signDigest));
    return m_signDigest->Update(data, static_cast<uint32_t>(length));
}

CK_RV CSession::SignFinal(uint8_t* signature, CK_ULONG* signatureLength) {
    // Tested before _SignStart so that a missing operation is reported as such, ahead of the token
    // errors that _SignStart would give first.
    if (!m_signKey || (m_opFlags & OP_SIGN) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot* slot = nullptr;
    CP11Obj_RSAPrvKey* key = nullptr;
    RETURN_IF_FAILED(_SignStart(m_slotId, slot, key));
    const HashSign* hash = FindHashSign(m_signMech.type);
    if (!hash)
        return CKR_MECHANISM_INVALID;
    if (!signatureLength)
        return CKR_ARGUMENTS_BAD;
    const SizedOutput out(signature, *signatureLength);
    // Must come before the hash is finished: a size query that spent the hash would leave nothing
    // to sign in the second call.
    if (const auto answer = out.AnswerUnlessRoom(key->GetModulusLen()))
        return *answer;
    if (!m_signDigest)
        RETURN_IF_FAILED(FreshDigest(hash->digest, m_signDigest));
    // The running hash is finished now, so the operation ends whatever the token answers: a second final would
    // sign a spent hash.
    const CK_RV rv = _SignDigestInfo(*key, *m_signDigest, signature, signatureLength);
    _EndSign();
    return rv;
}

CK_RV CSession::SignRecoverInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    CSlot* slot = nullptr;
    CP11ObjBase* object = nullptr;
    RETURN_IF_FAILED(_FindInitKey(slotId, mechanism, keyHandle, slot, object));
    // Both this test and _Admits come before _EndSign, so a rejected parameter leaves an active
    // signature alone.
    if (HasParameter(*mechanism))
        return CKR_MECHANISM_PARAM_INVALID;
    if (!_Admits(OP_SIGN))
        return CKR_OPERATION_ACTIVE;
    _EndSign();
    TRACE("SignRecoverInit->Mechanishm: %s", P11_CKMTypeToStr(mechanism->mechanism));
    if (!IsRecoverMechanism(mechanism->mechanism))
        return CKR_MECHANISM_INVALID;
    auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(object);
    if (!key)
        return CKR_KEY_TYPE_INCONSISTENT;
    // Support for RSA key pair generation decides where the key signs. The components are loaded
    // with &&, so the first one that fails stops the rest and the start is refused.
    if (!slot->GetToken()->IsMechanismSupported(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
        // A token without RSA keys of its own: the key signs in software with every component.
        const bool loaded =
            key->LoadModulus(key->GetAttr(CKA_MODULUS)) && key->LoadPublicExponent(key->GetAttr(CKA_PUBLIC_EXPONENT)) &&
            key->LoadPrivateExponent(key->GetAttr(CKA_PRIVATE_EXPONENT)) &&
            key->LoadPrime1(key->GetAttr(CKA_PRIME_1)) && key->LoadPrime2(key->GetAttr(CKA_PRIME_2)) &&
            key->LoadExponent1(key->GetAttr(CKA_EXPONENT_1)) && key->LoadExponent2(key->GetAttr(CKA_EXPONENT_2)) &&
            key->LoadCoefficient(key->GetAttr(CKA_COEFFICIENT));
        if (!loaded)
            return CKR_GENERAL_ERROR;
    } else if (!key->IsToken()) {
        // With RSA on the token, the key has to be a token object; a session key is refused here.
        return CKR_TEMPLATE_INCONSISTENT;
    }
    m_signKey = keyHandle;
    m_signKeyPrint = _KeyPrint(*key);
    // Setting the type is enough, since HasParameter has excluded a parameter and _EndSign has
    // cleared the previous mechanism.
    m_signMech.type = mechanism->mechanism;
    m_opFlags |= OP_SIGN;
    return CKR_OK;
}

CK_RV CSession::SignRecover(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                            CK_ULONG* signatureLength) {
    TRACE_SCOPE("CP11Session_Sign");
    CSlot* slot = nullptr;
    CP11Obj_RSAPrvKey* key = nullptr;
    RETURN_IF_FAILED(_SignStart(slotId, slot, key));
    // SignInit and SignRecoverInit share the same state, so a hash-and-sign operation begun by
    // SignInit can arrive here. It is ended, not kept.
    if (!IsRecoverMechanism(m_signMech.type)) {
        _EndSign();
        return CKR_MECHANISM_INVALID;
    }
    bool keepActive = false;
    const CK_RV rv = _SignOnePart(*key, data, length, signature, signatureLength, keepActive);
    if (!keepActive)
        _EndSign();
    return rv;
}

// ---- Verification ----

void CSession::_EndVerify() {
    // The counterpart of _EndSign, with a state of its own, so ending a verification does not
    // touch a signature in progress. There is no context login to clear.
    m_verifyKey = 0;
    m_verifyKeyPrint = {};
    m_verifyMech.Clear();
    m_verifyDigest.reset();
    m_opFlags &= ~OP_VERIFY;
}

CP11Obj_RSAPubKey* CSession::_VerifyKey() {
    // Looks the key up in the session's own slot on each call. A missing slot, a vanished object,
    // another object type and a different print all come back as null, which callers report as
    // CKR_KEY_HANDLE_INVALID.
    CSlot* slot = _Slot(m_slotId);
    auto* key = slot ? dynamic_cast<CP11Obj_RSAPubKey*>(slot->GetObject(m_verifyKey)) : nullptr;
    // Another key under the handle is no key of this verification.
    return key && _KeyPrint(*key) == m_verifyKeyPrint ? key : nullptr;
}

CK_RV CSession::VerifyInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    CSlot* slot = nullptr;
    CP11ObjBase* object = nullptr;
    RETURN_IF_FAILED(_FindInitKey(slotId, mechanism, keyHandle, slot, object));
    if (!_Admits(OP_VERIFY))
        return CKR_OPERATION_ACTIVE;
    _EndVerify();
    TRACE("VerifyInit->Mechanishm: %s", P11_CKMTypeToStr(mechanism->mechanism));
    if (!IsSignatureMechanism(mechanism->mechanism))
        return CKR_MECHANISM_INVALID;
    if (!dynamic_cast<CP11Obj_RSAPubKey*>(object))
        return CKR_KEY_TYPE_INCONSISTENT;
    // Only the presence of the two public components is tested; unlike VerifyRecoverInit, nothing
    // is loaded here.
    if (!object->GetAttr(CKA_MODULUS) || !object->GetAttr(CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    if (const HashSign* hash = FindHashSign(mechanism->mechanism))
        RETURN_IF_FAILED(FreshDigest(hash->digest, m_verifyDigest));
    m_verifyKey = keyHandle;
    m_verifyKeyPrint = _KeyPrint(*object);
    m_verifyMech.Set(*mechanism);
    m_opFlags |= OP_VERIFY;
    return CKR_OK;
}

CK_RV CSession::Verify(uint32_t, const uint8_t* data, CK_ULONG length, const uint8_t* signature,
                       CK_ULONG signatureLength) {
    // Returns ahead of the lambda, as there is no operation to end yet.
    if (!m_verifyKey || (m_opFlags & OP_VERIFY) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    // A verification ends whatever its outcome.
    const auto verify = [&]() -> CK_RV {
        CP11Obj_RSAPubKey* key = _VerifyKey();
        if (!key)
            return CKR_KEY_HANDLE_INVALID;
        if (!IsSignatureMechanism(m_verifyMech.type))
            return CKR_MECHANISM_INVALID;
        if (BadInput(data, length) || !signature)
            return CKR_ARGUMENTS_BAD;
        // The length must match exactly: for a 256-byte modulus, 255 and 257 are both refused
        // before any RSA work.
        if (signatureLength != key->GetModulusLen())
            return CKR_SIGNATURE_LEN_RANGE;
        const auto sigLength = static_cast<uint32_t>(signatureLength);
        if (m_verifyMech.type == CKM_RSA_PKCS)
            return key->Verify_Pad_PKCS(signature, sigLength, data, static_cast<uint32_t>(length));
        if (m_verifyMech.type == CKM_RSA_X_509)
            return key->Verify_Pad_None(signature, sigLength, data, static_cast<uint32_t>(length));
        // The row must exist: IsSignatureMechanism passed and both raw mechanisms have returned
        // above, which leaves the mechanisms of the table.
        const HashSign& hash = *FindHashSign(m_verifyMech.type);
        std::unique_ptr<CDigestObj> digest;
        RETURN_IF_FAILED(FreshDigest(hash.digest, digest));
        RETURN_IF_FAILED(digest->Update(data, static_cast<uint32_t>(length)));
        Bytes digestInfo;
        // Builds the same DigestInfo as the signing side, so the check compares prefix and digest
        // together and a signature made with another hash does not match.
        RETURN_IF_FAILED(FinishDigestInfo(hash, *digest, digestInfo));
        return key->Verify_Pad_PKCS(signature, sigLength, digestInfo.data(), static_cast<uint32_t>(digestInfo.size()));
    };
    // The returns inside the lambda, including those of RETURN_IF_FAILED, leave only the lambda,
    // so _EndVerify runs on every path through it.
    const CK_RV rv = verify();
    _EndVerify();
    return rv;
}

// Hashes on the host without looking at the key; VerifyFinal checks the key before the hash is
// used.
CK_RV CSession::VerifyUpdate(const uint8_t* data, CK_ULONG length) {
    if (!m_verifyKey || (m_opFlags & OP_VERIFY) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    const HashSign* hash = FindHashSign(m_verifyMech.type);
    if (!hash)
        return CKR_MECHANISM_INVALID;
    if (BadInput(data, length))
        return CKR_ARGUMENTS_BAD;
    if (!m_verifyDigest)
        RETURN_IF_FAILED(FreshDigest(hash->digest, m_verifyDigest));
    return m_verifyDigest->Update(data, static_cast<uint32_t>(length));
}

CK_RV CSession::VerifyFinal(const uint8_t* signature, CK_ULONG signatureLength) {
    if (!m_verifyKey || (m_opFlags & OP_VERIFY) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    const HashSign* hash = FindHashSign(m_verifyMech.type);
    // Outside the lambda on purpose of order: a raw mechanism is refused here without ending the
    // verification, so Verify can still be called.
    if (!hash)
        return CKR_MECHANISM_INVALID;
    const auto verify = [&]() -> CK_RV {
        CP11Obj_RSAPubKey* key = _VerifyKey();
        if (!key)
            return CKR_KEY_HANDLE_INVALID;
        if (!signature)
            return CKR_ARGUMENTS_BAD;
        if (signatureLength != key->GetModulusLen())
            return CKR_SIGNATURE_LEN_RANGE;
        if (!m_verifyDigest)
            RETURN_IF_FAILED(FreshDigest(hash->digest, m_verifyDigest));
        Bytes digestInfo;
        RETURN_IF_FAILED(FinishDigestInfo(*hash, *m_verifyDigest, digestInfo));
        return key->Verify_Pad_PKCS(signature, static_cast<uint32_t>(signatureLength), digestInfo.data(),
                                    static_cast<uint32_t>(digestInfo.size()));
    };
    const CK_RV rv = verify();
    // Unlike SignFinal there is no size query to survive, so a null signature or a wrong length
    // also ends the operation and a new VerifyInit is needed.
    _EndVerify();
    return rv;
}

CK_RV CSession::VerifyRecoverInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle) {
    CSlot* slot = nullptr;
    CP11ObjBase* object = nullptr;
    RETURN_IF_FAILED(_FindInitKey(slotId, mechanism, keyHandle, slot, object));
    if (!_Admits(OP_VERIFY))
        return CKR_OPERATION_ACTIVE;
    // Tested after _Admits here, while SignRecoverInit tests the parameter first, so the two
    // answer differently when both conditions fail.
    if (HasParameter(*mechanism))
        return CKR_MECHANISM_PARAM_INVALID;
    _EndVerify();
    TRACE("VerifyRecoverInit->Mechanishm: %s", P11_CKMTypeToStr(mechanism->mechanism));
    if (!IsRecoverMechanism(mechanism->mechanism))
        return CKR_MECHANISM_INVALID;
    auto* key = dynamic_cast<CP11Obj_RSAPubKey*>(object);
    if (!key)
        return CKR_KEY_TYPE_INCONSISTENT;
    // Both public components are loaded into the key object before the operation is recorded, so a
    // failure leaves no verification active.
    if (!key->LoadModulus(key->GetAttr(CKA_MODULUS)) || !key->LoadPublicExponent(key->GetAttr(CKA_PUBLIC_EXPONENT)))
        return CKR_GENERAL_ERROR;
    m_verifyKey = keyHandle;
    m_verifyKeyPrint = _KeyPrint(*key);
    m_verifyMech.type = mechanism->mechanism;
    m_opFlags |= OP_VERIFY;
    return CKR_OK;
}

CK_RV CSession::VerifyRecover(uint32_t, const uint8_t* signature, CK_ULONG signatureLength, uint8_t* data,
                              CK_ULONG* dataLength) {
    if (!m_verifyKey || (m_opFlags & OP_VERIFY) == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Bad arguments return before the lambda and leave the operation active, whereas a wrong
    // signature length inside it ends the operation.
    if (!signature || !dataLength)
        return CKR_ARGUMENTS_BAD;
    bool keepActive = false;
    const auto recover = [&]() -> CK_RV {
        CP11Obj_RSAPubKey* key = _VerifyKey();
        if (!key)
            return CKR_KEY_HANDLE_INVALID;
        if (signatureLength != key->GetModulusLen())
            return CKR_SIGNATURE_LEN_RANGE;
        // Carries the capacity of `data` in and the recovered length out.
        uint32_t length = static_cast<uint32_t>(*dataLength);
        const auto sigLength = static_cast<uint32_t>(signatureLength);
        CK_RV rv = CKR_MECHANISM_INVALID;
        if (m_verifyMech.type == CKM_RSA_PKCS)
            rv = key->VerifyRecover_Pad_PKCS(signature, sigLength, data, &length);
        else if (m_verifyMech.type == CKM_RSA_X_509)
            rv = key->VerifyRecover_Pad_None(signature, sigLength, data, &length);
        else
            return rv;
        // Two outcomes mean that the caller will come back: a buffer that was too small, and a
        // successful call with null `data`, which only asked for the length. Any other result ends
        // the operation.
        keepActive = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !data);
        // The length is passed on for a short buffer too, so the caller learns how much to
        // allocate; after other errors it stays unchanged.
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            *dataLength = length;
        return rv;
    };
    const CK_RV rv = recover();
    if (!keepActive)
        _EndVerify();
    return rv;
}

} // namespace useal
