// The state of one session, shared by the three interfaces: a PKCS#11 session is a CP11Session, a provider handle a
// CCspContext, and the SKF layer works in the CSession of its application handle.
//
// session.cpp holds the identity, the admission of new operations and the session information; session_cipher.cpp
// the encryption and decryption; session_sign.cpp the digests, signatures and verification; session_find.cpp the
// object search; session_attributes.cpp the attribute reads and writes. Every operation expects its caller to hold
// the lock of the session's slot.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "objects/obj_digest.h"
#include "objects/obj_secret_key.h"
#include "objects/object_base.h"
#include "p11/data_slicer.h"
#include "slots/slot_environment.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace useal {

class CP11ObjBase;
class CSlot;
class CTokenBase;
class CP11Obj_RSAPrvKey;
class CP11Obj_RSAPubKey;

// The operations that a session runs, one bit each in m_opFlags.
inline constexpr uint32_t OP_FIND = 1;
inline constexpr uint32_t OP_DIGEST = 2;
inline constexpr uint32_t OP_ENCRYPT = 4;
inline constexpr uint32_t OP_DECRYPT = 8;
inline constexpr uint32_t OP_SIGN = 16;
inline constexpr uint32_t OP_VERIFY = 32;

// The mechanism of an active operation, with its own copy of the caller's parameter.
struct SessionMechanism {
    CK_MECHANISM_TYPE type = 0;
    Bytes parameter;

    void Set(const CK_MECHANISM& mechanism);
    void Clear() { *this = {}; }
};

class CSession : public ISlotSession {
public:
    explicit CSession(uint32_t slotId);
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // The handle under which the session is known: derived from the object's address and a tag drawn at
    // construction, computed anew at each call.
    uint32_t GetHandle() const override;
    bool IsReadWrite() const override { return m_rw != 0; }
    // Draws a new tag, and with it a new handle; for a handle that collides with one in use.
    void RedrawHandleTag();

    // The token driver of the session's slot; null when the slot or its token is absent.
    CTokenBase* GetToken() const;
    CK_RV GetSessionInfo(CK_SESSION_INFO* info) const;

    // ---- Encryption and decryption (session_cipher.cpp) ----

