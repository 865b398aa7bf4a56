// The extension list: management functions for a token that its slot id names (label, PIN tries and unblocking,
// auto-logoff, device facts, erasure, low-level initialisation, raw commands inside a held slot lock) and the
// extended slot-event wait. They need no C_Initialize and work on the slot manager of the caller's environment.
#include "p11/extension_functions.h"

#include "foundation/branding.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "foundation/win_app.h"
#include "p11/environment.h"
#include "p11/export_frame.h"
#include "slots/slot_event_notifier.h"
#include "slots/slot_manager.h"
#include "token/token_records.h"

#include <windows.h>

#include <cstring>
#include <map>

namespace useal {
namespace {

// ---- The caller's records and the module's own ----

// The caller's low-level initialisation record is the slot's, field for field.
static_assert(sizeof(LOWLEVEL_INIT_PARAM) == 80 && sizeof(LowLevelInitParams) == 80);
static_assert(offsetof(LOWLEVEL_INIT_PARAM, label) == offsetof(LowLevelInitParams, label) &&
              offsetof(LOWLEVEL_INIT_PARAM, soPin) == offsetof(LowLevelInitParams, soPin) &&
              offsetof(LOWLEVEL_INIT_PARAM, userPin) == offsetof(LowLevelInitParams, userPin) &&
              offsetof(LOWLEVEL_INIT_PARAM, soPinRetries) == offsetof(LowLevelInitParams, soPinRetries) &&
              offsetof(LOWLEVEL_INIT_PARAM, asymKeyIndexCount) == offsetof(LowLevelInitParams, rsaKeyIndexCount) &&
              offsetof(LOWLEVEL_INIT_PARAM, publicSize) == offsetof(LowLevelInitParams, publicSize) &&
              offsetof(LOWLEVEL_INIT_PARAM, reserved2) == offsetof(LowLevelInitParams, reserved2) &&
              offsetof(LOWLEVEL_INIT_PARAM, devIdCheckMode) == offsetof(LowLevelInitParams, devIdCheckMode) &&
              offsetof(LOWLEVEL_INIT_PARAM, timeoutMs) == offsetof(LowLevelInitParams, timeoutMs) &&
              offsetof(LOWLEVEL_INIT_PARAM, storeType) == offsetof(LowLevelInitParams, storeType) &&
              offsetof(LOWLEVEL_INIT_PARAM, reserved4) == offsetof(LowLevelInitParams, reserved4) &&
              offsetof(LOWLEVEL_INIT_PARAM, appLabel) == 67);

static_assert(sizeof(AUX_PIN_INFO) == sizeof(PinInfo) && offsetof(AUX_PIN_INFO, flags) == offsetof(PinInfo, flags));

// The driver fills the first 72 bytes of the caller's 76, in the same places.
static_assert(sizeof(AUX_DEV_INFO) == 76 && sizeof(HardwareInfo) <= sizeof(AUX_DEV_INFO) &&
              offsetof(AUX_DEV_INFO, atr) == offsetof(HardwareInfo, atr) &&
              offsetof(AUX_DEV_INFO, atrLength) == offsetof(HardwareInfo, atrLength) &&
              offsetof(AUX_DEV_INFO, serialNumber) == offsetof(HardwareInfo, serialNumber) &&
              offsetof(AUX_DEV_INFO, hardwareWord) == offsetof(HardwareInfo, hardwareWord) &&
              offsetof(AUX_DEV_INFO, storeType) == offsetof(HardwareInfo, storeType));

static_assert(sizeof(AUX_FUNCTION_LIST) == 162 && offsetof(AUX_FUNCTION_LIST, E_LowLevelPKIInitToken) == 2 &&
              offsetof(AUX_FUNCTION_LIST, reserved10) == 2 + 8 * 10 &&
              offsetof(AUX_FUNCTION_LIST, E_BeginTransaction) == 2 + 8 * 14 &&
              offsetof(AUX_FUNCTION_LIST, reserved19) == 2 + 8 * 19);

constexpr uint16_t kInitVersion11 = 0x0101;
constexpr uint16_t kInitVersion12 = 0x0102;

// The slot's form of the caller's record. Only the fields that the caller's version has are read: an older caller's
// record may end where its version does.
LowLevelInitParams ToSlotParams(const LOWLEVEL_INIT_PARAM& record) {
    LowLevelInitParams params{};
    params.versionMajor = record.versionMajor;
    params.versionMinor = record.versionMinor;
    params.label = record.label;
    params.soPin = record.soPin;
    params.userPin = record.userPin;
    params.soPinRetries = record.soPinRetries;
    params.userPinRetries = record.userPinRetries;
    params.rsaKeyIndexCount = record.asymKeyIndexCount;
    params.spareInitByte = record.spareInitByte;
    params.publicSize = record.publicSize;
    params.privateSize = record.privateSize;
    params.reserved2 = record.reserved2;
    const auto version = static_cast<uint16_t>(record.versionMajor << 8 | record.versionMinor);
    if (version >= kInitVersion11) {
        params.devIdCheckMode = record.devIdCheckMode;
        params.timeoutMs = record.timeoutMs;
        params.storeType = record.storeType;
    }
    if (version >= kInitVersion12) {
        params.reserved3 = record.reserved3;
        params.reserved4 = record.reserved4;
    }
    return params;
}

// ---- The slot frame ----

// What a function needs of the slot's token before its work.
enum class TokenNeed {
    Nothing, // the work itself answers for a missing driver
    Driver,  // a connected driver, whether or not the token was recognised
    Ready,   // present, recognised, with driver and store
};

struct SlotFrame {
    CK_RV absentSlot; // the answer for a slot id that names no slot
    TokenNeed need;
};

constexpr SlotFrame kReadyToken{CKR_SLOT_ID_INVALID, TokenNeed::Ready};
constexpr SlotFrame kConnectedToken{CKR_SLOT_ID_INVALID, TokenNeed::Driver};
constexpr SlotFrame kAnySlot{CKR_TOKEN_NOT_PRESENT, TokenNeed::Nothing};

CK_RV Serves(CSlot& slot, TokenNeed need) {
    switch (need) {
    case TokenNeed::Nothing:
        return CKR_OK;
    case TokenNeed::Driver:
        return slot.GetToken() ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
    case TokenNeed::Ready:
        if (!slot.IsTokenPresent() || !slot.IsTokenRecognized() || !slot.GetToken())
            return CKR_TOKEN_NOT_PRESENT;
        // A token whose low-level initialisation has not yet laid its store down.
        return slot.GetStore() ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
    }
    return CKR_GENERAL_ERROR;
}

CSlot* FindSlot(CK_SLOT_ID slotId) {
    return GetKSCSP11Env()->m_slotMgr.GetSlot(static_cast<uint32_t>(slotId));
}

// Runs `work(slot)` under the slot's lock once the slot has what `frame` asks; the lock goes on every path.
template <class Work>
CK_RV OnSlot(CK_SLOT_ID slotId, SlotFrame frame, Work work) {
    CSlot* slot = FindSlot(slotId);
    if (!slot)
        return frame.absentSlot;
    RETURN_IF_FAILED(slot->Lock());
    const LockSlotHolder unlock(slot);
    RETURN_IF_FAILED(Serves(*slot, frame.need));
    return work(*slot);
}

// ---- Transactions ----

// The slot locks that E_BeginTransaction left held by this thread, by slot id. E_EndTransaction releases only one of
// these: an end without its begin must not release the lock of a call still running in the same thread, nor end the
// card transaction that another thread holds. A thread that ends while holding some gives them back as it goes: the
// system frees its mutex, but the card transaction would stay open in this process, and every other process would
// wait for the card for ever.
class HeldTransactions {
public:
    HeldTransactions() = default;
    HeldTransactions(const HeldTransactions&) = delete;
    HeldTransactions& operator=(const HeldTransactions&) = delete;
    ~HeldTransactions() {
        // While the module detaches its slots may be gone already, and the card is released with its connection.
        if (m_held.empty() || CWinApp::IsDetaching())
            return;
        try {
            // The loader lock is held: the lookup may neither make an environment nor wait for one.
            KSCSP11Env* env = FindKSCSP11Env();
            for (const auto& [slotId, count] : m_held) {
                TRACE_WARN("a thread ended inside %u transaction(s) on slot %u", count, slotId);
                if (CSlot* slot = env ? env->m_slotMgr.GetSlot(slotId) : nullptr)
                    for (uint32_t i = 0; i < count; ++i)
                        slot->Unlock();
            }
        } catch (...) {
            TRACE_ERROR("releasing the transactions of an ending thread failed");
        }
    }

