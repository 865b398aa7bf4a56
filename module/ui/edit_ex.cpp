#include "ui/edit_ex.h"

#include "crypto/random.h"
#include "foundation/owned.h"

#include <mbedtls/arc4.h>

#include <algorithm>
#include <string>

namespace useal {

namespace {

constexpr wchar_t kMask = L'*';
constexpr UINT kTimerPeriodMs = 1;
constexpr wchar_t kOutOfStep[] = L"Unknown situation occured!!!\n";

// The control of this thread that has the focus and owns the hooks. The hooks and timers run on the thread that
// made them, so each thread reaches only its own control, and a control that goes takes itself out of here.
thread_local CEditEx* g_pFocusedEditEx = nullptr;

bool IsPrintable(wchar_t c) {
    return c >= 0x20 && c <= 0x7E;
}

HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// Marks the control busy with a change of its own for a scope; nests.
class Busy {
public:
    explicit Busy(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~Busy() { m_flag = m_was; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    bool& m_flag;
    bool m_was;
};

using Rc4 = OwnedContext<mbedtls_arc4_context, mbedtls_arc4_init, mbedtls_arc4_free>;

} // namespace

CEditEx::CEditEx() {
    // A key that nobody can guess from the process's memory layout or the time.
    GenerateRandomBytes(m_key.data(), static_cast<uint32_t>(m_key.size()));
}

CEditEx::~CEditEx() {
    _ReleaseKeyboard();
    UnsubclassWindow();
    Wipe(m_protected.data(), m_protected.size());
}

const wchar_t* CEditEx::GetText() {
    _CryptText(false);
    return m_working.c_str();
}

void CEditEx::SetText(const wchar_t* text) {
    m_working.Assign(text != nullptr ? std::wstring_view(text) : std::wstring_view());
    _CryptText(true);
    if (m_hWnd != nullptr)
        _ShowMask(_ProtectedLength());
}

void CEditEx::Clear() {
    m_working.Clear();
    SetText(L"");
}

void CEditEx::PreSubclassWindow() {
    // Whatever the template put in the edit is not this control's text.
    SetWindowTextW(m_hWnd, L"");
    // A dialog that activated before it attached the control has given it the focus already.
    if (GetFocus() == m_hWnd)
        OnSetFocus();
}

BOOL CEditEx::PreTranslateMessage(MSG* message) {
    if (message->hwnd != m_hWnd)
        return CEdit::PreTranslateMessage(message);
    switch (message->message) {
    // Each of these would change the edit's text behind the protected text's back, or offer to.
    case EM_CANUNDO:
    case EM_UNDO:
    case WM_UNDO:
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
    case EM_REPLACESEL:
    case WM_CONTEXTMENU:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
        return TRUE;
    case WM_SETTEXT:
        return !m_busy;
    case WM_KEYDOWN:
        // Escape does not close the dialog from here; Shift+Insert would paste and Ctrl+Insert copy.
        return !m_armed || message->wParam == VK_ESCAPE || message->wParam == VK_INSERT;
    case WM_KEYUP:
    case WM_CHAR:
        return !m_armed;
    default:
        return CEdit::PreTranslateMessage(message);
    }
}

LRESULT CEditEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CHAR:
        return OnChar(wParam, lParam);
    case WM_KEYDOWN:
        return OnKeyDown(wParam, lParam);
    case WM_SETFOCUS: {
        const LRESULT result = Default(message, wParam, lParam);
        OnSetFocus();
        return result;
    }
    case WM_KILLFOCUS: {
        const LRESULT result = Default(message, wParam, lParam);
        OnKillFocus();
        return result;
    }
    case WM_GETDLGCODE: {
        // Claiming Escape keeps the dialog from taking it as Cancel; the key is then dropped here.
        LRESULT code = Default(message, wParam, lParam);
        const auto* pending = reinterpret_cast<const MSG*>(lParam);
        if (pending != nullptr && pending->message == WM_KEYDOWN && pending->wParam == VK_ESCAPE)
            code |= DLGC_WANTMESSAGE;
        return code;
    }
    case WM_DESTROY:
        _ReleaseKeyboard();
        break;
    default:
        break;
    }
    const LRESULT result = Default(message, wParam, lParam);
    _KeepInStep();
    return result;
}

void CEditEx::OnSetFocus() {
    if ((GetWindowLongW(m_hWnd, GWL_STYLE) & WS_VISIBLE) == 0) {
        m_armed = FALSE;
        return;
    }
    m_armed = TRUE;
    g_pFocusedEditEx = this;
    _InstallHook(1);
    for (UINT_PTR timer = 1; timer <= 3; ++timer)
        SetTimer(m_hWnd, timer, kTimerPeriodMs, &CEditEx::HookTimerProc);
}

void CEditEx::OnKillFocus() {
    _ReleaseKeyboard();
}

void CEditEx::_ReleaseKeyboard() {
    if (m_hWnd != nullptr)
        for (UINT_PTR timer = 1; timer <= 3; ++timer)
            KillTimer(m_hWnd, timer);
    if (g_pFocusedEditEx == this)
        g_pFocusedEditEx = nullptr;
    for (int hook = 1; hook <= 3; ++hook)
        _RemoveHook(hook);
}

BOOL CEditEx::_InstallHook(int hook) {
    if (hook < 1 || hook > 3)
        return FALSE;
    HHOOK& handle = m_hooks[hook - 1];
    if (handle != nullptr)
        return TRUE;
    handle = SetWindowsHookExW(WH_KEYBOARD_LL, &CEditEx::LowLevelKeyboardProc, ThisModule(), 0);
    return handle != nullptr;
}

BOOL CEditEx::_RemoveHook(int hook) {
    if (hook < 1 || hook > 3)
        return FALSE;
    HHOOK& handle = m_hooks[hook - 1];
    if (handle == nullptr)
        return TRUE;
    if (!UnhookWindowsHookEx(handle))
        return FALSE;
    handle = nullptr;
    return TRUE;
}

void CALLBACK CEditEx::HookTimerProc(HWND window, UINT, UINT_PTR id, DWORD) {
    CEditEx* self = g_pFocusedEditEx;
    if (self == nullptr || self->m_hWnd != window || id < 1 || id > 3)
        return;
    // A newly installed hook runs before the earlier ones: renewing them in turn keeps ours ahead of any hook set
    // after them. Never the last one, so that the control is never without a hook.
    const size_t index = id - 1;
    if (self->m_hooks[(index + 1) % 3] == nullptr && self->m_hooks[(index + 2) % 3] == nullptr)
        return;
    if (self->_RemoveHook(static_cast<int>(id)))
        self->_InstallHook(static_cast<int>(id));
}

LRESULT CALLBACK CEditEx::LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam) {
    CEditEx* self = g_pFocusedEditEx;
    if (code != HC_ACTION || (wParam != WM_KEYDOWN && wParam != WM_KEYUP) || self == nullptr ||
        GetFocus() != self->m_hWnd)
        return CallNextHookEx(nullptr, code, wParam, lParam);
    const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    // Win+L locks the workstation.
    if (key.vkCode == 'L' && ((GetAsyncKeyState(VK_LWIN) | GetAsyncKeyState(VK_RWIN)) & 0x8000) != 0)
        return CallNextHookEx(nullptr, code, wParam, lParam);
    BYTE state[256] = {};
    GetKeyboardState(state);
    // The thread's state lags behind the keyboard by the keys still in its queue: a Ctrl or Shift pressed just
    // before would be missed, and Ctrl+V typed as 'v'. The modifiers are taken as they are now.
    for (int modifier :
         {VK_SHIFT, VK_LSHIFT, VK_RSHIFT, VK_CONTROL, VK_LCONTROL, VK_RCONTROL, VK_MENU, VK_LMENU, VK_RMENU})
        state[modifier] = (GetAsyncKeyState(modifier) & 0x8000) != 0 ? 0x80 : 0;
    WORD typed[2] = {};
    if (ToAscii(key.vkCode, key.scanCode, state, typed, 0) != 1 || !IsPrintable(static_cast<wchar_t>(typed[0])))
        return CallNextHookEx(nullptr, code, wParam, lParam);
    // A printable key goes no further, neither to the queue nor to the hooks set before ours.
    if (wParam == WM_KEYDOWN)
        self->_TypeCharacter(static_cast<wchar_t>(typed[0]));
    return 1;
}

