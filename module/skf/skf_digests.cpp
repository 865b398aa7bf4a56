// Random bytes from the card, and the digests of the SKF interface. A digest runs on the host in the slot's device
// session, so the hash handle is the device handle itself and one digest runs per device at a time. SM3 may start
// with the signer's Z value, as an SM2 signature of the data needs.
#include "p11/session.h"
#include "skf/skf_agreement.h"
#include "skf/skf_frame.h"
#include "slots/slot.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace useal {
namespace {

struct HashAlgorithm {
    ULONG algId;
    CK_MECHANISM_TYPE mechanism;
};

constexpr HashAlgorithm kHashAlgorithms[] = {
    {SGD_SM3, CKM_SM3},
    {SGD_SHA1, CKM_SHA_1},
    {SGD_SHA256, CKM_SHA256},
};

// Room for any digest that a session may run, SHA-512's.
constexpr size_t kLargestDigest = 64;

const HashAlgorithm* FindHashAlgorithm(ULONG algId) {
    const auto* row = std::ranges::find(kHashAlgorithms, algId, &HashAlgorithm::algId);
    return row == std::end(kHashAlgorithms) ? nullptr : row;
}

// The digest's output length when one runs in the session.
std::optional<uint32_t> RunningDigestSize(const CSession& session) {
    if (!session.m_digest || (session.m_opFlags & OP_DIGEST) == 0)
        return std::nullopt;
    return session.m_digest->GetDigestSize();
}

// The work of a call on a hash handle, under the device's lock and in its device session. A null hash handle is the
// caller's own error of its kind.
ULONG OnHash(HANDLE hash, const std::function<ULONG(CP11Session&)>& work) {
    if (!hash)
        return SAR_HASHOBJERR;
    return OnDevice(static_cast<DEVHANDLE>(hash), [&](DeviceCall& call) -> ULONG {
        CP11Session* session = DeviceSession(call.env, call.slot);
        if (!session)
            return SAR_INVALIDHANDLEERR;
        return work(*session);
    });
}

// The end of SKF_DigestFinal and SKF_Digest: a size query or a short buffer answers the length and keeps the digest;
// otherwise `finish` completes it into the caller's buffer.
ULONG PutDigest(CP11Session& session, BYTE* out, ULONG* outLength, const std::function<CK_RV(uint8_t*)>& finish) {
    const auto size = RunningDigestSize(session);
    if (!size)
        return SAR_FAIL;
    if (!out) {
        *outLength = *size;
        return SAR_OK;
    }
    if (*outLength < *size) {
        *outLength = *size;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (finish(out) != CKR_OK)
        return SAR_FAIL;
    *outLength = *size;
    return SAR_OK;
}

ULONG _SKF_GenRandom(DEVHANDLE device, BYTE* random, ULONG length) {
    if (!device || !random)
        return SAR_INVALIDPARAMERR;
    return OnDevice(device, [&](DeviceCall& call) -> ULONG {
        return call.slot.GetToken()->GenerateRandom(random, length) == CKR_OK ? SAR_OK : SAR_FAIL;
    });
}

ULONG _SKF_DigestInit(DEVHANDLE device, ULONG algId, ECCPUBLICKEYBLOB* publicKey, BYTE* id, ULONG idLength,
                      HANDLE* hash) {
    if (!device || !hash)
        return SAR_INVALIDPARAMERR;
    return OnDevice(device, [&](DeviceCall& call) -> ULONG {
        CP11Session* session = DeviceSession(call.env, call.slot);
        if (!session)
            return SAR_INVALIDHANDLEERR;
        const HashAlgorithm* algorithm = FindHashAlgorithm(algId);
        if (!algorithm)
            return SAR_INVALIDPARAMERR;
        // The session would let a digest restart beside a cipher; here a running digest keeps its device.
        if (RunningDigestSize(*session))
            return SAR_FAIL;
        CK_MECHANISM mechanism{algorithm->mechanism, nullptr, 0};
        // Z needs both the key and the identity; with either missing SM3 runs plain.
        const bool withZ = algId == SGD_SM3 && publicKey && id && idLength != 0;
        const CK_RV started = withZ ? session->DigestInit(&mechanism, call.slot.GetSlotID(),
                                                          reinterpret_cast<const uint8_t*>(publicKey), id, idLength)
                                    : session->DigestInit(&mechanism, 0, nullptr, nullptr, 0);
        if (started != CKR_OK)
            return SAR_FAIL;
        *hash = device;
        return SAR_OK;
    });
}

ULONG _SKF_DigestUpdate(HANDLE hash, BYTE* data, ULONG length) {
    if (hash && !data && length != 0)
        return SAR_INVALIDPARAMERR;
    return OnHash(hash, [&](CP11Session& session) -> ULONG {
        return session.DigestUpdate(data, length) == CKR_OK ? SAR_OK : SAR_FAIL;
    });
}

ULONG _SKF_DigestFinal(HANDLE hash, BYTE* digest, ULONG* digestLength) {
    if (hash && !digestLength)
        return SAR_INVALIDPARAMERR;
    return OnHash(hash, [&](CP11Session& session) {
        return PutDigest(session, digest, digestLength, [&](uint8_t* out) {
            CK_ULONG room = *digestLength;
            return session.DigestFinal(out, &room);
        });
    });
}

ULONG _SKF_Digest(HANDLE hash, BYTE* data, ULONG length, BYTE* digest, ULONG* digestLength) {
    if (hash && (!data || !digestLength))
        return SAR_INVALIDPARAMERR;
    return OnHash(hash, [&](CP11Session& session) {
        return PutDigest(session, digest, digestLength, [&](uint8_t* out) {
            CK_ULONG room = *digestLength;
            return session.Digest(data, length, out, &room);
        });
    });
}

// A hash handle is a device handle: closing it abandons the device's unfinished digest, so that the next
// SKF_DigestInit can start. An agreement handle frees its record. Session-key and MAC handles hold nothing to
// release.
ULONG _SKF_CloseHandle(HANDLE handle) {
    if (!handle)
        return SAR_INVALIDPARAMERR;
    if (CloseAgreement(handle))
        return SAR_OK;
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = FindDevice(env, static_cast<DEVHANDLE>(handle));
    if (!slot)
        return SAR_OK;
    return UnderSlotLock(*slot, [&]() -> ULONG {
        CP11Session* session = DeviceSession(env, *slot);
        if (session && RunningDigestSize(*session)) {
            // Ended as its completion ends it; the value goes nowhere.
            SecureArray<kLargestDigest> discarded;
            CK_ULONG room = discarded.size();
            session->DigestFinal(discarded.data(), &room);
        }
        return SAR_OK;
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return SkfExport("SKF_GenRandom", [&] { return _SKF_GenRandom(hDev, pbRandom, ulRandomLen); });
}

ULONG WINAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                            HANDLE* phHash) {
    return SkfExport("SKF_DigestInit", [&] { return _SKF_DigestInit(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash); });
}

ULONG WINAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return SkfExport("SKF_Digest", [&] { return _SKF_Digest(hHash, pbData, ulDataLen, pbHashData, pulHashLen); });
}

ULONG WINAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return SkfExport("SKF_DigestUpdate", [&] { return _SKF_DigestUpdate(hHash, pbData, ulDataLen); });
}

ULONG WINAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return SkfExport("SKF_DigestFinal", [&] { return _SKF_DigestFinal(hHash, pHashData, pulHashLen); });
}

ULONG WINAPI SKF_CloseHandle(HANDLE hHandle) {
    return SkfExportScoped("SKF_CloseHandle", [&] { return _SKF_CloseHandle(hHandle); });
}

} // extern "C"
