// The login gate of the private-key operations, the PIN prompt, the PIN parameters and the user keys. The user logged
// in through any interface of the process passes at once; otherwise the PIN that the store keeps from the last login
// of the terminal session is tried, and only then is the user asked, in the module's own dialog. A silent context,
// or one that needs no token, is refused instead of asked.
#include "csp/context.h"

#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"
#include "slots/slot_event_notifier.h"
#include "token/application_left.h"
#include "ui/login_ui.h"

#include <cstring>

namespace useal {
namespace {

bool HasUsableToken(const CSlot& slot) {
    return slot.IsTokenPresent() && slot.IsTokenRecognized() && const_cast<CSlot&>(slot).GetToken() != nullptr;
}

// The PIN of a parameter: NUL-terminated text, read no further than the longest PIN a token takes and a terminator.
constexpr size_t kLongestPinText = 256;

} // namespace

BOOL CCspContext::_LoginWithUIMgr() {
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    if (!HasUsableToken(*slot))
        return CspFail(static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
    if (slot->GetLoginState() == LOGIN_USER) {
        if (!g_needReLogin.exchange(false))
            TRACE("User has logined in!");
        return TRUE;
    }
    if (NeedsToken() && !IsSilent())
        return _LoginAsUserUI();
    TRACE("_LoginWithUIMgr  SCARD_W_CARD_NOT_AUTHENTICATED bShow[0x%08X],m_bAlreadyShowUI[0x%08X],bIsNeedToken[0x%08X],"
          "bIsSilent[0x%08X]",
          0u, static_cast<unsigned>(m_bAlreadyShowUI), static_cast<unsigned>(m_acquireFlags[2]),
          static_cast<unsigned>(m_acquireFlags[1]));
    return CspFail(static_cast<uint32_t>(SCARD_W_CARD_NOT_AUTHENTICATED));
}

BOOL CCspContext::_LoginAsUserUI() {
    TRACE_SCOPE("_LoginAsUserUI");
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    if (!HasUsableToken(*slot))
        return CspFail(static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
    if (slot->GetLoginState() == LOGIN_USER)
        return TRUE;

    // The PIN of the last login of the terminal session, which costs no prompt. A wrong one costs a try on the card,
    // but it was right when it was cached and the other processes forget it when the PIN changes.
    if (CStoreBase* store = slot->GetStore()) {
        CachedPin cached{};
        if (store->GetGlobalCache(cached) == CKR_OK && cached[0] != 0) {
            const size_t length = strnlen(reinterpret_cast<const char*>(cached.data()), cached.size());
            if (slot->LoginToToken(CKU_USER, cached.data(), static_cast<uint32_t>(length)) == CKR_OK) {
                TRACE("pSlot->LoginToToken succed");
                slot->CheckUpdate();
                return TRUE;
            }
            TRACE("pSlot->LoginToToken failed");
        }
    }

    // No framework thread object here has a main window: the dialog has no owner and comes to the front itself. A
    // dialog that ends without a login stores why; what stands before it covers a dialog that could not say.
    SetCspLastError(static_cast<uint32_t>(SCARD_W_CARD_NOT_AUTHENTICATED));
    CLoginUI dialog(m_slotId, nullptr);
    if (dialog.DoModal() == IDCANCEL)
        return CspFail(static_cast<uint32_t>(SCARD_W_CANCELLED_BY_USER));
    if (dialog.GetLoginResult() == 0)
        return FALSE;
    m_bAlreadyShowUI = 1;
    return TRUE;
}

BOOL CCspContext::OnSetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    switch (dwParam) {
    case PP_CLIENT_HWND:
        TRACE("OnSetProvParam PP_CLINT_HWND dwParam = 0x%08x", static_cast<unsigned>(dwParam));
        return CspFail(static_cast<uint32_t>(NTE_BAD_TYPE));
    case PP_ADMIN_PIN:
        TRACE("OnSetProvParam PP_ADMIN_PIN dwParam = 0x%08x, dwFlags = 0x%08x", static_cast<unsigned>(dwParam),
              static_cast<unsigned>(dwFlags));
        return CspFail(static_cast<uint32_t>(NTE_BAD_TYPE));
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
        break;
    default:
        TRACE("Error: CPSetProvParam() unknown flag dwParam = 0x%08x", static_cast<unsigned>(dwParam));
        return CspFail(static_cast<uint32_t>(NTE_BAD_TYPE));
    }

    // A context without a slot has no token to log in to or out of.
    CSlot* slot = _GetSlot();
    if (!slot)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    if (!pbData)
        return slot->Logoff() == CKR_OK ? TRUE : CspFail(static_cast<uint32_t>(NTE_FAIL));
    if (slot->GetLoginState() == LOGIN_SO)
        return CspFail(static_cast<uint32_t>(SCARD_W_SECURITY_VIOLATION));

    const size_t length = strnlen(reinterpret_cast<const char*>(pbData), kLongestPinText);
    if (length == kLongestPinText)
        return CspFail(static_cast<uint32_t>(SCARD_E_INVALID_CHV));
    const CK_RV login = slot->LoginToToken(CKU_USER, pbData, static_cast<uint32_t>(length));
    TRACE_WARN("Login rv = 0x%08X", static_cast<unsigned>(login));
    switch (login) {
    case CKR_OK:
        return TRUE;
    case CKR_PIN_LOCKED: {
        const CSlotEventNotifier announce(slot->GetSlotID(), KS_EVENT_PIN_LOCKED, 0);
        return CspFail(static_cast<uint32_t>(SCARD_W_CHV_BLOCKED));
    }
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        return CspFail(static_cast<uint32_t>(SCARD_E_INVALID_CHV));
    default:
        return CspFail(static_cast<uint32_t>(SCARD_W_WRONG_CHV));
    }
}

BOOL CCspContext::OnGetUserKey(DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    if (!phUserKey)
        return CspFail(ERROR_INVALID_PARAMETER);
    if (!m_containerObject)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    TRACE("OnGetUserKey strContainerName = %s, dwKeySpec = %d", _ContainerNameA().c_str(), static_cast<int>(dwKeySpec));
    if (dwKeySpec == 0 || dwKeySpec > 3)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    *phUserKey = 0;
    const auto holds = [&](int32_t index) { return m_containerObject->GetHandle(index) != 0; };
    switch (dwKeySpec) {
    case AT_KEYEXCHANGE:
        if (!holds(RSA_EXCHANGE_PUBKEY_INDEX) && !holds(RSA_EXCHANGE_PRVKEY_INDEX))
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET));
        *phUserKey = kExchangePairHandle;
        return TRUE;
    case AT_SIGNATURE:
        if (!holds(RSA_SIGNATURE_PUBKEY_INDEX) && !holds(RSA_SIGNATURE_PRVKEY_INDEX))
            return CspFail(static_cast<uint32_t>(NTE_NO_KEY));
        *phUserKey = kSignaturePairHandle;
        return TRUE;
    default:
        TRACE("default,the dwKeySpec == %d", static_cast<int>(dwKeySpec));
        return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET));
    }
}

} // namespace useal
