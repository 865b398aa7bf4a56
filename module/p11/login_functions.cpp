// The login, logout and PIN calls. The login state is the slot's: these functions test it through the state of the
// calling session, and change it for every session of the slot. Failed logins, locked PINs and PIN changes are told
// to the other processes of the terminal session, which log the slot out. No PIN reaches the trace.
#include "p11/login_functions.h"

#include "foundation/branding.h"
#include "foundation/trace.h"
#include "p11/environment.h"
#include "p11/session_functions.h"
#include "slots/slot_event.h"
#include "slots/slot_event_notifier.h"
#include "token/token_base.h"

namespace useal {
namespace {

// The token flags that these calls write, as the standard numbers them.
constexpr uint32_t kUserPinBits = kUserPinStateFlags | CKF_USER_PIN_TO_BE_CHANGED;
constexpr uint32_t kSoPinBits = kUserPinBits << kSoPinFlagShift;
static_assert(kUserPinBits == 0xF0000 && kSoPinBits == 0xF00000);
constexpr uint32_t kAfterSoPinChange = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
constexpr uint32_t kAfterUserPinChange = kAfterSoPinChange | CKF_USER_PIN_INITIALIZED;

// A PIN is bytes, of which the caller gives the count: a null one may only be empty.
bool ReadablePin(const CK_UTF8CHAR* pin, CK_ULONG length) {
    return pin || length == 0;
}

bool FitsLimits(CK_ULONG length, uint32_t minimum, uint32_t maximum) {
    return length >= minimum && length <= maximum;
}

// A PIN that the calls set must also fit the limits of the token's information, against which every login tests the
// length of any PIN: one outside them could never be presented again, and would lock its owner out.
bool LoginAccepts(const CK_TOKEN_INFO& info, CK_ULONG length) {
    return FitsLimits(length, static_cast<uint32_t>(info.ulMinPinLen), static_cast<uint32_t>(info.ulMaxPinLen));
}

void Announce(const CSlot& slot, uint32_t event) {
    const CSlotEventNotifier announce(slot.GetSlotID(), event, 0);
}

CK_ULONG SessionState(const CSlot& slot, const CP11Session& session) {
    CK_SESSION_INFO info{};
    slot.GetSessionState(session, &info);
    return info.state;
}

bool HasUsableToken(CSlot& slot) {
    return slot.IsTokenPresent() && slot.IsTokenRecognized() && slot.GetToken();
}

// Why the login that the caller asks for is refused in this state, or CKR_OK when it may go on.
CK_RV RefusedLogin(const CP11SessionManager& sessions, const CSlot& slot, CK_USER_TYPE userType, CK_ULONG state) {
    switch (userType) {
    case CKU_SO:
        if (sessions.HasROSession(slot.GetSlotID()))
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (state == CKS_RW_SO_FUNCTIONS)
            return CKR_USER_ALREADY_LOGGED_IN;
        if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return CKR_OK;
    case CKU_USER:
        if (state == CKS_RW_SO_FUNCTIONS)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS)
            return CKR_USER_ALREADY_LOGGED_IN;
        return CKR_OK;
    case CKU_CONTEXT_SPECIFIC:
        return CKR_OK;
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

// What the card's verification becomes for the caller, and what the other processes are told of it.
CK_RV AnswerLogin(const CSlot& slot, CK_RV verified) {
    switch (verified) {
    case CKR_OK:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_ARGUMENTS_BAD:
        return verified;
    case CKR_PIN_LEN_RANGE:
        // A length that no PIN of the token has is a wrong PIN, and costs no try.
        return CKR_PIN_INCORRECT;
    case CKR_PIN_LOCKED:
        Announce(slot, KS_EVENT_PIN_LOCKED);
        return verified;
    default:
        Announce(slot, KS_EVENT_LOGIN_FAILED);
        return verified;
    }
}

} // namespace

CK_RV _C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    if (!ReadablePin(pin, pinLength))
        return CKR_ARGUMENTS_BAD;
    const CP11SessionManager& sessions = GetKSCSP11Env()->m_sessionMgr;
    // The lock is taken for a context-specific login with a public key too, which asks nothing of the card: the
    // key is looked up in the slot's objects, which another thread may be replacing meanwhile.
    return InLockedSession(session, [&](CP11Session& s, CSlot& slot) -> CK_RV {
        if (!slot.GetToken())
            return CKR_TOKEN_NOT_PRESENT;
        const CK_ULONG state = SessionState(slot, s);
        TRACE("C_Login: user type %u, session state %u", static_cast<unsigned>(userType), static_cast<unsigned>(state));
        if (const CK_RV refused = RefusedLogin(sessions, slot, userType, state); refused != CKR_OK)
            return refused;

        uint32_t operation = 0;
        if (userType == CKU_CONTEXT_SPECIFIC) {
            operation = s.ContextLoginOperation();
            if (!operation)
                return CKR_OPERATION_NOT_INITIALIZED;
            const CP11ObjBase* key = slot.GetObject(s.OperationKeyHandle(operation));
            if (!key)
                return CKR_KEY_HANDLE_INVALID;
            // A key that anybody may use needs no PIN; the mark holds for this operation and this key alone.
            if (!key->IsPrivate()) {
                s.SetContextLogin(operation);
                return CKR_OK;
            }
        }

        const uint32_t before = slot.GetLoginState();
        const CK_RV verified =
            slot.LoginToToken(static_cast<uint32_t>(userType), pin, static_cast<uint32_t>(pinLength));
        const CK_RV answer = AnswerLogin(slot, verified);
        // The card may take the PIN and the private objects then fail to load: a login that the caller is told
        // failed leaves nobody logged in.
        if (answer != CKR_OK && slot.GetLoginState() != before)
            slot.Logoff();
        if (answer == CKR_OK && operation)
            s.SetContextLogin(operation);
        return answer;
    });
}

CK_RV _C_Logout(CK_SESSION_HANDLE session) {
    return InLockedSession(session, [](CP11Session& s, CSlot& slot) -> CK_RV {
        const CK_ULONG state = SessionState(slot, s);
        if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
            return CKR_USER_NOT_LOGGED_IN;
        return slot.Logoff();
    });
}

CK_RV _C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    if (!ReadablePin(pin, pinLength))
        return CKR_ARGUMENTS_BAD;
    return InLockedSession(session, CKR_SLOT_ID_INVALID, [&](CP11Session& s, CSlot& slot) -> CK_RV {
        if (!HasUsableToken(slot))
            return CKR_TOKEN_NOT_PRESENT;
        slot.CheckUpdate();
        CStoreBase* store = slot.GetStore();
        CK_TOKEN_INFO info{};
        if (!store || store->GetTokenInfo(&info) != CKR_OK)
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (SessionState(slot, s) != CKS_RW_SO_FUNCTIONS)
            return CKR_USER_NOT_LOGGED_IN;
        // A PIN that no login accepts would leave the user locked out until the SO sets another.
        if (!FitsLimits(pinLength, branding::MinUserPinLength(), branding::MaxUserPinLength()) ||
            !LoginAccepts(info, pinLength))
            return CKR_PIN_LEN_RANGE;

        const CK_RV reloaded =
            slot.GetToken()->ReloadUserPin(slot.GetSoPinDigest(), pin, static_cast<uint32_t>(pinLength));
        if (reloaded != CKR_OK)
            return reloaded;
        slot.ForgetUserPin();
        const uint32_t flags = (static_cast<uint32_t>(info.flags) & ~kUserPinStateFlags) | CKF_USER_PIN_TO_BE_CHANGED;
        const CK_RV written = store->SetTokenInfoFlag(flags);
        Announce(slot, KS_EVENT_PIN_CHANGED);
        return written;
    });
}

