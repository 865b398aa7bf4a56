#include "ui/set_pin_dialog.h"

#include "foundation/multi_language.h"
#include "foundation/os_info.h"
#include "foundation/text.h"
#include "ui/resource.h"

#include <algorithm>
#include <climits>

namespace useal {

namespace {

constexpr UINT_PTR kTimer = 1;
constexpr UINT kTimerPeriodMs = 200;
// What a masked field may send when it is clicked, with its window as wParam.
constexpr UINT kFieldClicked = 0x0809;

constexpr COLORREF kLowColour = 0x000000FF;
constexpr COLORREF kMidColour = 0x0000C0C0;
constexpr COLORREF kHighColour = 0x0000FF00;

// A PIN longer than this is no PIN that the dialog takes, whatever the token says.
constexpr CK_ULONG kLongestPin = 32;

constexpr wchar_t kNotIdentical[] = L"The new PINs are not identical. Please check";
constexpr wchar_t kLengthLimits[] = L"Please input %d - %d bytes user PIN";

// Each edit, the masked field over it: the field that stands for the edit while the soft keyboard is on.
struct FieldPair {
    int edit;
    int field;
};
constexpr FieldPair kPairs[] = {
    {IDC_OLD_PIN_EDIT, IDC_OLD_PIN_FIELD},
    {IDC_NEW_PIN_EDIT, IDC_NEW_PIN_FIELD},
    {IDC_CONFIRM_PIN_EDIT, IDC_CONFIRM_PIN_FIELD},
};

// The pair that an edit or a field belongs to; the old PIN's for any other id.
const FieldPair& PairOf(int id) {
    for (const FieldPair& pair : kPairs)
        if (pair.edit == id || pair.field == id)
            return pair;
    return kPairs[0];
}

// The limits text comes from a language file, which anyone can write: it is never a format. Read as '%' and the
// character after it, the first two "%d" take the two numbers; every other such pair ("%%" too) stays as it stands.
std::wstring FillLengthLimits(std::wstring_view text, int minimum, int maximum) {
    const int numbers[] = {minimum, maximum};
    size_t filled = 0;
    std::wstring message;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%' || i + 1 == text.size()) {
            message += text[i];
            continue;
        }
        const wchar_t next = text[++i];
        if (next == L'd' && filled < std::size(numbers)) {
            message += std::to_wstring(numbers[filled++]);
        } else {
            message += L'%';
            message += next;
        }
    }
    return message;
}

} // namespace

CDialogSetPIN::CDialogSetPIN(const CK_TOKEN_INFO& tokenInfo, CWnd* parent)
    : CDialog(IDD_SET_PIN, parent), m_tokenInfo(tokenInfo) {}

CDialogSetPIN::~CDialogSetPIN() = default;

void CDialogSetPIN::ClearTexts() {
    for (SecureText* text :
         {&m_oldText, &m_newText, &m_confirmText, &m_oldCopy, &m_newCopy, &m_confirmCopy, &m_oldPinOut, &m_newPinOut})
        text->Clear();
    for (CKBInput* field : {&m_oldField, &m_newField, &m_confirmField})
        field->Clear();
}

void CDialogSetPIN::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_STRENGTH_MID, m_midButton);
    DDX_Control(dx, IDC_STRENGTH_LOW, m_lowButton);
    DDX_Control(dx, IDC_STRENGTH_HIGH, m_highButton);
    DDX_Control(dx, IDC_CONFIRM_PIN_FIELD, m_confirmField);
    DDX_Control(dx, IDC_NEW_PIN_FIELD, m_newField);
    DDX_Control(dx, IDC_OLD_PIN_FIELD, m_oldField);
    DDX_Control(dx, IDC_CONFIRM_PIN_EDIT, m_confirmEdit);
    DDX_Control(dx, IDC_NEW_PIN_EDIT, m_newEdit);
    DDX_Control(dx, IDC_OLD_PIN_EDIT, m_oldEdit);
    DDX_Check(dx, IDC_SET_PIN_SOFT_KEYBOARD, m_softKeyboardOn);
    DDX_Check(dx, IDC_CHECK_INTENSITY, m_checkIntensity);
    if (dx.Saving()) {
        m_oldText.Assign(m_oldEdit.GetText());
        m_newText.Assign(m_newEdit.GetText());
        m_confirmText.Assign(m_confirmEdit.GetText());
    } else {
        m_oldEdit.SetText(m_oldText.c_str());
        m_newEdit.SetText(m_newText.c_str());
        m_confirmEdit.SetText(m_confirmText.c_str());
    }
}

