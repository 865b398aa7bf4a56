// The on-screen keyboard of the PIN dialogs: a child panel whose keys, clicked with the mouse, hand their character
// or editing function straight to a masked input field, without any keyboard message that another program could
// read. The digit row is laid out in a random order each time the keys are built.
#pragma once

#include "ui/dialog.h"
#include "ui/kb_input.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <vector>

namespace useal {

// One key of the layout. For a character key: the character without and with Shift. For a function key: character
// 0 and its function code. For a row mark: both 0, and the width is the row's number.
struct KEYDEF {
    uint16_t character;
    uint16_t second;
    // Tenths of the width unit; a negative width reaches to the panel's right edge.
    int32_t width;
};
static_assert(sizeof(KEYDEF) == 8);

class CSoftKeyboardDlg : public CDialog {
public:
    // Function codes of the function keys; codes from kFirstFunctionKey are F1 and up, which the layout leaves out.
    static constexpr uint16_t kCaps = 1;
    static constexpr uint16_t kShift = 2;
    static constexpr uint16_t kBackspace = 3;
    static constexpr uint16_t kHome = 4;
    static constexpr uint16_t kEnd = 5;
    static constexpr uint16_t kDelete = 6;
    static constexpr uint16_t kFirstFunctionKey = 112;

    explicit CSoftKeyboardDlg(CWnd* parent = nullptr);
    ~CSoftKeyboardDlg() override;

    // The digit row is laid out in a random order from now on.
    void SetShuffle() { m_shuffle = TRUE; }
    // The field that receives the keys from now on; null: none.
    void SetTarget(CKBInput* target) { m_target = target; }
    void ResetKeys();
    // Lays the keys out again when there are none, and sizes them to the panel.
    void BuildLayout();
    void DrawAllKeys();
    // Ignored beyond 100 keys.
    void AddKey(char character, char shifted, int width);

    BOOL IsShiftOn() const { return m_shift; }
    BOOL IsCapsOn() const { return m_caps; }
    int WidthUnit() const { return m_widthUnit; }
    int KeyHeight() const { return m_keyHeight; }
    // The keys in layout order, row marks included.
    const std::vector<const KEYDEF*>& Keys() const { return m_keys; }
    // The rectangle of a key of Keys() in client coordinates, as drawing and hit testing place it.
    RECT KeyRect(size_t index) const;

protected:
    BOOL OnInitDialog() override;
    BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnAttach() override;
    virtual void DrawKey(HDC dc, RECT* rect, const KEYDEF* key, BOOL pressed);
    virtual void ShuffleDigits(BOOL shuffle);
    // The version kind that the key size follows: GetOSVersionKind().
    virtual int VersionKind() const;

private:
    void _AddLayout();
    void _AddKey(uint16_t character, uint16_t second, int width);
    void _CalcKeySize();
    void _PressKey(const KEYDEF* key);
    void _OnLButtonDown(POINT point);

    std::vector<const KEYDEF*> m_keys;
    BOOL m_shift = FALSE;
    BOOL m_caps = FALSE;
    BOOL m_shuffle = FALSE;
    std::array<KEYDEF, 150> m_keyArray{};
    int m_keyCount = 0;
    int m_widthUnit = 0;
    int m_keyHeight = 0;
    CKBInput* m_target = nullptr;
};

// The version kind that the panel's key size follows: 9 and above for Windows Vista, 7, Server 2008 and 2008 R2.
int GetOSVersionKind();
// The version kind of a version record, by its platform, version numbers and product type.
int OSVersionKindOf(const OSVERSIONINFOEXW& version);

} // namespace useal