CK_RV _C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
                CK_ULONG newLength) {
    if (!ReadablePin(oldPin, oldLength) || !ReadablePin(newPin, newLength))
        return CKR_ARGUMENTS_BAD;
    return InLockedSession(session, CKR_SLOT_ID_INVALID, [&](CP11Session& s, CSlot& slot) -> CK_RV {
        CTokenBase* token = slot.GetToken();
        if (!token)
            return CKR_TOKEN_NOT_PRESENT;
        slot.CheckUpdate();
        CStoreBase* store = slot.GetStore();
        CK_TOKEN_INFO info{};
        if (!store || store->GetTokenInfo(&info) != CKR_OK)
            return CKR_TOKEN_NOT_RECOGNIZED;

        uint32_t pinOwner = CKU_USER;
        switch (SessionState(slot, s)) {
        case CKS_RW_SO_FUNCTIONS:
            pinOwner = CKU_SO;
            if (!FitsLimits(oldLength, branding::MinSoPinLength(), branding::MaxSoPinLength()) ||
                !FitsLimits(newLength, branding::MinSoPinLength(), branding::MaxSoPinLength()))
                return CKR_PIN_LEN_RANGE;
            break;
        case CKS_RW_USER_FUNCTIONS:
        case CKS_RW_PUBLIC_SESSION:
            if (!FitsLimits(oldLength, branding::MinUserPinLength(), branding::MaxUserPinLength()) ||
                !FitsLimits(newLength, branding::MinUserPinLength(), branding::MaxUserPinLength()))
                return CKR_PIN_LEN_RANGE;
            break;
        default:
            return CKR_SESSION_READ_ONLY;
        }
        if (!LoginAccepts(info, newLength))
            return CKR_PIN_LEN_RANGE;

        // The card checks the old PIN.
        const CK_RV changed = token->ChangePIN(pinOwner, oldPin, static_cast<uint32_t>(oldLength), newPin,
                                               static_cast<uint32_t>(newLength));
        const uint32_t pinFlags = token->GetTokenFlags();
        const uint32_t flags = static_cast<uint32_t>(info.flags);
        if (changed != CKR_OK) {
            // The tries that the card counted are recorded; the login made with a PIN now in doubt ends.
            store->SetTokenInfoFlag(flags | pinFlags);
            slot.Logoff();
            return changed;
        }
        if (pinOwner == CKU_SO) {
            // C_InitPIN proves the SO's login with the SO PIN that the slot keeps.
            slot.KeepSoPin(newPin, static_cast<uint32_t>(newLength));
        } else {
            slot.ForgetUserPin();
        }
        Announce(slot, KS_EVENT_PIN_CHANGED);
        const uint32_t updated = pinOwner == CKU_SO ? (flags & ~kSoPinBits) | kAfterSoPinChange
                                                    : (flags & ~kUserPinBits) | kAfterUserPinChange;
        return store->SetTokenInfoFlag(updated);
    });
}

} // namespace useal