BOOL CDialogSetPIN::OnInitDialog() {
    // Every attempt starts with the edits, whatever the last one ended with.
    m_softKeyboardOn = FALSE;
    CDialog::OnInitDialog();
    MultiLanguage::TranslateDialog(m_hWnd, IDD_SET_PIN);
    // The panel's clicks need a system that the soft keyboard supports; elsewhere its switch goes.
    if (g_osVersion.IsWinNT4() || g_osVersion.IsWin9x()) {
        EnableItem(IDC_SET_PIN_SOFT_KEYBOARD, false);
        ShowItem(IDC_SET_PIN_SOFT_KEYBOARD, false);
    }
    _SetLimits();

    m_panel.SetShuffle();
    if (!m_panel.Create(IDD_SOFT_KEYBOARD, this)) {
        // Without its panel the soft keyboard could not type anything.
        EnableItem(IDC_SET_PIN_SOFT_KEYBOARD, false);
        ShowItem(IDC_SET_PIN_SOFT_KEYBOARD, false);
    }
    m_panel.SetOwner(m_hWnd);
    CenterWindow();
    GetWindowRect(m_hWnd, &m_dialogRect);
    GetWindowRect(m_panel.GetSafeHwnd(), &m_panelRect);

    for (const FieldPair& pair : kPairs) {
        ShowItem(pair.field, false);
        ShowItem(pair.edit, true);
    }
    // The panel is made visible; it stays out of sight until the soft keyboard is switched on.
    ShowWindow(m_panel.GetSafeHwnd(), SW_HIDE);
    m_currentField = IDC_OLD_PIN_FIELD;

    m_lowButton.SetColor(kLowColour);
    m_midButton.SetColor(kMidColour);
    m_highButton.SetColor(kHighColour);
    for (CCircleButton* button : {&m_lowButton, &m_midButton, &m_highButton})
        button->SetLanguageId(m_languageId);
    _HideStrength();
    EnableItem(IDOK, false);
    m_timerId = SetTimer(m_hWnd, kTimer, kTimerPeriodMs, nullptr);
    UpdateData(FALSE);
    return TRUE;
}

void CDialogSetPIN::_SetLimits() {
    const CK_ULONG minimum =
        m_tokenInfo.ulMinPinLen == 0 ? 2 : std::min<CK_ULONG>(m_tokenInfo.ulMinPinLen, INT_MAX - 1);
    CK_ULONG maximum = std::min(m_tokenInfo.ulMaxPinLen, kLongestPin);
    if (maximum < minimum)
        maximum = minimum + 1;
    m_minLength = static_cast<int>(minimum);
    m_maxLength = static_cast<int>(maximum);
    for (CKBInput* field : {&m_oldField, &m_newField, &m_confirmField})
        field->SetMaxLength(m_maxLength);
    for (CEditEx* edit : {&m_oldEdit, &m_newEdit, &m_confirmEdit})
        edit->SetLimitText(static_cast<UINT>(m_maxLength));
}