    // The slot id of the inits is not used: the session's own slot is. That of the one-part calls names the slot
    // whose login state counts. Outputs follow the rule of the digests below.
    CK_RV EncryptInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    CK_RV Encrypt(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength);
    CK_RV EncryptUpdate(const uint8_t* part, CK_ULONG length, uint8_t* out, CK_ULONG* outLength);
    CK_RV EncryptFinal(uint8_t* out, CK_ULONG* outLength);
    CK_RV DecryptInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    CK_RV Decrypt(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength);
    CK_RV DecryptUpdate(const uint8_t* part, CK_ULONG length, uint8_t* out, CK_ULONG* outLength);
    CK_RV DecryptFinal(uint8_t* out, CK_ULONG* outLength);

private:
    // The key and the mechanism's row of one cipher call, looked up afresh (session_cipher.cpp).
    struct CipherCall;
    // Starts OP_ENCRYPT or OP_DECRYPT; a refused start changes nothing.
    CK_RV _CipherInit(uint32_t operation, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    // What every later call checks first: the operation, the slots, the key (its going ends the operation), the
    // login rule in the slot of `loginSlotId`, and the block size.
    CK_RV _CipherStart(uint32_t operation, uint32_t loginSlotId, CipherCall& call);
    // Runs `length` bytes, whole blocks, through the call's key; a chaining mode's IV in `chain` moves on to the
    // last ciphertext block when the run succeeds.
    CK_RV _DoCipher(const CipherCall& call, const uint8_t* in, uint8_t* out, uint32_t length, bool encrypt,
                    CMechanismHolder& chain);
    // A middle part: the blocks of what was held back and `part`, less `reserve` bytes that wait for the last call,
    // go through the key; the rest is held back. Nothing moves on unless the part succeeds.
    CK_RV _CipherPart(const CipherCall& call, bool encrypt, const uint8_t* part, CK_ULONG length, uint32_t reserve,
                      uint8_t* out, CK_ULONG* outLength);
    // The start of a last call: an answer for every mechanism but a padded one, whose last block the caller works
    // out. RSA takes no parts; a mechanism that does not pad ends with no bytes held back, else `leftOver`.
    std::optional<CK_RV> _CipherFinalStart(uint32_t operation, CK_RV leftOver, uint8_t* out, CK_ULONG* outLength,
                                           CipherCall& call);
    // Appends the block padding whose bytes equal its length, 1 to a whole block.
    static CK_RV _AddPadding(DataSlicer& data, uint32_t blockSize);
    // The length of `data` without that padding; false when its last byte is no pad length.
    static bool _RemovePadding(ByteView data, uint32_t blockSize, uint32_t& dataLength);
    void _EndCipher(uint32_t operation);

    // A key stream cannot be carried in a parameter as a chain's IV is: RC4's runs as long as its operation.
    std::unique_ptr<CCipherOperation> m_cipherStream;
    // The digest of what made m_cipherKey the key it was at the start: another key that a refresh loads under the
    // same handle ends the operation as a destroyed one does.
    SecureArray<32> m_cipherKeyPrint;
    // The same for the keys of the signature and of the verification.
    SecureArray<32> m_signKeyPrint;
    SecureArray<32> m_verifyKeyPrint;

public:
    // ---- Digests, signatures and verification (session_sign.cpp) ----

    // The SKF layer passes its slot id with the signer's SM2 public-key blob (132 bytes) and identity, so that SM3
    // starts with the signer's Z; PKCS#11 passes 0 and null for plain SM3.
    CK_RV DigestInit(const CK_MECHANISM* mechanism, uint32_t slotId, const uint8_t* publicKeyBlob,
                     const uint8_t* userId, uint32_t userIdLength);
    // Outputs follow one rule: a null buffer asks for the length, a short one is told it; both keep the operation
    // and consume no input.
    CK_RV Digest(const uint8_t* data, CK_ULONG length, uint8_t* digest, CK_ULONG* digestLength);
    CK_RV DigestUpdate(const uint8_t* data, CK_ULONG length);
    CK_RV DigestFinal(uint8_t* digest, CK_ULONG* digestLength);

    CK_RV SignInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    CK_RV Sign(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength);
    CK_RV SignUpdate(const uint8_t* data, CK_ULONG length);
    CK_RV SignFinal(uint8_t* signature, CK_ULONG* signatureLength);
    CK_RV SignRecoverInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    CK_RV SignRecover(uint32_t slotId, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                      CK_ULONG* signatureLength);

    CK_RV VerifyInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    CK_RV Verify(uint32_t slotId, const uint8_t* data, CK_ULONG length, const uint8_t* signature,
                 CK_ULONG signatureLength);
    CK_RV VerifyUpdate(const uint8_t* data, CK_ULONG length);
    CK_RV VerifyFinal(const uint8_t* signature, CK_ULONG signatureLength);
    CK_RV VerifyRecoverInit(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle);
    CK_RV VerifyRecover(uint32_t slotId, const uint8_t* signature, CK_ULONG signatureLength, uint8_t* data,
                        CK_ULONG* dataLength);

    // ---- Object search (session_find.cpp) ----

    CK_RV FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum, CK_ULONG* count);
    CK_RV FindObjectsFinal();

    // ---- Attributes of an object of the session's slot (session_attributes.cpp) ----

    CK_RV GetAttributeValue(uint32_t objectHandle, CK_ATTRIBUTE* attributes, CK_ULONG count);
    CK_RV SetAttributeValue(uint32_t objectHandle, const CK_ATTRIBUTE* attributes, CK_ULONG count);

    // ---- The context-specific login ----

    // The operation that a context-specific login may be for: OP_ENCRYPT, OP_DECRYPT or OP_SIGN when it is the only
    // one active, else 0.
    uint32_t ContextLoginOperation() const;
    // The handle of the key of an active encryption, decryption or signature; 0 when there is none.
    uint32_t OperationKeyHandle(uint32_t operation) const;
    // Marks the operation, with the key it has now, as authorised by a context-specific login. The mark lets that
    // operation alone use that key alone without a user login, and goes when the operation ends or restarts.
    void SetContextLogin(uint32_t operation);