    void Add(uint32_t slotId) { ++m_held[slotId]; }
    // True when this thread held one on the slot, which is no longer counted.
    bool Take(uint32_t slotId) {
        const auto found = m_held.find(slotId);
        if (found == m_held.end())
            return false;
        if (--found->second == 0)
            m_held.erase(found);
        return true;
    }

private:
    std::map<uint32_t, uint32_t> m_held;
};

thread_local HeldTransactions t_transactions;

// ---- PINs ----

bool UserPinLengthFits(uint32_t length) {
    return length >= branding::MinUserPinLength() && length <= branding::MaxUserPinLength();
}

// No SO PIN of another length can be set, so none is sent to the card, where it would only cost a try. A lying
// length would also read past the caller's PIN.
bool SoPinLengthFits(uint32_t length) {
    return length >= branding::MinSoPinLength() && length <= branding::MaxSoPinLength();
}

// ---- The functions of the list ----

CK_RV E_LowLevelPKIInitToken(CK_SLOT_ID slotId, LOWLEVEL_INIT_PARAM* record) {
    return P11Export("E_LowLevelPKIInitToken", [&]() -> CK_RV {
        // Checked before anything is announced. The texts that the record must carry are pointers of the caller's.
        if (!record || !record->label || !record->soPin || !record->userPin)
            return CKR_ARGUMENTS_BAD;
        return OnSlot(slotId, kAnySlot, [&](CSlot& slot) {
            const LowLevelInitParams params = ToSlotParams(*record);
            CK_RV result = CKR_GENERAL_ERROR;
            {
                // The other processes drop their image of the store while it is laid down anew, and reload it after.
                const CSlotEventNotifier announce(slot.GetSlotID(), KS_EVENT_TOKEN_LOWINIT_BEGIN, 0, &result,
                                                  KS_EVENT_TOKEN_LOWINIT_END, 0, KS_EVENT_TOKEN_LOWINIT_FAILED, 0);
                result = slot.LowLevelPKIInitToken(&params);
            }
            return result;
        });
    });
}

CK_RV E_GetPinInfo(CK_SLOT_ID slotId, AUX_PIN_INFO* record) {
    return P11Export("E_GetPinInfo", [&]() -> CK_RV {
        if (!record) {
            TRACE_ERROR("pPinInfo == NULL!");
            return CKR_ARGUMENTS_BAD;
        }
        return OnSlot(slotId, kReadyToken, [&](CSlot& slot) {
            PinInfo pins{};
            const CK_RV result = slot.GetToken()->GetPinInfo(&pins);
            // The flags are the token's as a whole, the stored ones with the card's PIN state.
            CK_TOKEN_INFO info{};
            if (slot.GetStore()->GetTokenInfo(&info) == CKR_OK)
                pins.flags = static_cast<uint32_t>(info.flags);
            std::memcpy(record, &pins, sizeof pins);
            return result;
        });
    });
}

CK_RV E_WaitForSlotEvent(CK_FLAGS flags, uint32_t* slotId, uint32_t* event, uint32_t* param, void* reserved) {
    return P11Export("E_WaitForSlotEvent", [&] { return _E_WaitForSlotEvent(flags, slotId, event, param, reserved); });
}

CK_RV E_ParseComboCertificate() {
    TRACE_SCOPE("E_ParseComboCertificate");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV E_SetTokenTimeout(CK_SLOT_ID slotId, uint32_t milliseconds) {
    return P11Export("E_SetTokenTimeout", [&] {
        return OnSlot(slotId, kReadyToken, [&](CSlot& slot) { return slot.GetStore()->SetTokenTimeout(milliseconds); });
    });
}

CK_RV E_GetTokenTimeout(CK_SLOT_ID slotId, uint32_t* milliseconds) {
    return P11Export("E_GetTokenTimeout", [&]() -> CK_RV {
        if (!milliseconds)
            return CKR_ARGUMENTS_BAD;
        return OnSlot(slotId, kReadyToken, [&](CSlot& slot) { return slot.GetStore()->GetTokenTimeout(milliseconds); });
    });
}

// Polled by programs that show the time left before the auto-logoff, so it takes no slot lock: it must not wait
// behind a transaction.
CK_RV E_GetTokenStat(CK_SLOT_ID slotId, uint8_t selector, void* stat, uint32_t* statLength) {
    TRACE_SCOPE("E_GetTokenStat");
    constexpr uint32_t kStatSize = sizeof(uint32_t);
    if (selector == 0 || !statLength)
        return CKR_ARGUMENTS_BAD;
    CSlot* slot = FindSlot(slotId);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!stat || *statLength < kStatSize) {
        const CK_RV answer = stat ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        *statLength = kStatSize;
        return answer;
    }
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized())
        return CKR_TOKEN_NOT_PRESENT;
    const uint32_t state = slot->CheckTimeout();
    std::memcpy(stat, &state, kStatSize);
    return CKR_OK;
}

CK_RV E_BlankToken(CK_SLOT_ID slotId, const uint8_t* soPin, uint32_t soPinLength) {
    return P11Export("E_BlankToken", [&]() -> CK_RV {
        if (!soPin || soPinLength == 0)
            return CKR_ARGUMENTS_BAD;
        // Only the upper bound: a card without its application is erased without a PIN, whatever the caller gave.
        if (soPinLength > branding::MaxSoPinLength())
            return CKR_PIN_LEN_RANGE;
        CSlot* erased = nullptr;
        const CK_RV result = OnSlot(slotId, kConnectedToken, [&](CSlot& slot) {
            CK_RV erasure = CKR_GENERAL_ERROR;
            {
                const CSlotEventNotifier announce(slot.GetSlotID(), KS_EVENT_TOKEN_BLANK_BEGIN, 0, &erasure,
                                                  KS_EVENT_TOKEN_BLANK_END, 0, KS_EVENT_TOKEN_BLANK_FAILED, 0);
                erasure = slot.GetToken()->ResetFileSystem(soPin, soPinLength);
            }
            if (erasure == CKR_OK)
                erased = &slot;
            return erasure;
        });
        // The store and the objects of the slot are those of the card before: the slot takes the erased card in,
        // as the other processes do on the announcement, once this call no longer holds its lock.
        if (erased)
            erased->ReloadToken();
        return result;
    });
}

CK_RV E_GetDevInfo(CK_SLOT_ID slotId, AUX_DEV_INFO* record) {
    return P11Export("E_GetDevInfo", [&]() -> CK_RV {
        if (!record) {
            TRACE_ERROR("pDevInfo == NULL!");
            return CKR_ARGUMENTS_BAD;
        }
        return OnSlot(slotId, kConnectedToken, [&](CSlot& slot) {
            // Through an aligned copy: the caller's record is packed and may lie anywhere.
            HardwareInfo info{};
            std::memcpy(&info, record, sizeof info);
            const CK_RV result = slot.GetToken()->cmdGetHardwareInfo(&info);
            if (result == CKR_OK)
                std::memcpy(record, &info, sizeof info);
            return result;
        });
    });
}

// Returns holding the slot lock, so that the caller's E_TransmitAPDU calls reach the card in one transaction.
CK_RV E_BeginTransaction(CK_SLOT_ID slotId) {
    return P11Export("E_BeginTransaction", [&]() -> CK_RV {
        CSlot* slot = FindSlot(slotId);
        if (!slot)
            return CKR_TOKEN_NOT_PRESENT;
        // Counted first: once the lock is taken nothing may fail before it is counted, or no end could release it.
        t_transactions.Add(slot->GetSlotID());
        const CK_RV locked = slot->Lock();
        if (locked != CKR_OK)
            t_transactions.Take(slot->GetSlotID());
        return locked;
    });
}

CK_RV E_TransmitAPDU(CK_SLOT_ID slotId, const uint8_t* command, uint32_t commandLength, uint8_t* answer,
                     uint32_t* answerLength, uint32_t mode, const uint8_t* key, uint32_t keyLength) {
    // Neither the command nor the answer is traced: they may carry PINs and keys.
    return P11Export("E_TransmitAPDU", [&]() -> CK_RV {
        if (!command || !answerLength)
            return CKR_ARGUMENTS_BAD;
        return OnSlot(slotId, kAnySlot, [&](CSlot& slot) {
            return slot.TransmitAPDU(command, commandLength, answer, answerLength, mode, key, keyLength);
        });
    });
}

CK_RV E_EndTransaction(CK_SLOT_ID slotId) {
    return P11Export("E_EndTransaction", [&]() -> CK_RV {
        CSlot* slot = FindSlot(slotId);
        if (!slot)
            return CKR_TOKEN_NOT_PRESENT;
        if (t_transactions.Take(slot->GetSlotID()))
            slot->Unlock();
        else
            TRACE_WARN("E_EndTransaction: this thread began no transaction on slot %u", static_cast<unsigned>(slotId));
        return CKR_OK;
    });
}

CK_RV E_UnblockPin(CK_SLOT_ID slotId, const uint8_t* soPin, uint32_t soPinLength, const uint8_t* newPin,
                   uint32_t newPinLength) {
    return P11Export("E_UnblockPin", [&]() -> CK_RV {
        if (!soPin || !newPin)
            return CKR_ARGUMENTS_BAD;
        // A PIN that no login accepts would leave the user locked out for good.
        if (!SoPinLengthFits(soPinLength) || !UserPinLengthFits(newPinLength))
            return CKR_PIN_LEN_RANGE;
        return OnSlot(slotId, kReadyToken, [&](CSlot& slot) -> CK_RV {
            CStoreBase& store = *slot.GetStore();
            // Every login also tests the length against the token's own limits.
            CK_TOKEN_INFO limits{};
            RETURN_IF_FAILED(store.GetTokenInfo(&limits));
            if (newPinLength < limits.ulMinPinLen || newPinLength > limits.ulMaxPinLen)
                return CKR_PIN_LEN_RANGE;
            CTokenBase& token = *slot.GetToken();
            const SecureBytes soValue = token.GetPKIPin(soPin, soPinLength);
            RETURN_IF_FAILED(token.ReloadUserPin(soValue, newPin, newPinLength));

            // The stored flags would still tell of the locked PIN, and a cached old PIN, in the store or in any of
            // the shared table's entries of the slot, would cost a try of the new one at every silent login.
            CK_TOKEN_INFO info{};
            if (store.GetTokenInfo(&info) == CKR_OK)
                store.SetTokenInfoFlag(static_cast<uint32_t>(info.flags) & ~kUserPinStateFlags);
            slot.ForgetUserPin();
            slot.CacheSharedUserPin(newPin, newPinLength);
            return CKR_OK;
        });
    });
}

} // namespace