BOOL CDialogSetPIN::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        const bool edit = id == IDC_OLD_PIN_EDIT || id == IDC_NEW_PIN_EDIT || id == IDC_CONFIRM_PIN_EDIT;
        if (edit && code == EN_EDITEX_CHANGE) {
            OnEditChange(id);
            return TRUE;
        }
        if (edit && code == EN_SETFOCUS) {
            m_currentField = PairOf(id).field;
            return TRUE;
        }
        // A click on a masked field makes it the panel's at once: the timer would be too late for a key clicked
        // right after it, which would land in the field fed before.
        if (m_softKeyboardOn && code == BN_CLICKED && _FieldOf(id) != nullptr) {
            _FeedField(id);
            return TRUE;
        }
        if (id == IDC_SET_PIN_SOFT_KEYBOARD && code == BN_CLICKED) {
            OnSoftKeyboardCheck();
            return TRUE;
        }
        if (id == IDC_CHECK_INTENSITY && code == BN_CLICKED) {
            OnCheckIntensity();
            return TRUE;
        }
        break;
    }
    case WM_TIMER:
        if (wParam == kTimer)
            OnTimer();
        return FALSE;
    case WM_DESTROY:
        OnDestroy();
        return FALSE;
    case WM_PAINT:
        OnPaint();
        result = 0;
        return TRUE;
    case kFieldClicked:
        OnFieldClicked(reinterpret_cast<HWND>(wParam));
        result = 0;
        return TRUE;
    default:
        break;
    }
    return CDialog::OnMessage(message, wParam, lParam, result);
}

bool CDialogSetPIN::_WithinLimits(const SecureText& pin) const {
    return pin.size() >= static_cast<size_t>(m_minLength) && pin.size() <= static_cast<size_t>(m_maxLength);
}

BOOL CDialogSetPIN::_CanConfirm() const {
    const SecureText& oldPin = _OldText();
    const SecureText& newPin = _NewText();
    const SecureText& confirmation = _ConfirmText();
    // Whether the confirmation matches is told only when the user presses OK.
    return !oldPin.empty() && !newPin.empty() && !confirmation.empty() && _WithinLimits(oldPin) &&
           _WithinLimits(newPin) && confirmation.size() == newPin.size();
}

void CDialogSetPIN::_UpdateOkButton() {
    EnableItem(IDOK, _CanConfirm() != FALSE);
}

void CDialogSetPIN::_ShowStrength(const SecureText& pin) {
    if (pin.empty()) {
        _HideStrength();
        return;
    }
    const int32_t rating = RatePinStrength(pin.c_str(), static_cast<int32_t>(pin.size()));
    ShowItem(IDC_STRENGTH_LOW, rating < 0);
    ShowItem(IDC_STRENGTH_MID, rating == 0);
    ShowItem(IDC_STRENGTH_HIGH, rating > 0);
}

void CDialogSetPIN::_HideStrength() {
    for (int id : {IDC_STRENGTH_LOW, IDC_STRENGTH_MID, IDC_STRENGTH_HIGH})
        ShowItem(id, false);
}

void CDialogSetPIN::_ShowMessage(const std::wstring& text) {
    MessageBoxW(m_hWnd, text.c_str(), m_messageCaption.c_str(), MB_ICONINFORMATION);
}

void CDialogSetPIN::_ShowLimitsMessage() {
    _ShowMessage(FillLengthLimits(MultiLanguage::GetString(20011, kLengthLimits), m_minLength, m_maxLength));
}

CKBInput* CDialogSetPIN::_FieldOf(int id) {
    switch (id) {
    case IDC_OLD_PIN_FIELD:
        return &m_oldField;
    case IDC_NEW_PIN_FIELD:
        return &m_newField;
    case IDC_CONFIRM_PIN_FIELD:
        return &m_confirmField;
    default:
        return nullptr;
    }
}

void CDialogSetPIN::_TargetField(int id) {
    m_currentField = id;
    m_panel.SetTarget(_FieldOf(id));
    for (const FieldPair& pair : kPairs)
        _FieldOf(pair.field)->ShowCaretMark(pair.field == id);
}

void CDialogSetPIN::_FeedField(int id) {
    GotoDlgCtrl(GetDlgItem(IDC_CHECK_INTENSITY));
    _TargetField(id);
}

