#include "ui/login_ui.h"

#include "foundation/branding.h"
#include "foundation/bytes.h"
#include "foundation/csp_error.h"
#include "foundation/multi_language.h"
#include "foundation/os_info.h"
#include "foundation/trace.h"
#include "p11/environment.h"
#include "slots/slot.h"
#include "slots/slot_event.h"
#include "slots/slot_event_notifier.h"
#include "token/token_base.h"
#include "ui/set_pin_dialog.h"

#include <algorithm>

namespace useal {

namespace {

constexpr UINT_PTR kTimer = 1;
constexpr UINT kTimerPeriodMs = 200;
// The code page of the login (the system's ANSI one) and of the change. The fields take printable ASCII only, so
// both give the same bytes.
constexpr UINT kLoginCodePage = CP_ACP;
constexpr UINT kChangeCodePage = CP_UTF8;

// The provider's error codes that the dialog leaves for its caller.
constexpr uint32_t kNteFail = 0x80090020;
constexpr uint32_t kInvalidChv = 0x8010002A;        // SCARD_E_INVALID_CHV
constexpr uint32_t kRemovedCard = 0x80100069;       // SCARD_W_REMOVED_CARD
constexpr uint32_t kSecurityViolation = 0x8010006A; // SCARD_W_SECURITY_VIOLATION
constexpr uint32_t kNotAuthenticated = 0x8010006F;  // SCARD_W_CARD_NOT_AUTHENTICATED

// The texts of the dialog, by language-text id.
constexpr uint32_t kTextCaption = 20001;
constexpr uint32_t kTextBlocked = 20002;
constexpr uint32_t kTextWrongPin = 20003;
constexpr uint32_t kTextLengthOutOfRange = 20004;
constexpr uint32_t kTextInvalidCharacters = 20005;
constexpr uint32_t kTextInvalidLength = 20006;
constexpr uint32_t kTextRemoved = 20007;
constexpr uint32_t kTextUnknownError = 20008;

constexpr wchar_t kCaption[] = L"Initial Password Verfication";
constexpr wchar_t kLengthCaption[] = L"PIN Verfication";
constexpr wchar_t kBlocked[] = L"USBKEY PIN has been blocked!";
constexpr wchar_t kWrongPin[] = L"User Pin is Wrong! Retry times :";
constexpr wchar_t kLengthOutOfRange[] = L"The PIN length is out of range, please check and reinput!";
constexpr wchar_t kInvalidCharacters[] = L"The initial password has invalid charactors, please check and reinput!";
constexpr wchar_t kInvalidLength[] = L"The initial password's length is out of range, please check and reinput!";
constexpr wchar_t kRemoved[] = L"The token has been removed!";
constexpr wchar_t kUnknownError[] = L"Some unknown error has occured\uFF0Cplease retry or cancel!";

// The PIN as the token takes it, in a buffer that wipes itself: no unwiped narrow copy is ever made.
SecureBytes PinBytes(const SecureText& pin, UINT codePage) {
    SecureBytes bytes;
    const int wide = static_cast<int>(pin.size());
    const int size = wide == 0 ? 0 : WideCharToMultiByte(codePage, 0, pin.c_str(), wide, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return bytes;
    bytes.resize(static_cast<size_t>(size));
    if (WideCharToMultiByte(codePage, 0, pin.c_str(), wide, reinterpret_cast<char*>(bytes.data()), size, nullptr,
                            nullptr) != size)
        bytes.clear();
    return bytes;
}

CSlot* FindSlot(uint32_t slotId) {
    KSCSP11Env* env = GetKSCSP11Env();
    return env != nullptr ? env->m_slotMgr.GetSlot(slotId) : nullptr;
}

std::wstring Text(uint32_t id, const wchar_t* builtIn) {
    return MultiLanguage::GetString(id, builtIn);
}

LONG Width(const RECT& rect) {
    return rect.right - rect.left;
}

LONG Height(const RECT& rect) {
    return rect.bottom - rect.top;
}

} // namespace

CLoginUI::CLoginUI(uint32_t slotId, CWnd* parent) : CDialog(IDD_LOGIN, parent), m_slotId(slotId) {}

// The members go in reverse order of their declaration: the panel, the PIN text, the masked field, the PIN edit.
CLoginUI::~CLoginUI() {
    m_panel.DestroyWindow();
}

void CLoginUI::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_LOGIN_PIN_EDIT, m_pinEdit);
    DDX_Control(dx, IDC_LOGIN_PIN_FIELD, m_pinField);
    DDX_Check(dx, IDC_LOGIN_SOFT_KEYBOARD, m_softKeyboard);
    if (dx.Saving())
        m_pinText.Assign(m_pinEdit.GetText());
    else
        m_pinEdit.SetText(m_pinText.c_str());
}