CK_RV _E_WaitForSlotEvent(CK_FLAGS flags, uint32_t* slotId, uint32_t* event, uint32_t* param, void* reserved) {
    // The wait writes all three.
    if (reserved || !slotId || !event || !param)
        return CKR_ARGUMENTS_BAD;
    if (flags != 0 && flags != CKF_DONT_BLOCK)
        return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID slot = 0;
    const CK_RV result = GetKSCSP11Env()->m_slotMgr.WaitForSlotEventEx(flags, &slot, event, param);
    if (result == CKR_OK)
        *slotId = static_cast<uint32_t>(slot);
    return result;
}

} // namespace useal

using namespace useal;

namespace {

constexpr AUX_FUNCTION_LIST MakeTable() {
    AUX_FUNCTION_LIST table{};
    table.version = {1, 0};
    table.E_LowLevelPKIInitToken = useal::E_LowLevelPKIInitToken;
    table.E_SetTokenLabel = ::E_SetTokenLabel;
    table.E_GetPinInfo = useal::E_GetPinInfo;
    table.E_WaitForSlotEvent = useal::E_WaitForSlotEvent;
    table.E_ParseComboCertificate = useal::E_ParseComboCertificate;
    table.E_SetTokenTimeout = useal::E_SetTokenTimeout;
    table.E_GetTokenTimeout = useal::E_GetTokenTimeout;
    table.E_GetTokenStat = useal::E_GetTokenStat;
    table.E_BlankToken = useal::E_BlankToken;
    table.E_GetDevInfo = useal::E_GetDevInfo;
    table.E_BeginTransaction = useal::E_BeginTransaction;
    table.E_TransmitAPDU = useal::E_TransmitAPDU;
    table.E_EndTransaction = useal::E_EndTransaction;
    table.E_UnblockPin = useal::E_UnblockPin;
    return table;
}

// Filled before the module runs. Each call writes it again, undoing what a caller may have written into it, but with
// the values it already holds: it is never cleared, since another thread may be calling through it.
constinit AUX_FUNCTION_LIST g_auxFunctionList = MakeTable();

} // namespace

CK_RV E_GetAuxFunctionList(AUX_FUNCTION_LIST** list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    g_auxFunctionList = MakeTable();
    *list = &g_auxFunctionList;
    return CKR_OK;
}

CK_RV E_SetTokenLabel(CK_SLOT_ID slotId, void*, void*, void*, const char* label) {
    return P11Export("E_SetTokenLabel", [&]() -> CK_RV {
        if (!label) {
            TRACE_ERROR("pLabel error!");
            return CKR_ARGUMENTS_BAD;
        }
        return OnSlot(slotId, kReadyToken, [&](CSlot& slot) { return slot.GetStore()->SetTokenLabel(label); });
    });
}
