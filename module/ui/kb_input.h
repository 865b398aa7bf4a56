// The masked input field of the soft keyboard: an owner-drawn button that shows one circle per character and a
// caret, and takes its characters and editing keys from the on-screen keyboard, never from the physical one.
#pragma once

#include "ui/secure_text.h"
#include "ui/window.h"

namespace useal {

class CKBInput : public CButton {
public:
    // Function codes of InputKey: the virtual-key codes of these keys.
    static constexpr wchar_t kBackspace = 8;
    static constexpr wchar_t kEnd = 35;
    static constexpr wchar_t kHome = 36;
    static constexpr wchar_t kDelete = 46;

    CKBInput() = default;
    ~CKBInput() override;

    // A character when `function` is FALSE, else one of the function codes.
    void InputKey(wchar_t key, BOOL function);
    // A null text is the empty text; a text beyond the maximum length is cut to it.
    void SetText(const wchar_t* text, int caret);
    void MoveCaret(int position);
    void Clear();
    void ShowCaretMark(BOOL show);
    // 0 or less: no limit.
    void SetMaxLength(int length) { m_maxLength = length; }
    // Where the next character goes: 0 to the text's length.
    int CaretPosition() const { return m_caret; }

    // The text, in the clear; the owning dialog reads it. Wiped as it changes and goes.
    SecureText m_strText;

protected:
    void PreSubclassWindow() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void DrawItem(const DRAWITEMSTRUCT& item) override;

private:
    int _Length() const { return static_cast<int>(m_strText.size()); }
    int _Column(int position) const { return position < m_visibleCells ? position : m_visibleCells; }
    void _OnLButtonDown(POINT point);
    void _DrawCaret(POINT point);
    void _Redraw();

    BOOL m_caretShown = FALSE;
    int m_caret = 0;
    int m_maxLength = 0;
    int m_cellHeight = 0;
    int m_cellAdvance = 0;
    int m_diameter = 0;
    BOOL m_layoutDone = FALSE;
    POINT m_caretOrigin{};
    POINT m_caretPoint{};
    int m_caretColumn = 0;
    int m_visibleCells = 16;
};

} // namespace useal
