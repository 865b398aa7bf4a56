#include "pin_dialog.h"

#include <algorithm>
#include <vector>

namespace useal::test {

namespace {

// A dialog template in memory: DWORD-aligned records of WORDs.
class DialogTemplate {
public:
    DialogTemplate(DWORD style, short cx, short cy, std::wstring_view title) {
        Dword(style);
        Dword(0);
        m_countAt = m_words.size();
        m_words.push_back(0);
        for (short value : {short{0}, short{0}, cx, cy})
            m_words.push_back(static_cast<WORD>(value));
        m_words.push_back(0); // no menu
        m_words.push_back(0); // the dialog class
        Text(title);
    }

    void Control(WORD atom, int id, DWORD style, short x, short y, short cx, short cy, std::wstring_view text) {
        if (m_words.size() % 2 != 0)
            m_words.push_back(0);
        Dword(style | WS_CHILD | WS_VISIBLE);
        Dword(0);
        for (short value : {x, y, cx, cy})
            m_words.push_back(static_cast<WORD>(value));
        m_words.push_back(static_cast<WORD>(id));
        m_words.push_back(0xFFFF);
        m_words.push_back(atom);
        Text(text);
        m_words.push_back(0); // no creation data
        ++m_words[m_countAt];
    }

    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(m_words.data()); }

private:
    void Dword(DWORD value) {
        m_words.push_back(LOWORD(value));
        m_words.push_back(HIWORD(value));
    }
    void Text(std::wstring_view text) {
        m_words.insert(m_words.end(), text.begin(), text.end());
        m_words.push_back(0);
    }

    std::vector<WORD> m_words;
    size_t m_countAt = 0;
};

constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;

} // namespace

PinDialog::PinDialog() {
    DialogTemplate layout(WS_POPUP | WS_CAPTION | WS_VISIBLE, 160, 90, L"PIN");
    layout.Control(kEdit, kEditId, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 10, 10, 140, 14, L"");
    layout.Control(kButton, kFieldId, BS_PUSHBUTTON, 10, 30, 140, 20, L"");
    layout.Control(kButton, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 60, 60, 14, L"OK");
    layout.Control(kButton, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 90, 60, 60, 14, L"Cancel");
    m_dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), layout.Get(), nullptr, &PinDialog::DialogProc,
                                          reinterpret_cast<LPARAM>(this));
    if (m_dialog == nullptr)
        return;
    edit.SubclassDlgItem(kEditId, m_dialog);
    field.SubclassDlgItem(kFieldId, m_dialog);
    FocusEdit();
}

PinDialog::~PinDialog() {
    if (m_dialog != nullptr)
        DestroyWindow(m_dialog);
}

bool PinDialog::FocusEdit() const {
    // Activation that another thread's window must give up arrives as messages: the focus is asked for until then.
    SetForegroundWindow(m_dialog);
    return PumpUntil([&] {
        if (GetFocus() != Edit())
            SetFocus(Edit());
        return GetFocus() == Edit();
    });
}

std::wstring PinDialog::EditWindowText() const {
    wchar_t text[256] = {};
    GetWindowTextW(Edit(), text, static_cast<int>(std::size(text)));
    return text;
}

bool PinDialog::PumpUntil(const std::function<bool()>& done) const {
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (!done()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // Woken by a message, or soon after to look at what another thread may have done.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20)),
                                  QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageW(m_dialog, &message)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
    }
    return true;
}

bool PinDialog::Settle() const {
    return PumpUntil(
        [] { return (HIWORD(GetQueueStatus(QS_ALLINPUT)) & (QS_INPUT | QS_SENDMESSAGE | QS_POSTMESSAGE)) == 0; });
}

INT_PTR CALLBACK PinDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
        return FALSE; // the test gives the focus
    }
    auto* self = reinterpret_cast<PinDialog*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    if (self == nullptr)
        return FALSE;
    LRESULT result = 0;
    if (CWnd::ReflectChildMessage(message, wParam, lParam, result)) {
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
        return TRUE;
    }
    if (message != WM_COMMAND)
        return FALSE;
    if (HIWORD(wParam) == EN_EDITEX_CHANGE && LOWORD(wParam) == kEditId)
        ++self->changes;
    else if (LOWORD(wParam) == IDOK)
        ++self->oks;
    else if (LOWORD(wParam) == IDCANCEL)
        ++self->cancels;
    else if (LOWORD(wParam) == kFieldId && HIWORD(wParam) == BN_CLICKED)
        ++self->fieldClicks;
    return TRUE;
}

} // namespace useal::test
