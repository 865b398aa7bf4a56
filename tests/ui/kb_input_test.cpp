// The soft keyboard's masked field: its text after the panel's keys, the caret a click sets, the circles it draws.
#include "pin_dialog.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

// Characters as they stand; a function code after a '\x01'.
void Feed(CKBInput& field, std::wstring_view keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
        // The marker and the code after it are taken together, the index moving on inside the
        // call, so a marker must never be the last character of the keys.
        if (keys[i] == L'\x01')
            field.InputKey(keys[++i], TRUE);
        else
            field.InputKey(keys[i], FALSE);
    }
}

// Each is a literal of its own, which the compiler joins to its neighbours only after reading the
// escapes: in HOME L"0" the zero stays a key instead of becoming a third digit of \x24.
#define HOME L"\x01\x24"
#define END L"\x01\x23"
#define BACK L"\x01\x08"
#define DEL L"\x01\x2E"

TEST(MaskedField, FunctionKeysEditTheTextAtTheCaret) {
    // Backspace at the start and Delete at the end change nothing. Code 0x63 would be the letter c
    // as a character; sent as a function code it must neither insert anything nor move the caret.
    struct Case {
        const wchar_t* keys;
        const wchar_t* text;
    } const cases[] = {
        {L"123" HOME L"0"
         L"x",
         L"0x123"},
        {L"ab" HOME BACK L"c", L"cab"},
        {L"ab" END DEL L"c", L"abc"},
        {L"abc" HOME DEL L"x", L"xbc"},
        {L"abcd" HOME END BACK BACK, L"ab"},
        {L"abc" HOME L"\x01\x63"
         L"x",
         L"xabc"},
        {BACK DEL L"a", L"a"},
    };
    for (const Case& test : cases) {
        CKBInput field;
        Feed(field, test.keys);
        EXPECT_EQ(field.m_strText.view(), std::wstring_view(test.text)) << "after " << test.text;
    }
}

TEST(MaskedField, TheMaximumLengthHoldsForKeysAndSetText) {
    CKBInput field;
    field.SetMaxLength(6);
    Feed(field, L"1234567");
    EXPECT_EQ(field.m_strText.view(), L"123456");
    // Text that is too long is cut to its first six characters, not refused; a null pointer
    // empties the field.
    field.SetText(L"abcdefgh", 0);
    EXPECT_EQ(field.m_strText.view(), L"abcdef");
    field.SetText(nullptr, 0);
    EXPECT_TRUE(field.m_strText.empty());
}

TEST(MaskedField, MoveCaretToTheStartPutsTheNextKeyFirst) {
    CKBInput field;
    field.SetText(L"abc", 3);
    field.MoveCaret(0);
    Feed(field, L"x");
    EXPECT_EQ(field.m_strText.view(), L"xabc");
}

// Black runs along the field's middle line: one per circle while the caret is hidden.
int CountCircles(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    HDC dc = GetDC(window);
    const int y = (client.top + client.bottom) / 2;
    int runs = 0;
    bool inRun = false;
    for (int x = client.left; x < client.right; ++x) {
        const bool black = GetPixel(dc, x, y) == RGB(0, 0, 0);
        // Counts only the step from another colour to black: white, black, black, white, black
        // makes two runs.
        runs += black && !inRun;
        inRun = black;
    }
    ReleaseDC(window, dc);
    return runs;
}

TEST(MaskedField, DrawsOneCirclePerCharacterUpToTheCellsThatFit) {
    PinDialog dialog;
    RECT client;
    GetClientRect(dialog.Field(), &client);
    // These sums mirror the field's own layout and must change with it. A field 204 wide and 32
    // high gives an advance of 20 and room for 200 / 20 = 10 circles.
    const int advance = (client.bottom - client.top) - 12;
    const int fit = ((client.right - client.left) - 4) / advance;
    // Three characters must fit with room to spare, so that only the second text, five longer than
    // the fit, is cut off.
    ASSERT_GT(fit, 3);

    for (const std::wstring& text : {std::wstring(L"abc"), std::wstring(fit + 5, L'x')}) {
        dialog.field.SetText(text.c_str(), 0);
        dialog.field.ShowCaretMark(FALSE);
        // RDW_UPDATENOW paints before the call returns, so the pixels read next are the new ones.
        RedrawWindow(dialog.Field(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        EXPECT_EQ(CountCircles(dialog.Field()), std::min<int>(text.size(), fit)) << text.size() << " characters";
    }
}

TEST(MaskedField, AClickRightOfTheLastCirclePutsTheCaretAfterIt) {
    PinDialog dialog;
    RedrawWindow(dialog.Field(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); // lays the field out
    // The caret starts at 0, so without the click's effect the next key would give "dabc".
    dialog.field.SetText(L"abc", 0);
    RECT where;
    GetWindowRect(dialog.Field(), &where);
    ClickAt({where.right - 10, (where.top + where.bottom) / 2});
    // The click arrives as a message to this thread, so it has to be pumped before the key is
    // sent. The count runs on: the second click waits for 2.
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.fieldClicks == 1; }));
    dialog.field.InputKey(L'd', FALSE);
    EXPECT_EQ(dialog.field.m_strText.view(), L"abcd");

    ClickAt({where.left + 1, (where.top + where.bottom) / 2});
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.fieldClicks == 2; }));
    dialog.field.InputKey(L'0', FALSE);
    EXPECT_EQ(dialog.field.m_strText.view(), L"0abcd");
}

} // namespace
} // namespace useal::test
