// The SKF MAC: the last block of the CBC encryption of the data under a session key, without padding (the caller
// pads). It runs as the device session's encryption, so a MAC and an encryption replace each other; the MAC handle
// is the key handle, and the device session keeps the last cipher block so far.
#include "foundation/bytes.h"
#include "foundation/result.h"
#include "p11/session.h"
#include "skf/skf_session_keys.h"
#include "slots/slot.h"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>

namespace useal {
namespace {

constexpr ULONG kMacSize = sizeof(CP11Session::m_macValue);

// The work of a call that goes on with the running MAC of this key, in the device session.
ULONG OnRunningMac(HANDLE mac, const std::function<ULONG(CP11Session&)>& work) {
    return OnSessionKey(mac, LoginNeed::kNone, [&](SessionKeyCall& call) -> ULONG {
        CP11Session* session = DeviceSession(call.env, call.slot);
        if (!session)
            return SAR_INVALIDHANDLEERR;
        RETURN_IF_FAILED(JoinOperation(*session, call.key.GetObjID(), KeyOperation::Mac));
        return work(*session);
    });
}

ULONG MacUpdate(CP11Session& session, const BYTE* data, ULONG length) {
    SecureBytes out;
    try {
        // Room for the data and for the part block that the session holds back from the last call.
        out.resize(size_t{length} + 2 * kMacSize);
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    }
    CK_ULONG produced = static_cast<CK_ULONG>(out.size());
    if (session.EncryptUpdate(data, length, out.data(), &produced) != CKR_OK)
        return SAR_FAIL;
    if (produced >= kMacSize) {
        std::copy_n(out.data() + produced - kMacSize, kMacSize, session.m_macValue);
        session.m_macHasBlock = true;
    }
    return SAR_OK;
}

ULONG MacFinal(CP11Session& session, BYTE* mac, ULONG* macLength) {
    // A MAC over no block has no value: the last one computed in this session would answer for it.
    if (!session.m_macHasBlock)
        return SAR_FAIL;
    // The session refuses to end while data short of a block is left; these mechanisms give no more output.
    SecureArray<2 * kMacSize> rest;
    CK_ULONG produced = rest.size();
    if (session.EncryptFinal(rest.data(), &produced) != CKR_OK)
        return SAR_FAIL;
    std::copy_n(session.m_macValue, kMacSize, mac);
    *macLength = kMacSize;
    session.m_macKey = 0;
    session.m_macHasBlock = false;
    Wipe(session.m_macValue, kMacSize);
    return SAR_OK;
}

// What a call answers whose buffer cannot take the MAC, with the MAC's size told: a size query (no buffer) succeeds,
// a short buffer is refused. Nothing when the MAC fits.
std::optional<ULONG> SizeAnswer(const BYTE* macData, ULONG* macLength) {
    if (macData && *macLength >= kMacSize)
        return std::nullopt;
    *macLength = kMacSize;
    return macData ? SAR_BUFFER_TOO_SMALL : SAR_OK;
}

ULONG _SKF_MacInit(HANDLE key, BLOCKCIPHERPARAM* parameter, HANDLE* mac) {
    if (!key || !parameter)
        return SAR_INVALIDPARAMERR;
    if (mac)
        *mac = nullptr;
    return OnSessionKey(key, LoginNeed::kNone, [&](SessionKeyCall& call) -> ULONG {
        CP11Session* session = DeviceSession(call.env, call.slot);
        if (!session)
            return SAR_INVALIDHANDLEERR;
        const uint32_t objectHandle = call.key.GetObjID();
        const SessionKeyMode* mode = FindSessionKeyMode(SessionKeyAlgorithm(call.key));
        if (!mode)
            return SAR_NOTSUPPORTYETERR;
        CK_MECHANISM mechanism{};
        if (!ParameterOf(*parameter, mode->mac, true, mechanism))
            return SAR_INVALIDPARAMERR;
        if (session->EncryptInit(call.slot.GetSlotID(), &mechanism, objectHandle) != CKR_OK)
            return SAR_FAIL;
        session->m_macKey = objectHandle;
        session->m_macHasBlock = false;
        Wipe(session->m_macValue, kMacSize);
        if (mac)
            *mac = key;
        return SAR_OK;
    });
}

ULONG _SKF_MacUpdate(HANDLE mac, BYTE* data, ULONG length) {
    if (!mac || !data)
        return SAR_INVALIDPARAMERR;
    return OnRunningMac(mac, [&](CP11Session& session) { return MacUpdate(session, data, length); });
}

ULONG _SKF_MacFinal(HANDLE mac, BYTE* macData, ULONG* macLength) {
    if (!mac || !macLength)
        return SAR_INVALIDPARAMERR;
    if (const std::optional<ULONG> answer = SizeAnswer(macData, macLength))
        return *answer;
    return OnRunningMac(mac, [&](CP11Session& session) { return MacFinal(session, macData, macLength); });
}

ULONG _SKF_Mac(HANDLE mac, BYTE* data, ULONG length, BYTE* macData, ULONG* macLength) {
    if (!mac || !data || !macLength)
        return SAR_INVALIDPARAMERR;
    if (length % kMacSize != 0)
        return SAR_INDATALENERR;
    // A short buffer is refused before the data goes in: a second call with room must not take the data twice.
    if (const std::optional<ULONG> answer = SizeAnswer(macData, macLength))
        return *answer;
    return OnRunningMac(mac, [&](CP11Session& session) -> ULONG {
        RETURN_IF_FAILED(MacUpdate(session, data, length));
        return MacFinal(session, macData, macLength);
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    return SkfExportScoped("SKF_MacInit", [&] { return _SKF_MacInit(hKey, pMacParam, phMac); });
}

ULONG WINAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    return SkfExportScoped("SKF_Mac", [&] { return _SKF_Mac(hMac, pbData, ulDataLen, pbMacData, pulMacLen); });
}

ULONG WINAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    return SkfExportScoped("SKF_MacUpdate", [&] { return _SKF_MacUpdate(hMac, pbData, ulDataLen); });
}

ULONG WINAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    return SkfExportScoped("SKF_MacFinal", [&] { return _SKF_MacFinal(hMac, pbMacData, pulMacDataLen); });
}

} // extern "C"
