// The soft keyboard under real mouse clicks: what its keys hand to the masked field, the order of its digit row, the
// size of its keys; and the round strength buttons.
#include "pin_dialog.h"

#include "ui/circle_button.h"
#include "ui/resource.h"
#include "ui/soft_keyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace useal::test {
namespace {

using Keyboard = CSoftKeyboardDlg;

constexpr SIZE kPanelSize = {400, 120};

// A dialog of the test's own, made in memory, in which the panel sits below a masked field as the PIN dialogs place
// it: made from its template, told to shuffle, owned, moved and shown as they do.
class KeyboardHost : public CWnd {
public:
    static constexpr int kFieldId = 2002;
    static constexpr POINT kPanelAt = {10, 50};

    explicit KeyboardHost(Keyboard& panel, SIZE panelSize = kPanelSize) : m_panel(panel) {
        // Style, extended style, no controls, position and size in dialog units, no menu, the dialog class, no title.
        alignas(4) static const WORD kTemplate[] = {
            LOWORD(WS_POPUP | WS_CAPTION), HIWORD(WS_POPUP | WS_CAPTION), 0, 0, 0, 0, 0, 100, 100, 0, 0, 0};
        CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(kTemplate), nullptr,
                                   &KeyboardHost::DialogProc, reinterpret_cast<LPARAM>(this));
        if (m_hWnd == nullptr)
            return;
        RECT frame{0, 0, 580, 260};
        AdjustWindowRectEx(&frame, WS_POPUP | WS_CAPTION, FALSE, 0);
        SetWindowPos(m_hWnd, HWND_TOP, 40, 40, frame.right - frame.left, frame.bottom - frame.top, SWP_SHOWWINDOW);
        field.SubclassWindow(CreateWindowW(L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 300, 30,
                                           m_hWnd, reinterpret_cast<HMENU>(kFieldId), nullptr, nullptr));
        panel.SetShuffle();
        if (!panel.Create(IDD_SOFT_KEYBOARD, this))
            return;
        panel.SetOwner(m_hWnd);
        MoveWindow(panel.GetSafeHwnd(), kPanelAt.x, kPanelAt.y, panelSize.cx, panelSize.cy, TRUE);
        ShowWindow(panel.GetSafeHwnd(), SW_SHOW);
        SetForegroundWindow(m_hWnd);
        Settle();
    }
    ~KeyboardHost() override {
        if (m_hWnd != nullptr)
            ::DestroyWindow(m_hWnd);
        DetachObject();
    }

    bool Made() const { return m_panel.GetSafeHwnd() != nullptr && field.GetSafeHwnd() != nullptr; }

    // Runs the dialog's messages until `done` holds; false when it did not within a few seconds.
    bool PumpUntil(const std::function<bool()>& done) const {
        const ULONGLONG deadline = GetTickCount64() + 5000;
        while (!done()) {
            if (GetTickCount64() >= deadline)
                return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (!IsDialogMessageW(m_hWnd, &message)) {
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
            }
        }
        return true;
    }
    // Until what was sent, posted and drawn has been handled.
    bool Settle() const {
        return PumpUntil([] {
            return (HIWORD(GetQueueStatus(QS_ALLINPUT)) & (QS_INPUT | QS_SENDMESSAGE | QS_POSTMESSAGE | QS_PAINT)) == 0;
        });
    }

    // The key that types `key`, or that has the function code `key` (1 to 6); Keys().size() when there is none.
    size_t FindKey(wchar_t key) const {
        const auto& keys = m_panel.Keys();
        const bool function = key >= Keyboard::kCaps && key <= Keyboard::kDelete;
        for (size_t i = 0; i < keys.size(); ++i) {
            const KEYDEF& def = *keys[i];
            if (function ? def.character == 0 && def.second == key : def.character == key)
                return i;
        }
        return keys.size();
    }
    POINT KeyCentre(wchar_t key) const {
        const RECT rect = m_panel.KeyRect(FindKey(key));
        POINT centre{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
        ClientToScreen(m_panel.GetSafeHwnd(), &centre);
        return centre;
    }
    void Click(wchar_t key) const { ClickAt(KeyCentre(key)); }

    CKBInput field;

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            reinterpret_cast<KeyboardHost*>(lParam)->AttachObject(dialog);
            return FALSE;
        }
        LRESULT result = 0;
        if (CWnd::ReflectChildMessage(message, wParam, lParam, result)) {
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
            return TRUE;
        }
        return FALSE;
    }

    Keyboard& m_panel;
};

