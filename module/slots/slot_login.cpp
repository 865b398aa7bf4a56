#include "crypto/des.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "share/source/share_memory.h"
#include "slots/slot.h"
#include "slots/slot_environment.h"
#include "slots/slot_event_notifier.h"
#include "slots/slot_manager.h"

#include <build_settings.h>

#include <algorithm>
#include <span>

namespace useal {
namespace {

// What every login sets in the stored token flags.
constexpr uint32_t kLoginFlags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
// The PIN-state bits of one PIN (count low, final try, locked), and with its to-be-changed bit: the user's, or the
// SO's four bits higher.
constexpr uint32_t kSoPinStateFlags = kUserPinStateFlags << kSoPinFlagShift;
constexpr uint32_t kUserPinFlags = kUserPinStateFlags | CKF_USER_PIN_TO_BE_CHANGED;
constexpr uint32_t kSoPinFlags = kUserPinFlags << kSoPinFlagShift;
static_assert(kSoPinFlags ==
              (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED));

bool IsKnownUserType(uint32_t userType) {
    return userType == CKU_SO || userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC;
}

bool InRange(const CK_TOKEN_INFO& info, uint32_t length) {
    return length >= info.ulMinPinLen && length <= info.ulMaxPinLen;
}

// Whether the store caches exactly this PIN, as it keeps it: zero-padded to the cache's size.
bool IsCachedPin(CStoreBase& store, const uint8_t* pin, uint32_t length) {
    if (!pin || length > kPinCacheSize)
        return false;
    CachedPin cached;
    if (store.GetGlobalCache(cached) != CKR_OK)
        return false;
    CachedPin tried;
    std::copy_n(pin, length, tried.begin());
    return cached == tried;
}

// Runs `work` on the shared slot table under its lock, when some process of the session has made it. `work` answers
// whether it changed the table, so that the other sessions' copies follow.
template <class Work>
void OnSharedSlotTable(Work work) {
    CShareMemory memory;
    if (memory.Open(SharedSlotTableName(), false) != kIpcOk || memory.Lock() != kIpcOk)
        return;
    const LockShareMemoryHolder held(&memory.GetMutex());
    if (SharedSlotTable* table = memory.PayloadAs<SharedSlotTable>(); table && work(*table))
        memory.IncreaseVersion();
}

// The shared slot table keeps a user PIN for the silent logins of the SKF layer, enciphered as the store's cache is.
// A PIN that the card refused, or that a change replaced, must not be tried again: with `pin`, the entries of the slot
// that hold exactly that PIN are emptied; without, every entry of the slot is.
void ForgetSharedUserPin(uint32_t slotId, const uint8_t* pin, uint32_t length) {
    if (pin && length > kPinCacheSize)
        return;
    OnSharedSlotTable([&](SharedSlotTable& table) {
        bool changed = false;
        for (SharedSlotItem& item : table.items) {
            if (item.slotId != slotId || item.userPinLen == 0)
                continue;
            if (pin) {
                if (item.userPinLen != kPinCacheSize)
                    continue;
                CachedPin cached;
                DesEcbDecrypt(cached.data(), item.userPin, kPinCacheSize, settings::kPinCacheKey.data());
                CachedPin tried;
                std::copy_n(pin, length, tried.begin());
                if (cached != tried)
                    continue;
            }
            item.userPinLen = 0;
            Wipe(item.userPin, sizeof item.userPin);
            changed = true;
        }
        return changed;
    });
}

} // namespace

CK_RV CSlot::LoginToToken(uint32_t userType, const uint8_t* pin, uint32_t length) {
    TRACE_SCOPE("LoginToToken");
    if (!m_pStore || !m_pToken)
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info{};
    RETURN_IF_FAILED(m_pStore->GetTokenInfo(&info));
    if (!InRange(info, length))
        return CKR_PIN_LEN_RANGE;
    if (!IsKnownUserType(userType))
        return CKR_ARGUMENTS_BAD;

    if (userType == CKU_SO) {
        const CK_RV verified = m_pToken->VerifyPIN(1, CKU_SO, pin, length);
        // The SO's verification tells of the SO PIN alone: the user PIN's state and the token's other flags stay.
        const uint32_t soState = m_pToken->GetTokenFlags() & kSoPinStateFlags;
        m_pStore->SetTokenInfoFlag((static_cast<uint32_t>(info.flags) & ~kSoPinStateFlags) | soState | kLoginFlags);
        if (verified != CKR_OK)
            return verified;
        // C_InitPIN proves the SO's login with it: only a PIN that the card took may stand for it.
        m_soPinDigest = m_pToken->GetPKIPin(pin, length);
        m_LoginState = LOGIN_SO;
        _ResetTimeout();
        TRACE("LoginToToken::slot_id=%d,m_LoginState = LOGIN_SO", m_slotId);
        return CKR_OK;
    }

    const CK_RV verified = m_pToken->VerifyPIN(1, CKU_USER, pin, length);
    if (verified == CKR_DEVICE_ERROR || verified == CKR_PIN_EXPIRED || verified == CKR_CANCEL)
        return verified;
    CK_TOKEN_INFO now{};
    if (m_pStore->GetTokenInfo(&now) == CKR_OK) {
        const uint32_t flags = static_cast<uint32_t>(now.flags);
        const uint32_t updated = verified == CKR_OK ? flags & ~kUserPinStateFlags : flags | m_pToken->GetTokenFlags();
        if (updated != static_cast<uint32_t>(info.flags))
            m_pStore->SetTokenInfoFlag(updated);
    }
    if (verified != CKR_OK) {
        // A cached PIN that the card refuses would cost one more try at every silent login until the PIN locks.
        if (verified == CKR_PIN_INCORRECT || verified == CKR_PIN_LOCKED) {
            if (IsCachedPin(*m_pStore, pin, length))
                m_pStore->SetGlobalCache(pin, 0);
            ForgetSharedUserPin(m_slotId, pin, length);
        }
        return verified;
    }

    m_pStore->SetGlobalCache(pin, length);
    const uint32_t before = m_LoginState;
    if (userType == CKU_USER) {
        m_LoginState = LOGIN_USER;
        _ResetTimeout();
    }
    TRACE("LoginToToken::slot_id=%d,m_LoginState = LOGIN_USER", m_slotId);
    // The card may take the PIN and then fail the reads of the private file (a service restart, a pulled card): a
    // login that the caller is told failed must not stand, since no refresh takes in a private file that the login
    // could not open, and every caller would then find the slot logged in without its private objects.
    const CK_RV built = m_pStore->BuildInfo(false);
    if (built != CKR_OK && userType == CKU_USER && before != LOGIN_USER)
        Logoff();
    return built;
}

CK_RV CSlot::Logoff() {
    m_LoginState = LOGIN_GUEST;
    // The SO PIN is kept for the SO's own calls alone: once the SO is gone nothing needs it, and it opens the card.
    m_soPinDigest = SecureBytes();
    TRACE("Logoff::slot_id=%d,m_LoginState = LOGIN_GUEST", m_slotId);
    if (m_pStore)
        m_pStore->OnLogoff();
    _ResetTimeout();
    return CKR_OK;
}

CK_RV CSlot::ChangePIN(uint32_t userType, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                       uint32_t newLength) {
    if (!m_pStore || !m_pToken)
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_TOKEN_INFO info{};
    RETURN_IF_FAILED(m_pStore->GetTokenInfo(&info));
    if (!IsKnownUserType(userType))
        return CKR_ARGUMENTS_BAD;
    if (!InRange(info, oldLength) || !InRange(info, newLength))
        return CKR_PIN_LEN_RANGE;
    // A context-specific login is the user's: its PIN is the user PIN, never the SO's.
    const uint32_t pinOwner = userType == CKU_SO ? CKU_SO : CKU_USER;
    RETURN_IF_FAILED(m_pToken->ChangePIN(pinOwner, oldPin, oldLength, newPin, newLength));
    // The silent logins must not go on with the old user PIN, which would cost a try each, should the login with the
    // new one fail; that login caches the new one.
    if (pinOwner == CKU_USER) {
        m_pStore->SetGlobalCache(nullptr, 0);
        ForgetSharedUserPin(m_slotId, nullptr, 0);
    }
    {
        // The other processes log the slot out: their login was with the old PIN.
        const CSlotEventNotifier changed(m_slotId, KS_EVENT_PIN_CHANGED, 0);
    }
    const uint32_t changedFlags = pinOwner == CKU_SO ? kSoPinFlags : kUserPinFlags;
    m_pStore->SetTokenInfoFlag((static_cast<uint32_t>(info.flags) & ~changedFlags) | kLoginFlags);
    return LoginToToken(userType, newPin, newLength);
}

void CSlot::ForgetUserPin() {
    if (m_pStore)
        m_pStore->SetGlobalCache(nullptr, 0);
    ForgetSharedUserPin(m_slotId, nullptr, 0);
}

// Zero-padded to the cache's size, as the store keeps its cache. Only the items that the table counts are slots; the
// others are zero and would match slot 0.
void CSlot::CacheSharedUserPin(const uint8_t* pin, uint32_t length) {
    OnSharedSlotTable([&](SharedSlotTable& table) {
        const uint32_t count = std::min(table.ulTotalSlotCount, kSharedSlotItems);
        for (SharedSlotItem& item : std::span(table.items, count)) {
            if (item.slotId != m_slotId)
                continue;
            SecureArray<kPinCacheSize> plain;
            std::copy_n(pin, std::min<uint32_t>(length, kPinCacheSize), plain.begin());
            Wipe(item.userPin, sizeof item.userPin);
            DesEcbEncrypt(item.userPin, plain.data(), kPinCacheSize, settings::kPinCacheKey.data());
            item.userPinLen = kPinCacheSize;
            return true;
        }
        return false;
    });
}

std::optional<CachedPin> CSlot::SharedUserPin() const {
    std::optional<CachedPin> found;
    OnSharedSlotTable([&](const SharedSlotTable& table) {
        const uint32_t count = std::min(table.ulTotalSlotCount, kSharedSlotItems);
        for (const SharedSlotItem& item : std::span(table.items, count)) {
            if (item.slotId != m_slotId || item.userPinLen == 0)
                continue;
            // CacheSharedUserPin writes whole cipher blocks of the cache's size; any other length is a damaged item.
            if (item.userPinLen == kPinCacheSize) {
                CachedPin pin;
                DesEcbDecrypt(pin.data(), item.userPin, kPinCacheSize, settings::kPinCacheKey.data());
                found = pin;
            }
            break;
        }
        return false;
    });
    return found;
}

void CSlot::KeepSoPin(const uint8_t* pin, uint32_t length) {
    if (m_pToken)
        m_soPinDigest = m_pToken->GetPKIPin(pin, length);
}

CK_RV CSlot::GetSessionState(const ISlotSession& session, CK_SESSION_INFO* info) const {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const uint32_t state = m_LoginState;
    if (session.IsReadWrite()) {
        info->flags |= CKF_RW_SESSION;
        info->state = state == LOGIN_SO     ? CKS_RW_SO_FUNCTIONS
                      : state == LOGIN_USER ? CKS_RW_USER_FUNCTIONS
                                            : CKS_RW_PUBLIC_SESSION;
    } else {
        // An SO login shows as public in a read-only session.
        info->state = state == LOGIN_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

} // namespace useal
