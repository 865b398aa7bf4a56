// The provider's state for one provider handle, bound to a slot and at most one key container on its token, and the
// manager that owns the contexts of an environment and maps handles to them.
//
// A context is a CSession, so that its ciphers and signatures run through the session layer. One source file per
// job: context.cpp (the context, its manager and its container), context_acquire.cpp (acquiring and releasing),
// context_login.cpp (the login gate, the PIN parameters and the user keys), context_certificates.cpp,
// context_params.cpp (provider parameters and algorithm tables), context_keys.cpp (key pairs, session keys and their
// parameters), context_blobs.cpp (key blobs), context_import.cpp (key pairs imported into the token),
// context_ciphers.cpp, context_hashes.cpp (hashing, signing, verification and key derivation). Every handler answers
// TRUE, or stores its error with SetCspLastError and answers FALSE; it runs under the slot lock that the dispatcher
// took, unless the export says otherwise.
#pragma once

#include "csp/hash.h"
#include "csp/provider.h"
#include "foundation/bytes.h"
#include "foundation/csp_error.h"
#include "foundation/threads.h"
#include "p11/provider_contexts.h"
#include "p11/session.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace useal {

class CP11Obj_Container;
class CP11ObjBase;
class CSlot;
class KSCSP11Env;

// The record of a session key of the context: the IV of its next cipher start and the salt at the end of an RC2 or
// RC4 key's value.
struct CspKeyRecord {
    uint8_t iv[16] = {};
    uint32_t ivLength = 0;
    uint8_t salt[11] = {};
    uint32_t saltLength = 0;
};

class CCspContext final : public CSession {
public:
    explicit CCspContext(uint32_t providerHandle);
    ~CCspContext() override;

    // ---- The context (context.cpp) ----

    // The container of the context's name in its slot, or null. An empty name or a missing slot leaves the
    // container object as it was.
    CP11Obj_Container* _LoadContainerObj();
    // The hash of a hash handle that this context made, kept alive for the caller; null for any other handle.
    std::shared_ptr<CCspHash> _FindHash(HCRYPTHASH handle);
    // The slot of the context's slot id in the calling thread's environment, or null.
    CSlot* _GetSlot() const;
    // The object at a container position of the context's container, or null.
    CP11ObjBase* _GetContainerObject(uint32_t position) const;
    // The container's name as narrow text in the ANSI code page; empty without a container object.
    std::string _ContainerNameA() const;

    // ---- Acquiring and releasing (context_acquire.cpp) ----

