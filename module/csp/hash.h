// The object behind a provider hash handle: a digest that runs in host software, the value it finished with, HMAC
// over a session key's value, and the SM2 signer's identity and public key that make an SM3 hash start with Z.
// Every operation answers TRUE, or stores its error in the thread's provider error slot and answers FALSE.
#pragma once

#include "foundation/bytes.h"
#include "foundation/threads.h"
#include "objects/obj_digest.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstdint>
#include <memory>

namespace useal {

class CCspHash final {
public:
    // States of the object.
    static constexpr uint32_t kClosed = 0;
    static constexpr uint32_t kCreated = 1;
    static constexpr uint32_t kHashed = 2;
    static constexpr uint32_t kFinished = 3;

    CCspHash();
    ~CCspHash();
    CCspHash(const CCspHash&) = delete;
    CCspHash& operator=(const CCspHash&) = delete;

    // Binds the algorithm; `slotId` is the calling context's, where an HMAC key is found.
    BOOL Create(ALG_ID algid, uint32_t keyHandle, uint32_t slotId);
    void ResetDigest();
    BOOL HashData(const BYTE* data, DWORD length);
    BOOL HMACHashData(const BYTE* data, DWORD length, uint32_t slotId);
    // `out` holds at least ValueSize() bytes; the caller checks.
    BOOL GetHashValue(BYTE* out, DWORD* outLength);
    BOOL SetHashValue(const BYTE* value);
    BOOL SetHMACInfo(const HMAC_INFO* info);
    BOOL SetSM2ID(const BYTE* identity, DWORD length);
    // `key` is the 72-byte body of an SM2 public-key blob, or null to remove the key.
    BOOL SetSM2PubKey(const BYTE* key);
    BOOL Close();

    ALG_ID Algorithm() const { return m_algid; }
    uint32_t ValueSize() const { return m_valueSize; }
    uint32_t State() const { return m_state; }

    // One hash handle may reach the provider from several threads at once, some of them without the slot lock:
    // every handler holds this while it works on the object.
    ThreadMutex& Lock() { return m_lock; }

private:
    // The first data of an HMAC (or the read of one that got none): K0 into the inner and outer blocks, the inner
    // block into the running digest.
    BOOL _StartHmac();
    // The SM3 digest of the object's SM2 parameters: SM3 of Z and the data once a public key is set, else plain.
    BOOL _BindSm3Digest();

    ThreadMutex m_lock;
    ALG_ID m_algid = 0;
    uint32_t m_valueSize = 0;
    uint32_t m_hmacAlgid = 0;
    uint32_t m_state = kClosed;
    SecureArray<64> m_value{};
    // The running digest; for an HMAC the inner one, over the inner block and the data.
    std::unique_ptr<CDigestObj> m_digest;
    uint32_t m_hmacKey = 0;
    // The HMAC key's value, taken when the hash is bound under the slot lock: the read of the value runs without it.
    SecureBytes m_hmacKeyValue;
    HMAC_INFO m_hmacInfo{};
    // The running HMAC: the outer block, kept from the first data to the read of the value.
    SecureArray<64> m_hmacOuter{};
    uint32_t m_sm2IdLength = 16;
    uint8_t m_sm2Id[32] = {};
    // ECCPUBLICKEYBLOB: BitLen, X and Y right-aligned in 64-byte fields; BitLen 0 when there is none.
    uint32_t m_sm2BitLen = 0;
    uint8_t m_sm2X[64] = {};
    uint8_t m_sm2Y[64] = {};
};

} // namespace useal