// One click and what it leaves: the field's text and the panel's Shift and Caps.
struct Click {
    wchar_t key; // a character, or a function code
    const wchar_t* text;
    bool shift;
    bool caps;
};

void Play(KeyboardHost& host, const Keyboard& panel, std::initializer_list<Click> clicks) {
    for (const Click& click : clicks) {
        host.Click(click.key);
        const bool reached = host.PumpUntil([&] {
            return host.field.m_strText == click.text && panel.IsShiftOn() == click.shift &&
                   panel.IsCapsOn() == click.caps;
        });
        ASSERT_TRUE(reached) << "after the key " << int(click.key) << ": " << host.field.m_strText.size()
                             << " characters, expected " << wcslen(click.text) << "; Shift " << panel.IsShiftOn()
                             << ", Caps " << panel.IsCapsOn();
    }
}

TEST(SoftKeyboard, KeysTypeIntoTheFieldWithShiftAndCaps) {
    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    panel.SetTarget(&host.field);
    Play(host, panel,
         {
             {L'a', L"a", false, false},
             {L'1', L"a1", false, false},
             {Keyboard::kShift, L"a1", true, false},
             {L'1', L"a1!", true, false}, // Shift stays on
             {L'b', L"a1!B", true, false},
             {Keyboard::kCaps, L"a1!B", true, true},
             {L'c', L"a1!Bc", true, true}, // Caps and Shift undo each other on letters
             {L'2', L"a1!Bc@", true, true},
             {Keyboard::kShift, L"a1!Bc@", false, true},
             {L'd', L"a1!Bc@D", false, true},
             {L'3', L"a1!Bc@D3", false, true}, // Caps leaves digits alone
             {Keyboard::kCaps, L"a1!Bc@D3", false, false},
             {L';', L"a1!Bc@D3;", false, false},
             {L' ', L"a1!Bc@D3; ", false, false},
         });
}

TEST(SoftKeyboard, FunctionKeysEditAtTheCaret) {
    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    panel.SetTarget(&host.field);
    Play(host, panel,
         {
             {Keyboard::kBackspace, L"", false, false}, // nothing to delete
             {L'a', L"a", false, false},
             {L'b', L"ab", false, false},
             {L'c', L"abc", false, false},
             {Keyboard::kHome, L"abc", false, false},
             {L'0', L"0abc", false, false},
             {Keyboard::kDelete, L"0bc", false, false},
             {Keyboard::kEnd, L"0bc", false, false},
             {Keyboard::kBackspace, L"0b", false, false},
             {Keyboard::kDelete, L"0b", false, false}, // nothing after the caret
             {L'x', L"0bx", false, false},
             {Keyboard::kHome, L"0bx", false, false},
             {Keyboard::kBackspace, L"0bx", false, false}, // nothing before the caret
             {L'y', L"y0bx", false, false},
         });
}

TEST(SoftKeyboard, AKeyClickedTwiceInQuickSuccessionTypesTwice) {
    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    panel.SetTarget(&host.field);
    // Both clicks sent at once: the second arrives as a double click.
    const POINT key = host.KeyCentre(L'7');
    ClickAt(key);
    ClickAt(key);
    EXPECT_TRUE(host.PumpUntil([&] { return host.field.m_strText == L"77"; })) << host.field.m_strText.size();
}