BOOL CLoginUI::OnInitDialog() {
    CDialog::OnInitDialog();
    MultiLanguage::TranslateDialog(m_hWnd, IDD_LOGIN);
    TRACE("IDD = %d", IDD_LOGIN);

    _EnableLogin(false);
    const uint32_t maxLength = branding::MaxUserPinLength();
    SendMessageW(GetDlgItem(IDC_LOGIN_PIN_EDIT), EM_LIMITTEXT, maxLength, 0);
    m_pinField.SetMaxLength(static_cast<int>(maxLength));

    m_panel.SetShuffle();
    if (m_panel.Create(IDD_SOFT_KEYBOARD, this)) {
        m_panel.SetOwner(m_hWnd);
        m_panel.SetTarget(&m_pinField);
    }

    CenterWindow();
    GetWindowRect(m_hWnd, &m_dialogRect);
    GetWindowRect(m_panel.GetSafeHwnd(), &m_panelRect);

    m_softKeyboard = FALSE;
    if (g_osVersion.IsWinNT4() || g_osVersion.IsWin9x()) {
        // The soft keyboard is not offered on these systems.
        EnableItem(IDC_LOGIN_SOFT_KEYBOARD, false);
        ShowItem(IDC_LOGIN_SOFT_KEYBOARD, false);
    }
    TRACE("not use secure desktop");

    ShowItem(IDC_LOGIN_PIN_FIELD, false);
    ShowItem(IDC_LOGIN_PIN_EDIT, true);
    if (m_panel.GetSafeHwnd() != nullptr) {
        SetWindowPos(m_panel.GetSafeHwnd(), nullptr, 0, 0, Width(m_panelRect), Height(m_panelRect),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(m_panel.GetSafeHwnd(), SW_HIDE);
    }

    CSlot* slot = FindSlot(m_slotId);
    if (slot == nullptr) {
        EndDialog(IDCANCEL);
        return FALSE;
    }
    m_tokenInfo = {};
    if (CStoreBase* store = slot->GetStore())
        store->GetTokenInfo(&m_tokenInfo);
    UpdateData(FALSE);
    m_timerId = SetTimer(m_hWnd, kTimer, kTimerPeriodMs, nullptr);
    BringToFront();
    return TRUE;
}

BOOL CLoginUI::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_LOGIN_PIN_EDIT && HIWORD(wParam) == EN_EDITEX_CHANGE) {
            OnPinFieldChange();
            return TRUE;
        }
        if (HIWORD(wParam) == BN_CLICKED) {
            switch (LOWORD(wParam)) {
            case IDC_LOGIN_BUTTON:
                OnLogin();
                return TRUE;
            case IDC_LOGIN_CANCEL:
                OnCancelButton();
                return TRUE;
            case IDC_LOGIN_SOFT_KEYBOARD:
                OnSoftKeyboardCheck();
                return TRUE;
            case IDC_LOGIN_CHANGE_PIN:
                OnChangePin();
                return TRUE;
            default:
                break;
            }
        }
        break;
    case WM_DESTROY:
        OnDestroy();
        return FALSE;
    case WM_TIMER:
        OnTimer();
        return FALSE;
    case WM_PAINT:
        OnPaint();
        result = 0;
        return TRUE;
    default:
        break;
    }
    return CDialog::OnMessage(message, wParam, lParam, result);
}

bool CLoginUI::_IsLengthInRange() const {
    const size_t length = m_pinText.size();
    return length >= static_cast<uint32_t>(m_tokenInfo.ulMinPinLen) &&
           length <= static_cast<uint32_t>(m_tokenInfo.ulMaxPinLen);
}

bool CLoginUI::_IsPinLengthValid() {
    if (m_softKeyboard)
        m_pinText.Assign(m_pinField.m_strText.view());
    return _IsLengthInRange();
}

void CLoginUI::OnPinFieldChange() {
    UpdateData(TRUE);
    _EnableLogin(_IsLengthInRange());
}

void CLoginUI::OnTimer() {
    if (!m_softKeyboard)
        return;
    if (GetFocus() == GetDlgItem(IDC_LOGIN_PIN_FIELD)) {
        // The masked field never keeps the focus: the physical keyboard has nothing to give it.
        GotoDlgCtrl(GetDlgItem(IDC_LOGIN_SOFT_KEYBOARD));
        m_pinField.ShowCaretMark(TRUE);
    }
    if (m_pinText.view() != m_pinField.m_strText.view()) {
        m_pinText.Assign(m_pinField.m_strText.view());
        _EnableLogin(_IsLengthInRange());
    }
}