LRESULT CEditEx::OnChar(WPARAM wParam, LPARAM lParam) {
    const auto c = static_cast<wchar_t>(wParam);
    if (IsPrintable(c))
        return _TypeCharacter(c) ? 1 : 0;
    if (c != VK_BACK)
        // Ctrl+V, Ctrl+X, Ctrl+Z and characters outside ASCII: the protected text could not follow them.
        return 0;
    _SaveSelBefore();
    LRESULT result = 0;
    {
        Busy busy(m_busy);
        result = Default(WM_CHAR, wParam, lParam);
        _SaveSelAfter();
    }
    if (m_selBefore != m_selAfter)
        _UpdateText(Mode::Backspace, kMask);
    else
        _KeepInStep();
    return result;
}

LRESULT CEditEx::OnKeyDown(WPARAM wParam, LPARAM lParam) {
    if (wParam != VK_DELETE) {
        const LRESULT result = Default(WM_KEYDOWN, wParam, lParam);
        _KeepInStep();
        return result;
    }
    _SaveSelBefore();
    LRESULT result = 0;
    {
        Busy busy(m_busy);
        result = Default(WM_KEYDOWN, wParam, lParam);
        _SaveSelAfter();
    }
    _UpdateText(Mode::ForwardDelete, kMask);
    return result;
}

