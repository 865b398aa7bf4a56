// The two PINs of an SKF application and the device authentication. Both PINs are those of the card's PKI
// application and of the PKCS#11 slot: an SKF login is the slot's login for every interface of the terminal session.
#include "skf/skf_frame.h"

#include "foundation/branding.h"
#include "foundation/bytes.h"
#include "p11/session.h"
#include "slots/slot.h"
#include "token/application_left.h"
#include "token/card_commands.h"
#include "token/token_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace useal {
namespace {

constexpr ULONG kAdminPin = ADMIN_TYPE; // the PKCS#11 SO PIN
constexpr ULONG kUserPin = USER_TYPE;

// The PIN lengths that these functions take, from the module's minimum user-PIN length on, for either PIN; the slot
// applies the card's own limits on top.
constexpr size_t kMaxPinLength = 16;

constexpr size_t kAuthAnswerSize = 16;
// EXTERNAL AUTHENTICATE with a 16-byte answer, in plain.
constexpr std::array<uint8_t, 5> kExternalAuthenticate{0x00, 0x82, 0x00, 0x00, kAuthAnswerSize};
// What TransmitAPDU answers when the command did not reach the card.
constexpr CK_RV kExchangeFailed = 0xFFFE;
// The card's device-authentication algorithms.
constexpr uint8_t kDevAuthSm1 = 0x81;
constexpr uint8_t kDevAuthSsf33 = 0x83;
// The GM/T 0006 ids of the ECB ciphers that the card runs for the answer.
constexpr uint32_t kSgdSm1Ecb = 0x101;
constexpr uint32_t kSgdSsf33Ecb = 0x201;
constexpr uint32_t kSgdSms4Ecb = 0x401;

// A PIN's length when it lies within the limits, else 0.
uint32_t PinLength(const char* pin) {
    const size_t length = strnlen(pin, kMaxPinLength + 1);
    return length >= branding::MinUserPinLength() && length <= kMaxPinLength ? static_cast<uint32_t>(length) : 0;
}

const uint8_t* PinBytes(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

// The card's counters; all zero when they cannot be read.
struct PinCounters {
    PinInfo info{};
    bool read = false;

    explicit PinCounters(CTokenBase& token) { read = token.GetPinInfo(&info) == CKR_OK; }

    ULONG TriesLeft(ULONG type) const { return type == kAdminPin ? info.soTriesLeft : info.userTriesLeft; }
    ULONG MaxTries(ULONG type) const { return type == kAdminPin ? info.soMaxTries : info.userMaxTries; }
};

// The PIN failures that a caller can act on; everything else is one unknown failure.
uint32_t PinFailure(CK_RV failure) {
    const ULONG mapped = SarFrom(failure, kPinChangeResults);
    return mapped == SAR_PIN_INCORRECT || mapped == SAR_PIN_LOCKED || mapped == SAR_PIN_INVALID ? mapped
                                                                                                : SAR_UNKNOWNERR;
}

// The application-handle prologue of the PIN functions, which go on whatever the selection answered: the PINs are
// the card's PKI application's.
ULONG OnApplicationPins(HAPPLICATION application, const std::function<ULONG(CSlot&, CP11Session&)>& work) {
    return OnApplication(application, [&](ApplicationCall& call) -> ULONG {
        return call.slot.GetToken() ? work(call.slot, call.session) : SAR_DEVICE_REMOVED;
    });
}

uint32_t VerifyPin(CSlot& slot, CP11Session& session, ULONG type, const char* pin, uint32_t length, ULONG* retries) {
    CTokenBase& token = *slot.GetToken();
    const CK_RV login = slot.LoginToToken(type == kAdminPin ? CKU_SO : CKU_USER, PinBytes(pin), length);
    if (login == CKR_PIN_LOCKED) {
        *retries = 0;
        return SAR_PIN_LOCKED;
    }
    if (login == CKR_OK) {
        g_needReLogin = false;
        session.m_rw = type == kUserPin ? 1 : 0;
    }
    const PinCounters counters(token);
    if (!counters.read)
        return SAR_UNKNOWNERR;
    *retries = counters.TriesLeft(type);
    return login == CKR_OK ? SAR_OK : SAR_PIN_INCORRECT;
}

uint32_t ChangePin(CSlot& slot, CP11Session& session, ULONG type, const char* oldPin, uint32_t oldLength,
                   const char* newPin, uint32_t newLength, ULONG* retries) {
    const CK_RV changed = slot.ChangePIN(type, PinBytes(oldPin), oldLength, PinBytes(newPin), newLength);
    CTokenBase* token = slot.GetToken();
    if (!token)
        return SAR_DEVICE_REMOVED;
    const PinCounters counters(*token);
    *retries = counters.TriesLeft(type);
    if (changed != CKR_OK)
        return PinFailure(changed);

    session.m_rw = 1;
    CStoreBase* store = slot.GetStore();
    if (!store)
        return counters.read ? SAR_OK : SAR_UNKNOWNERR;
    CK_TOKEN_INFO info{};
    if (store->GetTokenInfo(&info) != CKR_OK)
        return SAR_UNKNOWNERR;
    const uint32_t toBeChanged = type == kAdminPin ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED;
    store->SetTokenInfoFlag(static_cast<uint32_t>(info.flags) & ~toBeChanged);
    return SAR_OK;
}

uint32_t GetPinInfo(CSlot& slot, ULONG type, ULONG* maxTries, ULONG* triesLeft, BOOL* isDefault) {
    const PinCounters counters(*slot.GetToken());
    if (!counters.read)
        return SAR_UNKNOWNERR;
    // Without the store's flags the default-PIN answer would be a guess.
    CStoreBase* store = slot.GetStore();
    CK_TOKEN_INFO info{};
    if (!store || store->GetTokenInfo(&info) != CKR_OK)
        return SAR_UNKNOWNERR;
    const uint32_t toBeChanged = type == kAdminPin ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED;
    *maxTries = counters.MaxTries(type);
    *triesLeft = counters.TriesLeft(type);
    *isDefault = (info.flags & toBeChanged) != 0 ? 1 : 0;
    return SAR_OK;
}

uint32_t UnblockPin(CSlot& slot, CP11Session& session, const char* adminPin, uint32_t adminLength,
                    const char* newUserPin, uint32_t newLength, ULONG* retries) {
    CTokenBase& token = *slot.GetToken();
    const SecureBytes adminValue = token.GetPKIPin(PinBytes(adminPin), adminLength);
    const CK_RV unblocked = token.ReloadUserPin(adminValue, PinBytes(newUserPin), newLength);
    if (!slot.GetToken())
        return SAR_DEVICE_REMOVED;
    if (unblocked != CKR_OK) {
        *retries = PinCounters(token).TriesLeft(kAdminPin);
        return PinFailure(unblocked);
    }

    slot.CacheSharedUserPin(PinBytes(newUserPin), newLength);
    // The store's flags would still tell of a locked PIN, and its cached old PIN would cost a try of the new one at
    // every silent login.
    if (CStoreBase* store = slot.GetStore()) {
        CK_TOKEN_INFO info{};
        if (store->GetTokenInfo(&info) == CKR_OK)
            store->SetTokenInfoFlag(static_cast<uint32_t>(info.flags) & ~kUserPinStateFlags);
        store->SetGlobalCache(nullptr, 0);
    }
    *retries = PinCounters(token).TriesLeft(kAdminPin);
    session.m_rw = 1;
    return SAR_OK;
}

// The 16-byte answer of the host: the caller's own, or the challenge enciphered on the card under the device key.
uint32_t AuthAnswer(CTokenBase& token, ByteView data, SecureArray<kAuthAnswerSize>& answer) {
    if (data.size() == kAuthAnswerSize) {
        std::ranges::copy(data, answer.begin());
        return SAR_OK;
    }
    uint8_t algorithm = 0;
    if (token.GetDevAuthAlgId(&algorithm) != CKR_OK)
        return SAR_DEVICE_REMOVED;
    const uint8_t* challenge = data.data();
    const uint8_t* key = data.data() + kAuthAnswerSize;
    CK_RV enciphered = CKR_OK;
    switch (algorithm) {
    case kDevAuthSm1:
        enciphered =
            token.SCB2EcbCipher(kSgdSm1Ecb, key, kAuthAnswerSize, challenge, answer.data(), kAuthAnswerSize, 1, 1);
        break;
    case kDevAuthSsf33:
        enciphered =
            token.SSF33EcbCipher(kSgdSsf33Ecb, key, kAuthAnswerSize, challenge, answer.data(), kAuthAnswerSize, 1, 1);
        break;
    default:
        enciphered =
            token.SMS4EcbCipher(kSgdSms4Ecb, key, kAuthAnswerSize, challenge, answer.data(), kAuthAnswerSize, 1, 1);
        break;
    }
    // A failed cipher leaves no answer worth sending.
    return enciphered == CKR_OK ? SAR_OK : SAR_FAIL;
}

uint32_t DevAuth(CSlot& slot, ByteView data) {
    CTokenBase& token = *slot.GetToken();
    SecureArray<kAuthAnswerSize> answer;
    if (const uint32_t made = AuthAnswer(token, data, answer); made != SAR_OK)
        return made;
    token.cmdSelectFile(FID_MF); // where the device-authentication key lives
    g_needReLogin = true;
    SecureBytes command(kExternalAuthenticate.begin(), kExternalAuthenticate.end());
    command.insert(command.end(), answer.begin(), answer.end());
    std::array<uint8_t, 16> reply{};
    uint32_t replyLength = static_cast<uint32_t>(reply.size());
    const CK_RV sent = token.TransmitAPDU(command.data(), static_cast<uint32_t>(command.size()), reply.data(),
                                          &replyLength, 0, nullptr, 0);
    if (sent == CKR_OK)
        return SAR_OK;
    return sent == kExchangeFailed ? SAR_UNKNOWNERR : SAR_INDATAERR;
}

uint32_t ChangeDevAuthKey(CSlot& slot, const uint8_t* keys) {
    CTokenBase& token = *slot.GetToken();
    if (token.cmdSelectFile(FID_MF) != CKR_OK)
        return SAR_FAIL;
    g_needReLogin = true;
    return token.ChangeDevAuth(keys, kAuthAnswerSize, keys + kAuthAnswerSize, kAuthAnswerSize) == CKR_OK ? SAR_OK
                                                                                                         : SAR_FAIL;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return SkfExport("SKF_VerifyPIN", [&]() -> ULONG {
        if (ulPINType != kAdminPin && ulPINType != kUserPin)
            return SAR_INVALIDPARAMERR;
        if (!hApplication)
            return SAR_INVALIDHANDLEERR;
        if (!szPIN || !pulRetryCount)
            return SAR_INVALIDPARAMERR;
        const uint32_t length = PinLength(szPIN);
        if (length == 0)
            return SAR_PIN_LEN_RANGE;
        return OnApplicationPins(hApplication, [&](CSlot& slot, CP11Session& session) {
            return VerifyPin(slot, session, ulPINType, szPIN, length, pulRetryCount);
        });
    });
}

ULONG WINAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG* pulRetryCount) {
    return SkfExport("SKF_ChangePIN", [&]() -> ULONG {
        if (!hApplication || !szOldPin || !szNewPin || !pulRetryCount)
            return SAR_INVALIDPARAMERR;
        const uint32_t oldLength = PinLength(szOldPin);
        const uint32_t newLength = PinLength(szNewPin);
        if (oldLength == 0 || newLength == 0)
            return SAR_PIN_LEN_RANGE;
        const ULONG type = ulPINType == kAdminPin ? kAdminPin : kUserPin;
        return OnApplicationPins(hApplication, [&](CSlot& slot, CP11Session& session) {
            return ChangePin(slot, session, type, szOldPin, oldLength, szNewPin, newLength, pulRetryCount);
        });
    });
}

ULONG WINAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return SkfExport("SKF_GetPINInfo", [&]() -> ULONG {
        if (!hApplication || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)
            return SAR_INVALIDPARAMERR;
        const ULONG type = ulPINType == kAdminPin ? kAdminPin : kUserPin;
        return OnApplicationPins(hApplication, [&](CSlot& slot, CP11Session&) {
            return GetPinInfo(slot, type, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
        });
    });
}

ULONG WINAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    return SkfExport("SKF_UnblockPIN", [&]() -> ULONG {
        if (!szAdminPIN || !szNewUserPIN)
            return SAR_INVALIDPARAMERR;
        const uint32_t adminLength = PinLength(szAdminPIN);
        const uint32_t newLength = PinLength(szNewUserPIN);
        if (adminLength == 0 || newLength == 0)
            return SAR_PIN_LEN_RANGE;
        if (!hApplication || !pulRetryCount)
            return SAR_INVALIDPARAMERR;
        return OnApplicationPins(hApplication, [&](CSlot& slot, CP11Session& session) {
            return UnblockPin(slot, session, szAdminPIN, adminLength, szNewUserPIN, newLength, pulRetryCount);
        });
    });
}