    BOOL OnAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable);
    BOOL _SelectSlot(DWORD dwFlags, const std::wstring& containerName, const std::wstring& readerName, CSlot** slot);
    BOOL OnReleaseContext(DWORD dwFlags);

    // ---- Login gate, PIN parameters and user keys (context_login.cpp) ----

    BOOL _LoginWithUIMgr();
    BOOL _LoginAsUserUI();
    // CPSetProvParam's work after the dispatcher's steps.
    BOOL OnSetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
    BOOL OnGetUserKey(DWORD dwKeySpec, HCRYPTKEY* phUserKey);

    // ---- Certificates (context_certificates.cpp) ----

    BOOL _WriteCert2Token(DWORD keySpec, const BYTE* certificate);
    BOOL _GetKeyPairParam(DWORD keySpec, DWORD dwParam, BYTE* pbData, DWORD* pcbData);

    // ---- Provider parameters (context_params.cpp) ----

    BOOL OnGetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD dwFlags);

    // ---- Keys (context_keys.cpp) ----

    BOOL OnGenKey(ALG_ID algid, DWORD dwFlags, HCRYPTKEY* phKey);
    BOOL OnDestroyKey(HCRYPTKEY hKey);
    BOOL OnGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD dwFlags);
    BOOL OnSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
    BOOL _GenerateKey(bool exportable, ALG_ID algid, uint32_t bits, HCRYPTKEY* phKey);
    BOOL _GenRSAKeyPair(ALG_ID algid, DWORD dwFlags);
    BOOL _GenSM2KeyPair(ALG_ID algid, DWORD dwFlags);
    // CKA_KEY_TYPE of the slot's object; 0x80000000 when the slot, the object or the attribute is missing.
    uint32_t _GetKeyType(uint32_t objectHandle) const;
    BOOL _GetRSAKeyObj(DWORD keySpec, DWORD* length);
    BOOL _GetCertValue(DWORD keySpec, BYTE* pbData, DWORD* pcbData);
    void _SetKeyPairLabel(DWORD keySpec, const uint8_t* label, uint32_t length);
    BOOL _GetKeyModulus(DWORD keySpec, uint32_t objectHandle, BYTE* pbData, DWORD* pcbData);
    // The record of a session key of this context, or null.
    CspKeyRecord* _FindKeyRecord(uint32_t handle);

    // ---- Key blobs (context_blobs.cpp) ----

    BOOL OnExportKey(HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                     DWORD* pcbDataLen);
    BOOL OnImportKey(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
    BOOL _GetSKBlob(uint32_t keyHandle, uint32_t publicKeyHandle, BYTE* pbData, DWORD* pcbDataLen);
    BOOL _ExportRSAPublicKeyBlob(DWORD keySpec, BYTE* pbData, DWORD* pcbDataLen);
    BOOL _ExportSM2PublicKeyBlob(DWORD keySpec, BYTE* pbData, DWORD* pcbDataLen);
    BOOL _ImportKeySimpleBlob(ALG_ID algid, const BYTE* key, DWORD length, HCRYPTKEY* phKey);

    // ---- Key pairs imported into the token (context_import.cpp) ----

    BOOL _ImportRSAPrivateKeyBlob(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY* phKey);
    BOOL SM2_ImportKeypair(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey);
    struct PairReplacement;
    // Makes a new pair of the kind at its positions, or keeps the old one where the token has no room for two.
    BOOL _BeginPairReplacement(CSlot& slot, bool rsa, bool exchange, PairReplacement& replacement);
    // Installed: the old pair goes; else the new one goes and the container names the old one again.
    void _EndPairReplacement(CSlot& slot, const PairReplacement& replacement, bool installed);
    // K wrapped under an RSA public key of the container: the pair handle, or 0 with the error stored.
    uint32_t _EncryptSessionKeyByKey(ByteView key, Bytes& wrapped);
    BOOL _ImportRSAPrivateKeyBlobEncode(CSlot& slot, uint32_t wrappingPair, ByteView wrappedKey, ByteView enciphered,
                                        const PairPositions& target, uint32_t exponent);

    // ---- Encryption and decryption (context_ciphers.cpp) ----

    BOOL OnEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen,
                   DWORD cbBufLen);
    BOOL OnDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen);
    // The session-key steps: `start` begins the session's operation with the key's IV, else it goes on.
    BOOL _EncryptBlock(bool start, uint32_t keyType, uint32_t keyHandle, bool final, BYTE* pbData, DWORD* pcbDataLen,
                       DWORD cbBufLen);
    BOOL _DecryptBlock(bool start, uint32_t keyType, uint32_t keyHandle, bool final, BYTE* pbData, DWORD* pcbDataLen);
    BOOL _EncryptRealRC4(bool start, uint32_t keyHandle, BYTE* pbData, DWORD* pcbDataLen);
    BOOL _SessionDecrypt(bool start, uint32_t keyHandle, BYTE* pbData, DWORD* pcbDataLen);
    // One block with a pair (its pseudo handle) or an imported public key (its object handle): RSA or SM2.
    BOOL _EncryptDecryptRSA(uint32_t keyHandle, bool encrypt, BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen);
    // The cipher block of a key type; 1 for a stream or an unknown type.
    uint32_t _GetBlockLen(uint32_t keyType) const;

    // ---- Hashing, signing, verification and key derivation (context_hashes.cpp) ----

    BOOL OnCreateHash(ALG_ID algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
    BOOL OnHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
    BOOL OnSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
    BOOL OnGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
    BOOL OnDestroyHash(HCRYPTHASH hHash);
    BOOL OnSignHash(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pcbSigLen);
    BOOL OnVerifySignature(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);
    BOOL OnDeriveKey(ALG_ID algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
    // The material of a key longer than the hash: the hashes of the value XORed into a block of 0x36 and into one of
    // 0x5C, one after the other.
    BOOL _DeriveKeyValue(ALG_ID hashAlgid, ByteView hashValue, SecureBytes& material);
    // A session object of the slot: a secret key of the type and value that encrypts and decrypts.
    BOOL _CreateSecretKeyObj(uint32_t keyType, ByteView value, uint32_t* handle);

    // ---- The state ----

    uint32_t m_providerHandle;
    std::wstring m_containerName;
    // PP_ENUMCONTAINERS: the snapshot of the names and the next one to give.
    std::map<std::wstring, CP11Obj_Container*> m_enumContainers;
    std::map<std::wstring, CP11Obj_Container*>::iterator m_enumContainersCursor = m_enumContainers.end();
    uint32_t m_enumAlgsIndex = 0;
    uint32_t m_enumAlgsExIndex = 0;
    uint32_t m_keyEncrypt = 0x80000000; // key type of the encryption in progress
    uint32_t m_keyDecrypt = 0x80000000;
    uint32_t m_encryptKeyHandle = 0;
    uint32_t m_decryptKeyHandle = 0;
    uint32_t m_cipherMode = CRYPT_MODE_CBC;
    CP11Obj_Container* m_containerObject = nullptr;
    // Hash handles are the addresses of these objects. The list has its own lock: the hash exports run without the
    // slot lock.
    ThreadMutex m_hashLock;
    std::vector<std::shared_ptr<CCspHash>> m_hashes;
    std::map<uint32_t, CspKeyRecord> m_sessionKeys;
    uint8_t m_acquireFlags[3] = {}; // verify context, silent, needs a token
    uint32_t m_rc2EffectiveKeyLength = 0;
    uint8_t m_bAlreadyShowUI = 0;

    bool IsVerifyContext() const { return m_acquireFlags[0] != 0; }
    bool IsSilent() const { return m_acquireFlags[1] != 0; }
    bool NeedsToken() const { return m_acquireFlags[2] != 0; }
};

class CCspContextManager final : public IProviderContexts {
public:
    CCspContextManager() = default;
    ~CCspContextManager() override;

    uint32_t Initialize() override;
    // A new context under a new handle; null when the process-wide counter gives 0.
    std::shared_ptr<CCspContext> CreateContext();
    // The context stays alive for the caller even when another thread releases its handle meanwhile.
    std::shared_ptr<CCspContext> Find(uint32_t handle);
    // 0, or NTE_BAD_UID.
    uint32_t ReleaseContext(uint32_t handle);
    uint32_t RefreshContainers(uint32_t slotId) override;

private:
    ThreadMutex m_lock; // the innermost lock: held only for the map operation itself
    std::map<uint32_t, std::shared_ptr<CCspContext>> m_contexts;
};

// The context manager of an environment.
CCspContextManager& GetCspContextManager(KSCSP11Env& env);

// Stores `error` in the thread's provider error slot and answers FALSE: `return CspFail(NTE_BAD_KEY);`.
inline BOOL CspFail(uint32_t error) {
    SetCspLastError(error);
    return FALSE;
}

// The provider's rule for an answer of known bytes: a null buffer asks for the size (TRUE); a buffer shorter than the
// answer gets the size and ERROR_MORE_DATA; otherwise the answer is copied and its size set.
BOOL CspPutAnswer(ByteView answer, BYTE* pbData, DWORD* pcbData);

} // namespace useal