void CLoginUI::OnSoftKeyboardCheck() {
    if (!UpdateData(TRUE))
        return;
    const HWND panel = m_panel.GetSafeHwnd();
    if (m_softKeyboard) {
        DWORD start = 0;
        DWORD caret = 0;
        m_pinEdit.GetSel(start, caret);
        m_pinField.SetText(m_pinText.c_str(), static_cast<int>(caret));
        // The dialog grows downward to hold the panel below what it shows in edit mode.
        const RECT place = GrowBelow({Width(m_panelRect), Height(m_panelRect)});
        if (panel != nullptr) {
            SetWindowPos(panel, nullptr, place.left, place.top, Width(place), Height(place),
                         SWP_NOZORDER | SWP_NOACTIVATE);
            m_panel.SetShuffle();
            m_panel.ResetKeys();
            m_panel.BuildLayout();
            m_panel.DrawAllKeys();
            ShowWindow(panel, SW_SHOW);
            InvalidateRect(panel, nullptr, TRUE);
            UpdateWindow(panel);
        }
        ShowItem(IDC_LOGIN_PIN_FIELD, true);
        ShowItem(IDC_LOGIN_PIN_EDIT, false);
        GotoDlgCtrl(GetDlgItem(IDC_LOGIN_BUTTON));
        m_pinField.ShowCaretMark(TRUE);
        return;
    }
    m_pinText.Assign(m_pinField.m_strText.view());
    UpdateData(FALSE);
    const DWORD caret = static_cast<DWORD>(std::min(m_pinField.CaretPosition(), static_cast<int>(m_pinText.size())));
    m_pinEdit.SetSel(caret, caret);
    SendMessageW(m_pinEdit.GetSafeHwnd(), EM_SCROLLCARET, 0, 0);
    if (panel != nullptr) {
        ShowWindow(panel, SW_HIDE);
        SetWindowPos(panel, nullptr, 0, 0, Width(m_panelRect), Height(m_panelRect), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowPos(m_hWnd, nullptr, 0, 0, Width(m_dialogRect), Height(m_dialogRect),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    ShowItem(IDC_LOGIN_PIN_FIELD, false);
    ShowItem(IDC_LOGIN_PIN_EDIT, true);
    // SetFocus, not the dialog's navigation, which would select the whole text and lose the caret.
    SetFocus(m_pinEdit.GetSafeHwnd());
    UpdateWindow(m_hWnd);
    if (m_parent != nullptr)
        UpdateWindow(m_parent);
}

void CLoginUI::OnLogin() {
    if (!UpdateData(TRUE))
        return;
    if (!_IsPinLengthValid()) {
        const std::wstring text = Text(kTextLengthOutOfRange, kLengthOutOfRange);
        const std::wstring caption = Text(kTextCaption, kLengthCaption);
        MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONEXCLAMATION);
        m_pinText.Clear();
        m_pinField.Clear();
        _EnableLogin(false);
        UpdateData(FALSE);
        return;
    }
    m_loginResult = _VerifyPin();
    // Whatever the card said, this try's PIN leaves the dialog's memory: from both fields, as the one not in use may
    // still hold what was carried across to the other.
    m_pinText.Clear();
    m_pinEdit.Clear();
    m_pinField.Clear();
    if (m_loginResult == 1) {
        OnOK();
        return;
    }
    if (m_softKeyboard) {
        GotoDlgCtrl(GetDlgItem(IDC_LOGIN_SOFT_KEYBOARD));
        m_pinField.ShowCaretMark(TRUE);
    } else {
        GotoDlgCtrl(m_pinEdit.GetSafeHwnd());
    }
    _EnableLogin(false);
    if (m_tokenRemoved || m_pinBlocked)
        OnCancel();
}

int CLoginUI::_VerifyPin() {
    CSlot* slot = FindSlot(m_slotId);
    if (slot == nullptr)
        return 0;
    if (slot->GetLoginState() == LOGIN_SO) {
        SetCspLastError(kSecurityViolation);
        return 0;
    }
    const SecureBytes pin = PinBytes(m_pinText, kLoginCodePage);
    const CK_RV result = slot->LoginToToken(CKU_USER, pin.data(), static_cast<uint32_t>(pin.size()));
    if (result != CKR_OK) {
        _ReportFailure(*slot, result);
        return 0;
    }
    if (slot->CheckUpdate() != CKR_OK) {
        SetCspLastError(kNteFail);
        return 0;
    }
    return 1;
}

int CLoginUI::_ChangePin(const SecureText& oldPin, const SecureText& newPin) {
    CSlot* slot = FindSlot(m_slotId);
    if (slot == nullptr)
        return 0;
    const SecureBytes oldBytes = PinBytes(oldPin, kChangeCodePage);
    const SecureBytes newBytes = PinBytes(newPin, kChangeCodePage);
    const CK_RV result = slot->ChangePIN(CKU_USER, oldBytes.data(), static_cast<uint32_t>(oldBytes.size()),
                                         newBytes.data(), static_cast<uint32_t>(newBytes.size()));
    if (result != CKR_OK) {
        _ReportFailure(*slot, result);
        return 0;
    }
    if (slot->CheckUpdate() != CKR_OK) {
        SetCspLastError(kNteFail);
        return 0;
    }
    return 1;
}

void CLoginUI::_ReportFailure(CSlot& slot, CK_RV result) {
    // One event to the other processes of the terminal session, nothing at its end.
    const auto announce = [&](uint32_t event) { const CSlotEventNotifier posted(slot.GetSlotID(), event, 0); };
    switch (result) {
    case CKR_PIN_INCORRECT: {
        // A record that the read leaves unfilled counts as no tries left.
        PinInfo info{};
        CTokenBase* token = slot.GetToken();
        // Without a driver the token is gone, as when the read fails on the device.
        const CK_RV read = token != nullptr ? token->GetPinInfo(&info) : CKR_DEVICE_ERROR;
        if (info.userTriesLeft > 0) {
            // The number is appended, never formatted into the text: a language text is no format.
            _Tell(Text(kTextWrongPin, kWrongPin) + L" " + std::to_wstring(info.userTriesLeft));
            GotoDlgCtrl(GetDlgItem(IDC_LOGIN_PIN_EDIT));
            announce(KS_EVENT_LOGIN_FAILED);
            SetCspLastError(kNotAuthenticated);
        } else if (read == CKR_DEVICE_ERROR) {
            _Tell(Text(kTextRemoved, kRemoved));
            m_tokenRemoved = TRUE;
            SetCspLastError(kRemovedCard);
        } else {
            _Tell(Text(kTextBlocked, kBlocked));
            m_pinBlocked = TRUE;
            announce(KS_EVENT_PIN_LOCKED);
            SetCspLastError(kNotAuthenticated);
        }
        break;
    }
    case CKR_PIN_INVALID:
        _Tell(Text(kTextInvalidCharacters, kInvalidCharacters));
        SetCspLastError(kInvalidChv);
        break;
    case CKR_PIN_LEN_RANGE:
        _Tell(Text(kTextInvalidLength, kInvalidLength));
        SetCspLastError(kInvalidChv);
        break;
    case CKR_PIN_LOCKED:
        _Tell(Text(kTextBlocked, kBlocked));
        m_pinBlocked = TRUE;
        announce(KS_EVENT_PIN_LOCKED);
        SetCspLastError(kNotAuthenticated);
        break;
    default:
        if (slot.GetToken() == nullptr) {
            _Tell(Text(kTextRemoved, kRemoved));
            m_tokenRemoved = TRUE;
        } else {
            _Tell(Text(kTextUnknownError, kUnknownError));
        }
        SetCspLastError(kRemovedCard);
        break;
    }
}

void CLoginUI::_Tell(const std::wstring& text) const {
    const std::wstring caption = Text(kTextCaption, kCaption);
    MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_ICONEXCLAMATION | MB_TOPMOST);
}

void CLoginUI::OnChangePin() {
    m_loginResult = 0;
    CDialogSetPIN change(m_tokenInfo, this);
    if (KSCSP11Env* env = GetKSCSP11Env())
        change.SetLanguageId(static_cast<int>(env->m_ConfigCentre.lang_id));
    while (m_loginResult == 0 && !m_tokenRemoved && !m_pinBlocked) {
        change.ClearTexts();
        if (change.DoModal() != IDOK) {
            m_loginResult = 0;
            UpdateWindow(m_hWnd);
            if (m_parent != nullptr)
                UpdateWindow(m_parent);
            return;
        }
        m_loginResult = _ChangePin(change.OldPin(), change.NewPin());
    }
    OnOK();
}

void CLoginUI::OnPaint() {
    PAINTSTRUCT paint{};
    BeginPaint(m_hWnd, &paint);
    if (m_panel.GetSafeHwnd() != nullptr)
        ShowWindow(m_panel.GetSafeHwnd(), m_softKeyboard ? SW_SHOW : SW_HIDE);
    EndPaint(m_hWnd, &paint);
}

void CLoginUI::OnDestroy() {
    if (m_timerId != 0) {
        KillTimer(m_hWnd, kTimer);
        m_timerId = 0;
    }
    m_panel.DestroyWindow();
    // No copy of the PIN outlives the window.
    m_pinText.Clear();
    m_pinEdit.Clear();
    m_pinField.m_strText.Clear();
    if (m_parent != nullptr)
        UpdateWindow(m_parent);
}

void CLoginUI::OnCancelButton() {
    EndDialog(IDCANCEL);
}

} // namespace useal