TEST(SoftKeyboard, WithoutATargetAKeyOnlyAnimates) {
    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    // The letter's click is handled before Shift's; neither reaches the field.
    Play(host, panel, {{L'a', L"", false, false}, {Keyboard::kShift, L"", true, false}});
    panel.SetTarget(&host.field);
    Play(host, panel, {{L'a', L"A", true, false}});
}

// The face colour at a point of a key that its caption leaves free.
COLORREF KeyFace(const Keyboard& panel, size_t key) {
    RedrawWindow(panel.GetSafeHwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    const RECT rect = panel.KeyRect(key);
    const HDC dc = GetDC(panel.GetSafeHwnd());
    const COLORREF colour = GetPixel(dc, rect.left + 3, rect.top + 3);
    ReleaseDC(panel.GetSafeHwnd(), dc);
    return colour;
}

TEST(SoftKeyboard, ShiftAndCapsAreDrawnPressedWhileOn) {
    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    const size_t shift = host.FindKey(Keyboard::kShift);
    const size_t caps = host.FindKey(Keyboard::kCaps);
    const COLORREF released = GetSysColor(COLOR_3DFACE);
    const COLORREF pressed = GetSysColor(COLOR_3DHIGHLIGHT);
    ASSERT_NE(released, pressed);
    EXPECT_EQ(KeyFace(panel, shift), released);
    Play(host, panel, {{Keyboard::kShift, L"", true, false}, {Keyboard::kCaps, L"", true, true}});
    ASSERT_TRUE(host.Settle());
    EXPECT_EQ(KeyFace(panel, shift), pressed);
    EXPECT_EQ(KeyFace(panel, caps), pressed);
    Play(host, panel, {{Keyboard::kShift, L"", false, true}});
    ASSERT_TRUE(host.Settle());
    EXPECT_EQ(KeyFace(panel, shift), released);
}

// The digit row of the layout: the ten keys after the row mark and the back quote.
std::wstring DigitRow(const Keyboard& panel) {
    std::wstring row;
    const auto& keys = panel.Keys();
    for (size_t i = 2; i < 12 && i < keys.size(); ++i)
        row += static_cast<wchar_t>(keys[i]->character);
    return row;
}

TEST(SoftKeyboard, TheDigitRowHoldsEachDigitOnceInAnOrderThatChanges) {
    Keyboard ordered;
    ordered.BuildLayout();
    EXPECT_EQ(DigitRow(ordered), L"1234567890");

    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    constexpr wchar_t kShifted[] = L")!@#$%^&*(";
    std::set<std::wstring> orders;
    for (int build = 0; build < 6; ++build) {
        // As the dialogs rebuild it when the soft keyboard is switched on; the runtime's generator is put back to
        // the same state each time, so an order taken from it would repeat.
        srand(1);
        panel.ResetKeys();
        panel.SetShuffle();
        panel.BuildLayout();
        panel.DrawAllKeys();
        const std::wstring row = DigitRow(panel);
        std::wstring sorted = row;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, L"0123456789") << "build " << build;
        const auto& keys = panel.Keys();
        ASSERT_EQ(keys.size(), 58u);
        for (size_t i = 2; i < 12; ++i) {
            const KEYDEF& key = *keys[i];
            EXPECT_EQ(key.second, kShifted[key.character - L'0']) << "digit " << char(key.character);
            EXPECT_EQ(key.width, 10);
        }
        EXPECT_EQ(keys[12]->character, L'-');
        orders.insert(row);
    }
    EXPECT_GT(orders.size(), 1u) << "the same order every time";
}

// A panel that takes the key size rule of another version of the system.
class PanelOfVersion : public Keyboard {
public:
    explicit PanelOfVersion(int kind) : m_kind(kind) {}

protected:
    int VersionKind() const override { return m_kind; }

private:
    int m_kind;
};

