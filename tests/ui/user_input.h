// Keyboard and mouse input as the user makes it, through the system's input stream, and a key logger's view of it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace useal::test {

// Keyboard input as the user makes it.
void PressKey(WORD key);
void PressWith(WORD modifier, WORD key);
void TypeText(std::wstring_view text);
// A character that no key of the layout gives.
void TypeUnicode(wchar_t c);
void ClickAt(POINT screen, bool right = false);

// A low-level keyboard hook set before the control's, as a key logger would set it: the keys that reach it.
class EarlierKeyboardHook {
public:
    EarlierKeyboardHook();
    ~EarlierKeyboardHook();
    EarlierKeyboardHook(const EarlierKeyboardHook&) = delete;
    EarlierKeyboardHook& operator=(const EarlierKeyboardHook&) = delete;

    // The virtual-key codes of the key-downs seen so far.
    const std::wstring& Seen() const;

private:
    HHOOK m_hook;
};

} // namespace useal::test
