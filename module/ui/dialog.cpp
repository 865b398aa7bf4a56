#include "ui/dialog.h"

#include <algorithm>
#include <vector>

namespace useal {

HINSTANCE GetResourceModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const wchar_t*>(&GetResourceModule), &module);
    return module;
}

void DDX_Control(CDataExchange& dx, int id, CWnd& control) {
    if (control.GetSafeHwnd() == nullptr && !control.SubclassDlgItem(static_cast<UINT>(id), dx.Dialog()))
        dx.Fail();
}

void DDX_Check(CDataExchange& dx, int id, BOOL& value) {
    const HWND box = GetDlgItem(dx.Dialog(), id);
    if (dx.Saving())
        value = SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
    else
        SendMessageW(box, BM_SETCHECK, value ? BST_CHECKED : BST_UNCHECKED, 0);
}

void DDX_Text(CDataExchange& dx, int id, std::wstring& value, int maxChars) {
    const HWND control = GetDlgItem(dx.Dialog(), id);
    if (!dx.Saving()) {
        SetWindowTextW(control, value.c_str());
        return;
    }
    std::vector<wchar_t> text(static_cast<size_t>(GetWindowTextLengthW(control)) + 1);
    GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
    std::wstring saved(text.data());
    if (maxChars > 0 && saved.size() > static_cast<size_t>(maxChars)) {
        const std::wstring message = L"Enter no more than " + std::to_wstring(maxChars) + L" characters.";
        MessageBoxW(dx.Dialog(), message.c_str(), nullptr, MB_ICONEXCLAMATION);
        SetFocus(control);
        dx.Fail();
        return;
    }
    value = std::move(saved);
}

CDialog::CDialog(UINT templateId, CWnd* parent)
    : m_templateId(templateId), m_parent(parent != nullptr ? parent->GetSafeHwnd() : nullptr) {}

CDialog::~CDialog() {
    DestroyWindow();
}

INT_PTR CDialog::DoModal() {
    if (m_hWnd != nullptr)
        return -1;
    return DialogBoxParamW(GetResourceModule(), MAKEINTRESOURCEW(m_templateId), m_parent, &CDialog::DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    if (m_hWnd != nullptr)
        return FALSE;
    m_templateId = templateId;
    m_parent = parent != nullptr ? parent->GetSafeHwnd() : nullptr;
    return CreateDialogParamW(GetResourceModule(), MAKEINTRESOURCEW(templateId), m_parent, &CDialog::DialogProc,
                              reinterpret_cast<LPARAM>(this)) != nullptr;
}

BOOL CDialog::DestroyWindow() {
    if (m_hWnd == nullptr)
        return FALSE;
    return ::DestroyWindow(m_hWnd);
}

void CDialog::EndDialog(int result) {
    if (m_hWnd != nullptr)
        ::EndDialog(m_hWnd, result);
}

BOOL CDialog::UpdateData(BOOL save) {
    if (m_hWnd == nullptr)
        return FALSE;
    CDataExchange dx(m_hWnd, save != FALSE);
    DoDataExchange(dx);
    return !dx.Failed();
}

void CDialog::ShowItem(int id, bool show) const {
    ShowWindow(GetDlgItem(id), show ? SW_SHOW : SW_HIDE);
}

void CDialog::EnableItem(int id, bool enable) const {
    EnableWindow(GetDlgItem(id), enable);
}

void CDialog::GotoDlgCtrl(HWND control) const {
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

void CDialog::CenterWindow() const {
    RECT area{};
    const HWND owner = GetWindow(m_hWnd, GW_OWNER);
    if (owner != nullptr && IsWindowVisible(owner) && !IsIconic(owner))
        GetWindowRect(owner, &area);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT own{};
    GetWindowRect(m_hWnd, &own);
    const LONG width = own.right - own.left;
    const LONG height = own.bottom - own.top;
    SetWindowPos(m_hWnd, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CDialog::SetOwner(HWND owner) const {
    SetWindowLongPtrW(m_hWnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
}

RECT CDialog::GrowBelow(SIZE panel) const {
    RECT window{};
    RECT client{};
    GetWindowRect(m_hWnd, &window);
    GetClientRect(m_hWnd, &client);
    const LONG frameWidth = (window.right - window.left) - client.right;
    const LONG frameHeight = (window.bottom - window.top) - client.bottom;
    const LONG width = std::max(client.right, panel.cx);
    SetWindowPos(m_hWnd, nullptr, 0, 0, width + frameWidth, client.bottom + panel.cy + frameHeight,
                 SWP_NOMOVE | SWP_NOZORDER);
    return {0, client.bottom, width, client.bottom + panel.cy};
}

void CDialog::BringToFront() const {
    const HWND foreground = GetForegroundWindow();
    if (foreground == m_hWnd)
        return;
    // The system gives the foreground only to the thread that has the user's input: for a moment this thread shares
    // the input state of the foreground window's thread.
    const DWORD own = GetCurrentThreadId();
    const DWORD other = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    const bool attached = other != 0 && other != own && AttachThreadInput(own, other, TRUE);
    SetFocus(m_hWnd);
    SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    SetForegroundWindow(m_hWnd);
    SetActiveWindow(m_hWnd);
    if (attached)
        AttachThreadInput(own, other, FALSE);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange&) {}

BOOL CDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (ReflectChildMessage(message, wParam, lParam, result))
        return TRUE;
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return TRUE;
        }
    }
    return FALSE;
}

void CDialog::_Attach(HWND window) {
    AttachObject(window);
    OnAttach();
}

void CDialog::_Detach() {
    DetachObject();
}

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CDialog*>(lParam);
        self->_Attach(window);
        return self->OnInitDialog();
    }
    auto* self = static_cast<CDialog*>(FromHandle(window));
    if (self == nullptr)
        return FALSE;
    if (message == WM_NCDESTROY) {
        self->_Detach();
        return FALSE;
    }
    LRESULT result = 0;
    if (!self->OnMessage(message, wParam, lParam, result))
        return FALSE;
    // Messages whose answer is the procedure's own return value; all others answer through DWLP_MSGRESULT.
    switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
        return static_cast<INT_PTR>(result);
    default:
        SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
        return TRUE;
    }
}

} // namespace useal