TEST(SoftKeyboard, KeySizeFollowsThePanelAndTheVersionKind) {
    // The rows fill the height and the widest row, 15 units, the width; Windows Vista to 7 (kinds 9 to 12) leave a
    // margin of 0.3 rows and 0.8 units.
    struct Case {
        int kind;
        SIZE panel;
        int keyHeight;
        int widthUnit;
    } const cases[] = {
        {1, {400, 120}, 30, 26},  {8, {400, 120}, 30, 26}, {9, {400, 120}, 27, 25},
        {12, {400, 120}, 27, 25}, {1, {333, 97}, 24, 22},  {11, {333, 97}, 22, 21},
    };
    for (const Case& test : cases) {
        PanelOfVersion panel(test.kind);
        KeyboardHost host(panel, test.panel);
        ASSERT_TRUE(host.Made());
        EXPECT_EQ(panel.KeyHeight(), test.keyHeight) << "kind " << test.kind << ", " << test.panel.cx;
        EXPECT_EQ(panel.WidthUnit(), test.widthUnit) << "kind " << test.kind << ", " << test.panel.cx;
    }

    Keyboard panel;
    KeyboardHost host(panel);
    ASSERT_TRUE(host.Made());
    const bool margin = GetOSVersionKind() >= 9;
    EXPECT_EQ(panel.KeyHeight(), margin ? 27 : 30) << "version kind " << GetOSVersionKind();
    EXPECT_EQ(panel.WidthUnit(), margin ? 25 : 26) << "version kind " << GetOSVersionKind();
}

TEST(SoftKeyboard, AKeyOfNegativeWidthEndsAtTheRightEdge) {
    for (const SIZE size : {SIZE{400, 120}, SIZE{333, 97}, SIZE{517, 150}}) {
        Keyboard panel;
        KeyboardHost host(panel, size);
        ASSERT_TRUE(host.Made());
        const auto& keys = panel.Keys();
        int reaching = 0;
        for (size_t i = 1; i < keys.size(); ++i) {
            if (keys[i]->width >= 0)
                continue;
            ++reaching;
            const RECT rect = panel.KeyRect(i);
            EXPECT_EQ(rect.right, size.cx) << "key " << i << " of a panel " << size.cx << " wide";
            EXPECT_EQ(rect.left, panel.KeyRect(i - 1).right) << "key " << i;
        }
        EXPECT_EQ(reaching, 4);
    }
}

TEST(SoftKeyboard, VersionKindsOfTheSystems) {
    struct Case {
        DWORD platform;
        DWORD major;
        DWORD minor;
        BYTE product;
        int kind;
    } const cases[] = {
        {VER_PLATFORM_WIN32_WINDOWS, 3, 95, 0, 0},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0, 2},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 3},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0, 4},
        {VER_PLATFORM_WIN32_NT, 4, 0, VER_NT_WORKSTATION, 5},
        {VER_PLATFORM_WIN32_NT, 5, 0, VER_NT_WORKSTATION, 6},
        {VER_PLATFORM_WIN32_NT, 5, 1, VER_NT_WORKSTATION, 7},
        {VER_PLATFORM_WIN32_NT, 5, 2, VER_NT_SERVER, 8},
        {VER_PLATFORM_WIN32_NT, 6, 0, VER_NT_SERVER, 9},
        {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_SERVER, 10},
        {VER_PLATFORM_WIN32_NT, 6, 0, VER_NT_WORKSTATION, 11},
        {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION, 12},
        {VER_PLATFORM_WIN32_NT, 6, 2, VER_NT_WORKSTATION, 1},
        {VER_PLATFORM_WIN32_NT, 10, 0, VER_NT_WORKSTATION, 1},
    };
    for (const Case& test : cases) {
        OSVERSIONINFOEXW version{};
        version.dwOSVersionInfoSize = sizeof version;
        version.dwPlatformId = test.platform;
        version.dwMajorVersion = test.major;
        version.dwMinorVersion = test.minor;
        version.wProductType = test.product;
        EXPECT_EQ(OSVersionKindOf(version), test.kind) << test.major << "." << test.minor;
    }
}