void CDialogSetPIN::OnEditChange(int id) {
    if (!UpdateData(TRUE))
        return;
    _UpdateOkButton();
    if (id == IDC_NEW_PIN_EDIT && m_checkIntensity)
        _ShowStrength(m_newText);
}

void CDialogSetPIN::OnCheckIntensity() {
    if (!UpdateData(TRUE))
        return;
    if (m_checkIntensity)
        _ShowStrength(_NewText());
    else
        _HideStrength();
}

void CDialogSetPIN::OnTimer() {
    if (!m_softKeyboardOn)
        return;
    // A clicked field would keep the focus and take Enter as a click of its own: the focus moves on, and the field
    // becomes the one that the panel feeds.
    const HWND focus = GetFocus();
    for (const FieldPair& pair : kPairs) {
        CKBInput& field = *_FieldOf(pair.field);
        if (focus == nullptr || focus != field.GetSafeHwnd())
            continue;
        _FeedField(pair.field);
        break;
    }

    bool changed = false;
    const auto follow = [&changed](SecureText& copy, const SecureText& text) {
        if (copy == text.view())
            return false;
        copy.Assign(text.view());
        changed = true;
        return true;
    };
    follow(m_oldCopy, m_oldField.m_strText);
    const bool newChanged = follow(m_newCopy, m_newField.m_strText);
    follow(m_confirmCopy, m_confirmField.m_strText);
    if (changed)
        _UpdateOkButton();
    // The panel rates the new PIN as it is typed, check box or not.
    if (newChanged)
        _ShowStrength(m_newCopy);
}

void CDialogSetPIN::OnSoftKeyboardCheck() {
    if (!UpdateData(TRUE))
        return;
    if (m_softKeyboardOn)
        OnSoftKeyboardOn();
    else
        OnSoftKeyboardOff();
}

void CDialogSetPIN::OnSoftKeyboardOn() {
    // The dialog grows downward to hold the panel below what it shows in edit mode.
    const RECT place = GrowBelow({m_panelRect.right - m_panelRect.left, m_panelRect.bottom - m_panelRect.top});
    const HWND panel = m_panel.GetSafeHwnd();
    MoveWindow(panel, place.left, place.top, place.right - place.left, place.bottom - place.top, TRUE);
    ShowWindow(panel, SW_SHOW);
    RedrawWindow(panel, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);

    const SecureText* texts[] = {&m_oldText, &m_newText, &m_confirmText};
    SecureText* copies[] = {&m_oldCopy, &m_newCopy, &m_confirmCopy};
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        _FieldOf(kPairs[i].field)->SetText(texts[i]->c_str(), 0);
        copies[i]->Assign(texts[i]->view());
        ShowItem(kPairs[i].edit, false);
        ShowItem(kPairs[i].field, true);
    }
    GotoDlgCtrl(GetDlgItem(IDC_CHECK_INTENSITY));

    // The field of the edit last in use takes the edit's caret.
    const FieldPair& pair = PairOf(m_currentField);
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(GetDlgItem(pair.edit), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    _FieldOf(pair.field)->MoveCaret(static_cast<int>(end));
    _TargetField(pair.field);
}

void CDialogSetPIN::OnSoftKeyboardOff() {
    m_oldCopy.Assign(m_oldField.m_strText.view());
    m_newCopy.Assign(m_newField.m_strText.view());
    m_confirmCopy.Assign(m_confirmField.m_strText.view());
    m_oldText.Assign(m_oldCopy.view());
    m_newText.Assign(m_newCopy.view());
    m_confirmText.Assign(m_confirmCopy.view());

    const HWND panel = m_panel.GetSafeHwnd();
    ShowWindow(panel, SW_HIDE);
    MoveWindow(panel, 0, 0, m_panelRect.right - m_panelRect.left, m_panelRect.bottom - m_panelRect.top, FALSE);
    SetWindowPos(m_hWnd, nullptr, 0, 0, m_dialogRect.right - m_dialogRect.left, m_dialogRect.bottom - m_dialogRect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    UpdateData(FALSE);

    // The edits are shown before one takes the focus: an edit focused while hidden would not take the keys.
    for (const FieldPair& pair : kPairs) {
        ShowItem(pair.field, false);
        ShowItem(pair.edit, true);
    }
    const FieldPair& pair = PairOf(m_currentField);
    const HWND edit = GetDlgItem(pair.edit);
    const int caret = _FieldOf(pair.field)->CaretPosition();
    SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(caret), caret);
    SendMessageW(edit, EM_SCROLLCARET, 0, 0);
    // Not WM_NEXTDLGCTL, which would select the whole text.
    SetFocus(edit);
    m_currentField = pair.field;
}

