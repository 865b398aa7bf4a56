/*
 * Binds a C++ object to a window by keeping the object's pointer in a window property.
 * SubclassWindow also replaces the window procedure, so messages arrive at SubclassProc, which
 * finds the object, offers them to PreTranslateMessage and then to WindowProc, whose default is
 * the earlier procedure. AttachObject stores the property alone and leaves the procedure as it is.
 * CEdit and CButton work on the handle bound this way.
 */
#include "ui/window.h"

#include <algorithm>

namespace useal {

namespace {

// The property under which a window keeps the object that took it over.
constexpr wchar_t kObjectProperty[] = L"useal.CWnd";

} // namespace

CWnd::~CWnd() {
    UnsubclassWindow();
}

bool CWnd::SubclassDlgItem(UINT id, HWND dialog) {
    const HWND control = GetDlgItem(dialog, static_cast<int>(id));
    return control != nullptr && SubclassWindow(control);
}

bool CWnd::SubclassWindow(HWND window) {
    if (m_hWnd != nullptr || !IsWindow(window) || FromHandle(window) != nullptr)
        return false;
    // A window's procedure runs on the thread that owns it, so another thread's window would run
    // this object there.
    if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
        return false;
    // The handle is in place before PreSubclassWindow runs. The property must precede the new
    // procedure, because SubclassProc passes a window without an object to DefWindowProcW.
    m_hWnd = window;
    PreSubclassWindow();
    if (!SetPropW(window, kObjectProperty, this)) {
        m_hWnd = nullptr;
        return false;
    }
    m_baseProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::SubclassProc)));
    return true;
}

HWND CWnd::UnsubclassWindow() {
    const HWND window = m_hWnd;
    if (window == nullptr)
        return nullptr;
    // Only when nobody took the window over after us: their procedure calls ours.
    if (IsWindow(window) && GetWindowLongPtrW(window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&CWnd::SubclassProc))
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_baseProc));
    RemovePropW(window, kObjectProperty);
    m_hWnd = nullptr;
    return window;
}

bool CWnd::AttachObject(HWND window) {
    if (m_hWnd != nullptr || !SetPropW(window, kObjectProperty, this))
        return false;
    m_hWnd = window;
    return true;
}

void CWnd::DetachObject() {
    if (m_hWnd != nullptr)
        RemovePropW(m_hWnd, kObjectProperty);
    m_hWnd = nullptr;
}

CWnd* CWnd::FromHandle(HWND window) {
    return window != nullptr ? static_cast<CWnd*>(GetPropW(window, kObjectProperty)) : nullptr;
}

// An owner-drawn control's parent receives WM_DRAWITEM; this hands it to the control's own object.
// False means the message is still unhandled.
bool CWnd::ReflectChildMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
    if (message != WM_DRAWITEM || lParam == 0)
        return false;
    const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    CWnd* control = FromHandle(item.hwndItem);
    if (control == nullptr)
        return false;
    control->DrawItem(item);
    result = TRUE;
    return true;
}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return Default(message, wParam, lParam);
}

void CWnd::DrawItem(const DRAWITEMSTRUCT&) {}

LRESULT CWnd::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcW(m_baseProc, m_hWnd, message, wParam, lParam);
}

LRESULT CALLBACK CWnd::SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* self = FromHandle(window);
    if (self == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The window's last message: the object lets go of it, so that nothing reaches a window that is gone.
        const WNDPROC base = self->m_baseProc;
        self->UnsubclassWindow();
        // Default would pass a null m_hWnd by now, hence the saved procedure and the window
        // parameter.
        return CallWindowProcW(base, window, message, wParam, lParam);
    }
    // Sent messages pass through here as well as queued ones; TRUE from PreTranslateMessage ends
    // either kind with result 0.
    MSG record{window, message, wParam, lParam, static_cast<DWORD>(GetMessageTime()), {}};
    if (self->PreTranslateMessage(&record))
        return 0;
    return self->WindowProc(message, wParam, lParam);
}

void CEdit::GetSel(DWORD& start, DWORD& end) const {
    DWORD first = 0;
    DWORD last = 0;
    // The positions come back through the pointers because the packed return value has only 16
    // bits for each.
    SendMessageW(m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&first), reinterpret_cast<LPARAM>(&last));
    start = std::min(first, last);
    end = std::max(first, last);
}

void CEdit::SetSel(DWORD start, DWORD end) {
    SendMessageW(m_hWnd, EM_SETSEL, start, end);
}

UINT CEdit::GetLimitText() const {
    return static_cast<UINT>(SendMessageW(m_hWnd, EM_GETLIMITTEXT, 0, 0));
}

void CEdit::SetLimitText(UINT limit) {
    SendMessageW(m_hWnd, EM_SETLIMITTEXT, limit, 0);
}

// Bits are only added, never cleared. A button's type is a number in the low bits, so types merge:
// BS_DEFPUSHBUTTON (1) with BS_OWNERDRAW (11) gives 11.
void CButton::AddStyle(LONG style) {
    SetWindowLongW(m_hWnd, GWL_STYLE, GetWindowLongW(m_hWnd, GWL_STYLE) | style);
}

} // namespace useal