// A host for one strength button of the PIN change dialog's size.
class ButtonHost {
public:
    ButtonHost(CCircleButton& button, SIZE size) {
        alignas(4) static const WORD kTemplate[] = {
            LOWORD(WS_POPUP | WS_CAPTION), HIWORD(WS_POPUP | WS_CAPTION), 0, 0, 0, 0, 0, 80, 40, 0, 0, 0};
        m_dialog =
            CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(kTemplate),
                                       nullptr, &ButtonHost::DialogProc, 0);
        SetWindowPos(m_dialog, HWND_TOP, 60, 60, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        button.SubclassWindow(CreateWindowW(L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 10, 10, size.cx,
                                            size.cy, m_dialog, reinterpret_cast<HMENU>(1092), nullptr, nullptr));
    }
    ~ButtonHost() { DestroyWindow(m_dialog); }

    // Draws the dialog now, and runs its messages until nothing is left to draw.
    bool Draw() const {
        RedrawWindow(m_dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        const ULONGLONG deadline = GetTickCount64() + 5000;
        MSG message;
        while (GetTickCount64() < deadline) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            if ((HIWORD(GetQueueStatus(QS_ALLINPUT)) & (QS_PAINT | QS_SENDMESSAGE | QS_POSTMESSAGE)) == 0)
                return true;
        }
        return false;
    }

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        LRESULT result = 0;
        if (CWnd::ReflectChildMessage(message, wParam, lParam, result)) {
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
            return TRUE;
        }
        return FALSE;
    }

    HWND m_dialog = nullptr;
};

TEST(CircleButton, IsACircleOfTheSmallerSideCentred) {
    CCircleButton button;
    ButtonHost host(button, {24, 20});
    ASSERT_NE(button.GetSafeHwnd(), nullptr);
    ASSERT_TRUE(host.Draw()) << "the button keeps drawing itself";

    const HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_EQ(GetWindowRgn(button.GetSafeHwnd(), region), COMPLEXREGION);
    RECT box{};
    GetRgnBox(region, &box);
    EXPECT_EQ(box.right - box.left, box.bottom - box.top);
    EXPECT_GE(box.right - box.left, 19);
    EXPECT_LE(box.right - box.left, 20);
    // The circle spans x 2 to 22 of the 24: the points just inside and outside each side.
    for (const POINT inside : {POINT{12, 10}, POINT{3, 10}, POINT{20, 10}, POINT{12, 1}, POINT{12, 18}})
        EXPECT_TRUE(PtInRegion(region, inside.x, inside.y)) << inside.x << "," << inside.y;
    for (const POINT outside : {POINT{1, 10}, POINT{22, 10}, POINT{3, 1}, POINT{21, 19}, POINT{0, 0}})
        EXPECT_FALSE(PtInRegion(region, outside.x, outside.y)) << outside.x << "," << outside.y;
    DeleteObject(region);
}

TEST(CircleButton, TheFaceHasTheButtonsColour) {
    CCircleButton button;
    EXPECT_EQ(button.GetColor(), GetSysColor(COLOR_3DFACE));
    ButtonHost host(button, {24, 20});
    ASSERT_NE(button.GetSafeHwnd(), nullptr);
    // The red and the green of the strength indicator.
    for (const COLORREF colour : {RGB(0xFF, 0, 0), RGB(0, 0xFF, 0)}) {
        button.SetColor(colour);
        ASSERT_TRUE(host.Draw());
        const HDC dc = GetDC(button.GetSafeHwnd());
        for (const POINT face : {POINT{12, 10}, POINT{5, 10}, POINT{19, 10}, POINT{12, 3}, POINT{12, 17}})
            EXPECT_EQ(GetPixel(dc, face.x, face.y), colour) << face.x << "," << face.y;
        ReleaseDC(button.GetSafeHwnd(), dc);
    }
}

} // namespace
} // namespace useal::test
