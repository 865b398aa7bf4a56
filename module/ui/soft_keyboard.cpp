#include "ui/soft_keyboard.h"

#include "crypto/random.h"
#include "foundation/bytes.h"
#include "foundation/trace.h"
#include "ui/drawing.h"
#include "ui/resource.h"

#include <windowsx.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace useal {

namespace {

using Keyboard = CSoftKeyboardDlg;

constexpr KEYDEF RowMark(int32_t row) {
    return {0, 0, row};
}
constexpr KEYDEF Function(uint16_t code, int32_t width) {
    return {0, code, width};
}
constexpr KEYDEF Char(char plain, char shifted, int32_t width = 10) {
    return {static_cast<uint16_t>(plain), static_cast<uint16_t>(shifted), width};
}

// The panel's keys, row by row. The ten digit keys stand in ascending order; they are laid out at random in their
// place when the panel shuffles.
constexpr KEYDEF kLayout[] = {
    RowMark(0),
    Char('`', '~'),
    Char('1', '!'),
    Char('2', '@'),
    Char('3', '#'),
    Char('4', '$'),
    Char('5', '%'),
    Char('6', '^'),
    Char('7', '&'),
    Char('8', '*'),
    Char('9', '('),
    Char('0', ')'),
    Char('-', '_'),
    Char('=', '+'),
    Function(Keyboard::kBackspace, -12),
    RowMark(1),
    Char('q', 'Q'),
    Char('w', 'W'),
    Char('e', 'E'),
    Char('r', 'R'),
    Char('t', 'T'),
    Char('y', 'Y'),
    Char('u', 'U'),
    Char('i', 'I'),
    Char('o', 'O'),
    Char('p', 'P'),
    Char('[', '{'),
    Char(']', '}'),
    Char('\\', '|'),
    Function(Keyboard::kDelete, -12),
    RowMark(2),
    Function(Keyboard::kCaps, 18),
    Char('a', 'A'),
    Char('s', 'S'),
    Char('d', 'D'),
    Char('f', 'F'),
    Char('g', 'G'),
    Char('h', 'H'),
    Char('j', 'J'),
    Char('k', 'K'),
    Char('l', 'L'),
    Char(';', ':'),
    Char('\'', '"'),
    Function(Keyboard::kHome, 12),
    Function(Keyboard::kEnd, -10),
    RowMark(3),
    Function(Keyboard::kShift, 25),
    Char('z', 'Z'),
    Char('x', 'X'),
    Char('c', 'C'),
    Char('v', 'V'),
    Char('b', 'B'),
    Char('n', 'N'),
    Char('m', 'M'),
    Char(',', '<'),
    Char('.', '>'),
    Char('/', '?'),
    Char(' ', ' ', -10),
};
constexpr size_t kDigitCount = 10;
constexpr size_t kFirstDigit = 2;
static_assert(kLayout[kFirstDigit].character == '1' && kLayout[kFirstDigit + kDigitCount - 1].character == '0');

// The digits and the characters that Shift gives them, by the digit's value.
constexpr wchar_t kDigits[] = L"0123456789";
constexpr wchar_t kDigitSymbols[] = L")!@#$%^&*(";

constexpr size_t kMaxAddedKeys = 100;

// What the keys' functions hand to the masked field: the virtual-key codes of these keys.
struct FunctionInput {
    uint16_t code;
    wchar_t input;
    const wchar_t* caption;
};
constexpr FunctionInput kFunctions[] = {
    {Keyboard::kCaps, 0, L"Caps"},
    {Keyboard::kShift, 0, L"Shift"},
    {Keyboard::kBackspace, CKBInput::kBackspace, L"<-Bspc"},
    {Keyboard::kHome, CKBInput::kHome, L"Home"},
    {Keyboard::kEnd, CKBInput::kEnd, L"End"},
    {Keyboard::kDelete, CKBInput::kDelete, L"Del"},
};

const FunctionInput* FindFunction(uint16_t code) {
    for (const FunctionInput& function : kFunctions)
        if (function.code == code)
            return &function;
    return nullptr;
}

bool IsRowMark(const KEYDEF& key) {
    return key.character == 0 && key.second == 0;
}
bool IsFunction(const KEYDEF& key, uint16_t code) {
    return key.character == 0 && key.second == code;
}
bool IsSmallLetter(wchar_t c) {
    return c >= L'a' && c <= L'z';
}
bool IsCapital(wchar_t c) {
    return c >= L'A' && c <= L'Z';
}

// The advance of a key of `width` tenths of `unit` pixels, rounded toward zero; wide enough for any width.
LONG KeyAdvance(int32_t width, int unit) {
    const long long advance = std::llabs(static_cast<long long>(width)) * unit / 10;
    return static_cast<LONG>(std::clamp<long long>(advance, 0, 0x7FFF));
}

// Walks the keys as drawing and hit testing place them, and gives each key but the row marks its rectangle: rows of
// the key height one below the other, keys side by side, a negative width reaching to the panel's right edge.
template <class Visit>
void ForEachKeyRect(const std::vector<const KEYDEF*>& keys, int unit, int height, LONG rightEdge, Visit&& visit) {
    LONG x = 0;
    LONG y = -height;
    for (size_t i = 0; i < keys.size(); ++i) {
        const KEYDEF& key = *keys[i];
        if (IsRowMark(key)) {
            y += height;
            x = 0;
            continue;
        }
        const LONG advance = KeyAdvance(key.width, unit);
        RECT rect{x, y, x + advance, y + height};
        if (key.width < 0)
            rect.right = rightEdge;
        x += advance;
        visit(i, key, rect);
    }
}

// Indexes drawn from the platform's secure generator, a buffer of random bytes at a time.
class RandomIndexes {
public:
    ~RandomIndexes() { Wipe(m_bytes, sizeof m_bytes); }