void CDialogSetPIN::OnFieldClicked(HWND window) {
    for (const FieldPair& pair : kPairs) {
        if (window == nullptr || window != GetDlgItem(pair.field))
            continue;
        m_currentField = pair.field;
        for (const FieldPair& other : kPairs)
            if (other.field != pair.field)
                _FieldOf(other.field)->ShowCaretMark(FALSE);
        return;
    }
}

void CDialogSetPIN::OnOK() {
    if (!UpdateData(TRUE))
        return;
    if (!m_softKeyboardOn) {
        if (m_oldText.size() < static_cast<size_t>(m_minLength)) {
            _ShowLimitsMessage();
            GotoDlgCtrl(GetDlgItem(IDC_OLD_PIN_EDIT));
            return;
        }
        if (m_newText.size() < static_cast<size_t>(m_minLength)) {
            _ShowLimitsMessage();
            GotoDlgCtrl(GetDlgItem(IDC_NEW_PIN_EDIT));
            return;
        }
        if (!(m_newText == m_confirmText.view())) {
            m_newText.Clear();
            m_confirmText.Clear();
            EnableItem(IDOK, false);
            GotoDlgCtrl(GetDlgItem(IDC_NEW_PIN_EDIT));
            _HideStrength();
            UpdateData(FALSE);
            _ShowMessage(MultiLanguage::GetString(20009, kNotIdentical));
            return;
        }
    } else {
        const size_t oldLength = m_oldField.m_strText.size();
        if (oldLength < static_cast<size_t>(m_minLength) || oldLength > static_cast<size_t>(m_maxLength) ||
            m_newField.m_strText.size() < static_cast<size_t>(m_minLength)) {
            _ShowLimitsMessage();
            return;
        }
        if (!(m_newField.m_strText == m_confirmField.m_strText.view())) {
            m_newField.Clear();
            m_confirmField.Clear();
            GotoDlgCtrl(GetDlgItem(IDC_NEW_PIN_FIELD));
            // The panel feeds the new PIN from now on, not only from the timer's next round.
            _TargetField(IDC_NEW_PIN_FIELD);
            _HideStrength();
            UpdateData(FALSE);
            _ShowMessage(MultiLanguage::GetString(20009, kNotIdentical));
            return;
        }
    }
    m_oldPinOut.Assign(_OldText().view());
    m_newPinOut.Assign(_NewText().view());
    CDialog::OnOK();
}

void CDialogSetPIN::OnPaint() {
    PAINTSTRUCT paint{};
    BeginPaint(m_hWnd, &paint);
    EndPaint(m_hWnd, &paint);
    ShowWindow(m_panel.GetSafeHwnd(), m_softKeyboardOn ? SW_SHOW : SW_HIDE);
}

void CDialogSetPIN::OnDestroy() {
    if (m_timerId != 0) {
        KillTimer(m_hWnd, kTimer);
        m_timerId = 0;
    }
    m_panel.DestroyWindow();
    // Only what is handed back outlives the window.
    for (SecureText* text : {&m_oldText, &m_newText, &m_confirmText, &m_oldCopy, &m_newCopy, &m_confirmCopy})
        text->Clear();
    for (CKBInput* field : {&m_oldField, &m_newField, &m_confirmField})
        field->Clear();
    for (CEditEx* edit : {&m_oldEdit, &m_newEdit, &m_confirmEdit})
        edit->Clear();
}

} // namespace useal
