#include "user_input.h"

#include <algorithm>
#include <iterator>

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
    // The move goes into the input stream too, and each button event carries the place as well: a click on its own
    // may land where the display last had the pointer, and one that lands on the key clicked before is taken as a
    // double click there.
    const int width = std::max(GetSystemMetrics(SM_CXSCREEN) - 1, 1);
    const int height = std::max(GetSystemMetrics(SM_CYSCREEN) - 1, 1);
    const DWORD down = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
    const DWORD up = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
    const DWORD buttons[] = {0, down, up};
    INPUT inputs[std::size(buttons)] = {};
    for (size_t i = 0; i < std::size(buttons); ++i) {
        inputs[i].type = INPUT_MOUSE;
        inputs[i].mi.dx = MulDiv(screen.x, 65535, width);
        inputs[i].mi.dy = MulDiv(screen.y, 65535, height);
        inputs[i].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | buttons[i];
    }
    SendInput(static_cast<UINT>(std::size(inputs)), inputs, sizeof(INPUT));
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