    // An index below n (1 to 256), every one equally likely: a byte at or above the largest multiple of n that fits
    // in a byte would favour the small indexes, and is drawn again. False when the generator fails.
    bool Below(unsigned n, unsigned& index) {
        const unsigned limit = 256 - 256 % n;
        for (;;) {
            if (m_next == sizeof m_bytes) {
                if (GenerateRandomBytes(m_bytes, sizeof m_bytes) != sizeof m_bytes)
                    return false;
                m_next = 0;
            }
            const unsigned value = m_bytes[m_next++];
            if (value < limit) {
                index = value % n;
                return true;
            }
        }
    }

private:
    uint8_t m_bytes[32] = {};
    size_t m_next = sizeof m_bytes;
};

// Text that a key shows, drawn one way or another into the text rectangle.
void DrawCentred(HDC dc, const wchar_t* text, RECT rect) {
    DrawTextW(dc, text, -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
}

void DrawAt(HDC dc, wchar_t c, LONG x, LONG y) {
    TextOutW(dc, x, y, &c, 1);
}

} // namespace

CSoftKeyboardDlg::CSoftKeyboardDlg(CWnd* parent) : CDialog(IDD_SOFT_KEYBOARD, parent) {}

CSoftKeyboardDlg::~CSoftKeyboardDlg() {
    // The window goes first: its last messages still reach this object's keys.
    DestroyWindow();
    m_keys.clear();
}

void CSoftKeyboardDlg::ResetKeys() {
    m_keys.clear();
    m_keyArray.fill({});
    m_keyCount = 0;
}

void CSoftKeyboardDlg::BuildLayout() {
    // A layout that is there stays: its keys are what the panel shows and hit tests.
    if (!m_keys.empty())
        return;
    m_keyCount = 0;
    _AddLayout();
    _CalcKeySize();
}

void CSoftKeyboardDlg::AddKey(char character, char shifted, int width) {
    // The characters are taken as signed bytes, as the layout's callers write them.
    _AddKey(static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(character))),
            static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(shifted))), width);
}

void CSoftKeyboardDlg::_AddKey(uint16_t character, uint16_t second, int width) {
    if (m_keyCount < 0 || static_cast<size_t>(m_keyCount) >= kMaxAddedKeys)
        return;
    KEYDEF& key = m_keyArray[static_cast<size_t>(m_keyCount)];
    key = {character, second, width};
    m_keys.push_back(&key);
    ++m_keyCount;
}

void CSoftKeyboardDlg::_AddLayout() {
    for (size_t i = 0; i < std::size(kLayout); ++i) {
        if (i == kFirstDigit && m_shuffle) {
            ShuffleDigits(TRUE);
            i += kDigitCount - 1;
            continue;
        }
        _AddKey(kLayout[i].character, kLayout[i].second, kLayout[i].width);
    }
}

void CSoftKeyboardDlg::ShuffleDigits(BOOL shuffle) {
    if (!shuffle || !m_shuffle)
        return;
    // Someone who sees where the mouse clicks must not learn the digits from a layout that can be foreseen: the
    // order comes from the secure generator, never from the clock or the runtime's generator.
    std::wstring digits = kDigits;
    std::wstring symbols = kDigitSymbols;
    RandomIndexes random;
    bool haveRandom = true;
    while (!digits.empty()) {
        unsigned index = 0;
        if (haveRandom && !random.Below(static_cast<unsigned>(digits.size()), index)) {
            // The digits must still be there to type; those left keep their order.
            MessageLogger::GetInstance().Log(kTraceWarning, __FILE__, __LINE__,
                                             "CSoftKeyboardDlg_ShuffleDigits: no random bytes, digits left in order");
            haveRandom = false;
        }
        if (!haveRandom)
            index = 0;
        _AddKey(digits[index], symbols[index], 10);
        digits.erase(index, 1);
        symbols.erase(index, 1);
    }
}