bool CEditEx::_TypeCharacter(wchar_t c) {
    _SaveSelBefore();
    {
        Busy busy(m_busy);
        Default(WM_CHAR, kMask, 1);
        _SaveSelAfter();
    }
    if (m_selBefore == m_selAfter) {
        // Refused, at the text limit for one.
        _KeepInStep();
        return false;
    }
    if (m_selAfter.start != m_selAfter.end)
        OutputDebugStringW(kOutOfStep);
    _UpdateText(Mode::Insert, c);
    return true;
}

void CEditEx::_SaveSelBefore() {
    Busy busy(m_busy);
    GetSel(m_selBefore.start, m_selBefore.end);
}

void CEditEx::_SaveSelAfter() {
    Busy busy(m_busy);
    GetSel(m_selAfter.start, m_selAfter.end);
}

void CEditEx::_UpdateText(Mode mode, wchar_t c) {
    if (!IsPrintable(c)) {
        _KeepInStep();
        return;
    }
    _Apply(mode, c);
    _KeepInStep();
}

void CEditEx::_Apply(Mode mode, wchar_t c) {
    Busy busy(m_busy);
    const size_t limit = GetLimitText();
    const auto length = static_cast<size_t>(Default(WM_GETTEXTLENGTH, 0, 0));
    _CryptText(false);
    const size_t n = m_working.size();
    if (m_selBefore.start > n) {
        OutputDebugStringW(kOutOfStep);
        _CryptText(true);
        return;
    }
    const size_t start = m_selBefore.start;
    const size_t end = std::min<size_t>(m_selBefore.end, n);
    if (mode == Mode::Insert) {
        if (limit == n && start == end) {
            _CryptText(true);
            return;
        }
        m_working.Erase(start, end - start);
        // As often as the edit took the mask character.
        for (size_t at = start; length > m_working.size(); ++at)
            m_working.Insert(at, c);
    } else if (length < n) {
        // The edit removed a run of characters and left its caret where the run began: the selection, the
        // character on either side of the caret, or more, by whatever key did it.
        const size_t removed = n - length;
        if (m_selAfter.start + removed <= n)
            m_working.Erase(m_selAfter.start, removed);
    }
    _CryptText(true);
    PostMessageW(GetParent(m_hWnd), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(m_hWnd), EN_EDITEX_CHANGE),
                 reinterpret_cast<LPARAM>(m_hWnd));
}

BOOL CEditEx::_CryptText(bool encrypt) {
    // A fresh keystream for every pass, so that decryption needs no saved state.
    Rc4 rc4;
    mbedtls_arc4_setup(rc4.get(), m_key.data(), static_cast<unsigned>(m_key.size()));
    if (encrypt) {
        Wipe(m_protected.data(), m_protected.size());
        m_protected.clear();
        if (m_working.empty())
            return FALSE;
        SecureBytes plain(m_working.size() * 2);
        for (size_t i = 0; i < m_working.size(); ++i) {
            plain[2 * i] = static_cast<uint8_t>(m_working[i] & 0xFF);
            plain[2 * i + 1] = static_cast<uint8_t>(m_working[i] >> 8);
        }
        m_protected.resize(plain.size());
        mbedtls_arc4_crypt(rc4.get(), plain.size(), plain.data(), m_protected.data());
        m_working.Clear();
        return TRUE;
    }
    m_working.Clear();
    if (m_protected.empty())
        return FALSE;
    SecureBytes plain(m_protected.size());
    mbedtls_arc4_crypt(rc4.get(), plain.size(), m_protected.data(), plain.data());
    SecureVector<wchar_t> text(plain.size() / 2);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(plain[2 * i] | (plain[2 * i + 1] << 8));
    m_working.Assign({text.data(), text.size()});
    return TRUE;
}

void CEditEx::_KeepInStep() {
    if (m_busy || m_hWnd == nullptr)
        return;
    const auto length = static_cast<size_t>(Default(WM_GETTEXTLENGTH, 0, 0));
    if (length == _ProtectedLength())
        return;
    // The edit took a change that the protected text does not hold: the edit goes back, so that what is shown is
    // what would be sent to the card.
    OutputDebugStringW(kOutOfStep);
    Busy busy(m_busy);
    DWORD start = 0;
    DWORD end = 0;
    GetSel(start, end);
    _ShowMask(std::min<size_t>(start, _ProtectedLength()));
}

void CEditEx::_ShowMask(size_t caret) {
    Busy busy(m_busy);
    const std::wstring mask(_ProtectedLength(), kMask);
    SetWindowTextW(m_hWnd, mask.c_str());
    SetSel(static_cast<DWORD>(caret), static_cast<DWORD>(caret));
}

} // namespace useal