ULONG WINAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    return SkfExport("SKF_ClearSecureState", [&]() -> ULONG {
        if (!hApplication)
            return SAR_INVALIDPARAMERR;
        return OnApplicationPins(hApplication, [&](CSlot& slot, CP11Session&) -> uint32_t {
            return slot.Logoff() == CKR_OK ? SAR_OK : SAR_FAIL;
        });
    });
}

ULONG WINAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return SkfExport("SKF_DevAuth", [&]() -> ULONG {
        if (!hDev || !pbAuthData || ulLen == 0)
            return SAR_INVALIDPARAMERR;
        if (ulLen != kAuthAnswerSize && ulLen != 2 * kAuthAnswerSize)
            return SAR_INDATALENERR;
        return OnDevice(hDev, [&](DeviceCall& call) { return DevAuth(call.slot, ByteView(pbAuthData, ulLen)); });
    });
}

ULONG WINAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    return SkfExport("SKF_ChangeDevAuthKey", [&]() -> ULONG {
        if (!hDev || !pbKeyValue || ulKeyLen < 2 * kAuthAnswerSize)
            return SAR_INVALIDPARAMERR;
        return OnDevice(hDev, [&](DeviceCall& call) { return ChangeDevAuthKey(call.slot, pbKeyValue); });
    });
}

} // extern "C"