int CSoftKeyboardDlg::VersionKind() const {
    return GetOSVersionKind();
}

void CSoftKeyboardDlg::_CalcKeySize() {
    m_widthUnit = 0;
    m_keyHeight = 0;
    int rows = 0;
    long long widest = 0;
    long long row = 0;
    for (const KEYDEF* key : m_keys) {
        if (IsRowMark(*key)) {
            ++rows;
            widest = std::max(widest, row);
            row = 0;
        } else {
            row += std::llabs(static_cast<long long>(key->width));
        }
    }
    widest = std::max(widest, row);
    RECT client{};
    if (m_hWnd != nullptr)
        GetClientRect(m_hWnd, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (rows < 1 || widest < 1)
        return;
    // On Windows Vista, 7, Server 2008 and 2008 R2 the keys leave a margin at the right and the bottom.
    if (VersionKind() < 9) {
        m_keyHeight = height / rows;
        m_widthUnit = static_cast<int>(width / (static_cast<double>(widest) / 10.0));
    } else {
        m_keyHeight = static_cast<int>(height / (rows + 0.3));
        m_widthUnit = static_cast<int>(width / (static_cast<double>(widest) / 10.0 + 0.8));
    }
}

RECT CSoftKeyboardDlg::KeyRect(size_t index) const {
    RECT client{};
    if (m_hWnd != nullptr)
        GetClientRect(m_hWnd, &client);
    RECT found{};
    ForEachKeyRect(m_keys, m_widthUnit, m_keyHeight, client.right, [&](size_t i, const KEYDEF&, const RECT& rect) {
        if (i == index)
            found = rect;
    });
    return found;
}

void CSoftKeyboardDlg::DrawAllKeys() {
    if (m_hWnd == nullptr)
        return;
    CClientDC dc(m_hWnd);
    if (dc.GetSafeHdc() == nullptr)
        return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    IntersectClipRect(dc.GetSafeHdc(), client.left, client.top, client.right, client.bottom);
    CSelection font(dc.GetSafeHdc(), GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc.GetSafeHdc(), TRANSPARENT);
    ForEachKeyRect(m_keys, m_widthUnit, m_keyHeight, client.right, [&](size_t, const KEYDEF& key, RECT rect) {
        const BOOL pressed = (IsFunction(key, kShift) && m_shift) || (IsFunction(key, kCaps) && m_caps);
        DrawKey(dc.GetSafeHdc(), &rect, &key, pressed);
    });
}

void CSoftKeyboardDlg::DrawKey(HDC hdc, RECT* where, const KEYDEF* key, BOOL pressed) {
    if (hdc == nullptr || where == nullptr || key == nullptr)
        return;
    CDC dc(hdc);
    const COLORREF face = GetSysColor(COLOR_3DFACE);
    const COLORREF shadow = GetSysColor(COLOR_3DSHADOW);
    const COLORREF highlight = GetSysColor(COLOR_3DHIGHLIGHT);
    RECT rect = *where;
    InflateRect(&rect, -1, -1);
    if (pressed) {
        dc.FillSolidRect(rect, highlight);
        dc.Draw3dRect(rect, highlight, shadow);
        InflateRect(&rect, -1, -1);
        dc.Draw3dRect(rect, shadow, shadow);
    } else {
        dc.FillSolidRect(rect, face);
        dc.Draw3dRect(rect, shadow, shadow);
        InflateRect(&rect, -1, -1);
        dc.Draw3dRect(rect, highlight, shadow);
    }
    RECT text{rect.left + 3, rect.top + 1, rect.right - 3, rect.bottom - 1};

    if (key->character == 0) {
        if (const FunctionInput* function = FindFunction(key->second)) {
            DrawCentred(hdc, function->caption, text);
        } else if (key->second >= kFirstFunctionKey) {
            DrawCentred(hdc, (L"F" + std::to_wstring(key->second - (kFirstFunctionKey - 1))).c_str(), text);
        } else {
            DrawCentred(hdc, L"#ERR#", text);
        }
        return;
    }
    if (key->character == L' ') {
        DrawCentred(hdc, L"Space", text);
        return;
    }
    if (IsCapital(static_cast<wchar_t>(key->second))) {
        // A letter shows the one that Caps gives; Shift types the other case but changes no caption.
        const wchar_t letter[] = {static_cast<wchar_t>(m_caps ? key->second : key->character), 0};
        DrawCentred(hdc, letter, text);
        return;
    }
    // Other keys show both characters: the shifted one at the top left, the plain one at the bottom right.
    DrawAt(hdc, static_cast<wchar_t>(key->second), text.left, text.top);
    SIZE m{};
    GetTextExtentPoint32W(hdc, L"M", 1, &m);
    DrawAt(hdc, static_cast<wchar_t>(key->character), std::max(text.left, text.right - m.cx),
           std::max(text.top, text.bottom - m.cy));
}

void CSoftKeyboardDlg::_OnLButtonDown(POINT point) {
    CClientDC dc(m_hWnd);
    const HDC hdc = dc.GetSafeHdc();
    CSelection font(hdc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(hdc, TRANSPARENT);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    ForEachKeyRect(m_keys, m_widthUnit, m_keyHeight, client.right, [&](size_t, const KEYDEF& key, RECT rect) {
        if (!PtInRect(&rect, point))
            return;
        if (IsFunction(key, kShift))
            m_shift = !m_shift;
        if (IsFunction(key, kCaps)) {
            m_caps = !m_caps;
        } else {
            // The key is seen going down and up again before its input lands.
            DrawKey(hdc, &rect, &key, TRUE);
            GdiFlush();
            Sleep(50);
            DrawKey(hdc, &rect, &key, FALSE);
            _PressKey(&key);
        }
        InvalidateRect(m_hWnd, &rect, TRUE);
    });
}

void CSoftKeyboardDlg::_PressKey(const KEYDEF* key) {
    if (key == nullptr || m_target == nullptr)
        return;
    if (key->character != 0) {
        wchar_t typed = static_cast<wchar_t>(key->character);
        if (IsSmallLetter(typed)) {
            if ((m_shift != FALSE) != (m_caps != FALSE))
                typed = static_cast<wchar_t>(key->second);
        } else if (m_shift) {
            typed = static_cast<wchar_t>(key->second);
        }
        m_target->InputKey(typed, FALSE);
        return;
    }
    const FunctionInput* function = FindFunction(key->second);
    if (function != nullptr && function->input != 0)
        m_target->InputKey(function->input, TRUE);
}

BOOL CSoftKeyboardDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    BuildLayout();
    return TRUE;
}

void CSoftKeyboardDlg::OnAttach() {
    CDialog::OnAttach();
    const LONG style = GetWindowLongW(m_hWnd, GWL_STYLE);
    if ((style & WS_CHILD) == 0) {
        SetWindowLongW(m_hWnd, GWL_STYLE, style | WS_CHILD);
        SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                     SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
}

BOOL CSoftKeyboardDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(m_hWnd, &paint);
        DrawAllKeys();
        EndPaint(m_hWnd, &paint);
        result = 0;
        return TRUE;
    }
    case WM_DESTROY:
        ResetKeys();
        return FALSE;
    case WM_LBUTTONDOWN:
    // The dialog class takes a second click soon after the first as a double click: a PIN with a doubled digit
    // would lose one and cost a try at the card.
    case WM_LBUTTONDBLCLK:
        _OnLButtonDown({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return FALSE;
    case WM_SIZE:
        if (!m_keys.empty()) {
            _CalcKeySize();
            InvalidateRect(m_hWnd, nullptr, TRUE);
        }
        return FALSE;
    default:
        return CDialog::OnMessage(message, wParam, lParam, result);
    }
}

int OSVersionKindOf(const OSVERSIONINFOEXW& version) {
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        if (major < 4)
            return 0;
        if (major == 4 && minor == 10)
            return 3;
        if (major == 4 && minor == 90)
            return 4;
        return 2;
    }
    if (major == 4)
        return 5;
    if (major == 5 && minor <= 2)
        return 6 + static_cast<int>(minor);
    if (major == 6 && minor <= 1) {
        const int server = 9 + static_cast<int>(minor);
        return version.wProductType == VER_NT_WORKSTATION ? server + 2 : server;
    }
    return 1;
}

int GetOSVersionKind() {
    const DWORD version = GetVersion();
    const bool windows95Family = (version & 0x80000000) != 0;
    if (windows95Family && LOBYTE(LOWORD(version)) < 4)
        return 0;
    OSVERSIONINFOEXW record{};
    record.dwOSVersionInfoSize = sizeof record;
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&record)))
        return windows95Family ? 2 : 1;
    return OSVersionKindOf(record);
}

} // namespace useal