    // ---- The state ----

    // Keys are kept by handle and looked up again at every call, under the slot lock: a key that is destroyed, or
    // replaced by a refresh of the slot's objects, is never used through a stale pointer. 0 when there is none.
    CMechanismHolder m_cipherMech; // encryption and decryption share it and the key: one cipher at a time
    uint32_t m_cipherKey = 0;
    DataSlicer m_slicer; // cipher input that an update has not processed yet
    SessionMechanism m_signMech;
    uint32_t m_signKey = 0;
    SessionMechanism m_verifyMech;
    uint32_t m_verifyKey = 0;
    // Each operation has its own running hash, fresh at its init: a digest beside a signature, or a signature after
    // an abandoned one, never mixes data.
    std::unique_ptr<CDigestObj> m_digest;
    std::unique_ptr<CDigestObj> m_signDigest;
    std::unique_ptr<CDigestObj> m_verifyDigest;
    uint32_t m_handleTag = 0; // 0 to 99
    // 1 after a context-specific login, for the operation and key recorded with it.
    uint8_t m_contextLogin = 0;
    uint32_t m_contextLoginOperation = 0;
    uint32_t m_contextLoginKey = 0;
    uint32_t m_slotId; // 0: no slot (a provider context not bound yet)
    uint8_t m_rw = 0;  // 1 for a read/write session
    // The search: its template, the handles of the slot's objects when it started, and the next one to look at.
    // Only handles are kept: each candidate is looked up again in the slot's current objects.
    CP11ObjBase m_findTemplate;
    std::vector<uint32_t> m_findMap;
    size_t m_findCursor = 0;
    uint32_t m_opFlags = 0;

protected:
    // What makes a key this key rather than another one under its handle: its class, its type and its numbers. A
    // token object that another process destroyed and made again can come back under the same handle with a
    // refresh; its label or its flags may change without making it another key.
    using KeyPrint = SecureArray<32>;
    static KeyPrint _KeyPrint(const CP11ObjBase& key);
    // Whether a new operation of that kind may start beside those that are active.
    bool _Admits(uint32_t operation) const;
    // The slot of a slot id in the calling thread's environment, or null.
    static CSlot* _Slot(uint32_t slotId);
    // The private-key rule of the operations that use the key: a private key needs a user login, or a
    // context-specific login given for this operation and this key.
    CK_RV _CheckLogin(CSlot& slot, uint32_t operation, uint32_t keyHandle, bool privateKey) const;
    void _ClearContextLogin(uint32_t operation);

private:
    // The slot and the key object of a signature's or verification's start, with the checks that every start makes.
    CK_RV _FindInitKey(uint32_t slotId, const CK_MECHANISM* mechanism, uint32_t keyHandle, CSlot*& slot,
                       CP11ObjBase*& key);
    // The signature's steps (session_sign.cpp).
    CK_RV _SignStart(uint32_t slotId, CSlot*& slot, CP11Obj_RSAPrvKey*& key);
    CK_RV _SignOnePart(CP11Obj_RSAPrvKey& key, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                       CK_ULONG* signatureLength, bool& keepActive);
    CK_RV _SignDigestInfo(CP11Obj_RSAPrvKey& key, CDigestObj& digest, uint8_t* signature, CK_ULONG* signatureLength);
    void _EndSign();
    CP11Obj_RSAPubKey* _VerifyKey();
    void _EndVerify();
};

// A PKCS#11 session: a CSession with the running MAC of the SKF MAC functions.
class CP11Session final : public CSession {
public:
    explicit CP11Session(uint32_t slotId) : CSession(slotId) {}

    // The SKF MAC runs as the session's encryption: the object handle of its key (0 when the encryption is no MAC),
    // whether a whole block has gone through since it started, and the last cipher block so far.
    uint32_t m_macKey = 0;
    bool m_macHasBlock = false;
    uint8_t m_macValue[16] = {};
};

} // namespace useal
