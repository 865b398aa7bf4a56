// The protected PIN edit: the edit shows only mask characters, the PIN lies RC4-encrypted under a key of the
// control's own, and printable keys are taken by low-level keyboard hooks before other programs' hooks see them.
#pragma once

#include "foundation/bytes.h"
#include "ui/secure_text.h"
#include "ui/window.h"

#include <array>

namespace useal {

// The high word of the WM_COMMAND that tells the parent that the protected text changed.
inline constexpr WORD EN_EDITEX_CHANGE = 0x0F47;

class CEditEx : public CEdit {
public:
    CEditEx();
    ~CEditEx() override;

    // The PIN, decrypted; it stays in the clear until the next change, SetText or Clear.
    const wchar_t* GetText();
    // Makes `text` the control's PIN and shows its mask; no notification.
    void SetText(const wchar_t* text);
    // Wipes the PIN and empties the edit.
    void Clear();

protected:
    void PreSubclassWindow() override;
    BOOL PreTranslateMessage(MSG* message) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    enum class Mode { Insert, ForwardDelete, Backspace };
    struct Selection {
        DWORD start = 0;
        DWORD end = 0;
        bool operator==(const Selection&) const = default;
    };

    void OnSetFocus();
    void OnKillFocus();
    LRESULT OnChar(WPARAM wParam, LPARAM lParam);
    LRESULT OnKeyDown(WPARAM wParam, LPARAM lParam);
    // The hook's way in: the edit is given a mask character, and the real one is recorded.
    bool _TypeCharacter(wchar_t c);
    BOOL _InstallHook(int hook);
    BOOL _RemoveHook(int hook);
    // Timers, hooks and the thread's pointer to this control go.
    void _ReleaseKeyboard();
    void _SaveSelBefore();
    void _SaveSelAfter();
    void _UpdateText(Mode mode, wchar_t c);
    void _Apply(Mode mode, wchar_t c);
    BOOL _CryptText(bool encrypt);
    size_t _ProtectedLength() const { return m_protected.size() / sizeof(wchar_t); }
    // Shows the protected text's mask again after a change that the edit made on its own.
    void _KeepInStep();
    void _ShowMask(size_t caret);

    static LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam);
    static void CALLBACK HookTimerProc(HWND window, UINT message, UINT_PTR id, DWORD time);

    SecureText m_working;
    BOOL m_armed = FALSE;
    Selection m_selBefore;
    Selection m_selAfter;
    SecureArray<8> m_key;
    SecureBytes m_protected;
    std::array<HHOOK, 3> m_hooks{};
    bool m_busy = false; // the edit's text is being changed by the control itself, or read in the middle of a change
};

} // namespace useal
