#include "user_input.h"

#include <algorithm>

namespace useal::test {
namespace {

thread_local std::wstring t_seenByEarlierHook;

LRESULT CALLBACK RecordKey(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == WM_KEYDOWN)
        t_seenByEarlierHook += static_cast<wchar_t>(reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam)->vkCode);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void SendKey(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof(input));
}

} // namespace

void PressKey(WORD key) {
    SendKey(key, false);
    SendKey(key, true);
}

void PressWith(WORD modifier, WORD key) {
    SendKey(modifier, false);
    PressKey(key);
    SendKey(modifier, true);
}

void TypeText(std::wstring_view text) {
    for (wchar_t c : text)
        PressKey(static_cast<WORD>(LOBYTE(VkKeyScanW(c))));
}

void TypeUnicode(wchar_t c) {
    INPUT inputs[2] = {};
    for (INPUT& input : inputs) {
        input.type = INPUT_KEYBOARD;
        input.ki.wScan = c;
        input.ki.dwFlags = KEYEVENTF_UNICODE;
    }
    inputs[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    SendInput(2, inputs, sizeof(INPUT));
}

void ClickAt(POINT screen, bool right) {
    SetCursorPos(screen.x, screen.y);
    // The move goes into the input stream too: a click on its own may land where the display last had the pointer.
    const int width = std::max(GetSystemMetrics(SM_CXSCREEN) - 1, 1);
    const int height = std::max(GetSystemMetrics(SM_CYSCREEN) - 1, 1);
    INPUT inputs[3] = {};
    inputs[0].type = inputs[1].type = inputs[2].type = INPUT_MOUSE;
    inputs[0].mi.dx = MulDiv(screen.x, 65535, width);
    inputs[0].mi.dy = MulDiv(screen.y, 65535, height);
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
    inputs[2].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
    SendInput(3, inputs, sizeof(INPUT));
}

EarlierKeyboardHook::EarlierKeyboardHook()
    : m_hook(SetWindowsHookExW(WH_KEYBOARD_LL, &RecordKey, GetModuleHandleW(nullptr), 0)) {
    t_seenByEarlierHook.clear();
}

EarlierKeyboardHook::~EarlierKeyboardHook() {
    if (m_hook != nullptr)
        UnhookWindowsHookEx(m_hook);
}

const std::wstring& EarlierKeyboardHook::Seen() const {
    return t_seenByEarlierHook;
}

} // namespace useal::test
