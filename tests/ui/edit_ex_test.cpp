// The protected PIN edit under real keyboard input: what the edit shows, what it keeps, what it refuses.
#include "pin_dialog.h"

#include <gtest/gtest.h>

#include <thread>

namespace useal::test {
namespace {

TEST(ProtectedEdit, TypedKeysReachNeitherTheWindowNorAnEarlierHook) {
    // Constructed before the dialog because Windows calls the most recently installed hook first:
    // the logger sees a key only if the control's hook passes it on.
    EarlierKeyboardHook logger;
    PinDialog dialog;
    ASSERT_TRUE(dialog.FocusEdit());
    const std::wstring pin = L"a1b2";
    for (size_t typed = 1; typed <= pin.size(); ++typed) {
        TypeText(pin.substr(typed - 1, 1));
        // Waiting for each key's notification ties the number of stars to the number of keys typed
        // so far.
        ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.changes == static_cast<int>(typed); }));
        EXPECT_EQ(dialog.EditWindowText(), std::wstring(typed, L'*'));
    }
    EXPECT_STREQ(dialog.edit.GetText(), pin.c_str());
    // Capitals, because the virtual-key code of a letter is its capital whatever the case typed.
    for (wchar_t key : std::wstring(L"A1B2"))
        EXPECT_EQ(logger.Seen().find(key), std::wstring::npos) << "the earlier hook saw " << char(key);
}

// Each step's keys, then the PIN and how many notifications the step sent.
struct EditStep {
    // Letter keys without VK_SHIFT type small letters, so 'X' puts an x into the PIN.
    std::vector<std::pair<WORD, WORD>> keys; // (modifier or 0, key)
    const wchar_t* pin;
    int notifications;
};

TEST(ProtectedEdit, EditingInTheMiddleChangesThePinAsTheEditShowsIt) {
    // The steps build on one another in one dialog. From 1234, Home and Right put the caret after
    // the 1, two shifted Rights select 23, and X replaces both with a single notification, giving
    // 1x4. Delete at the start leaves x4, and Backspace at the end leaves x.
    const EditStep steps[] = {
        {{{0, '1'}, {0, '2'}, {0, '3'}, {0, '4'}}, L"1234", 4},
        // The two middle characters selected and typed over.
        {{{0, VK_HOME}, {0, VK_RIGHT}, {VK_SHIFT, VK_RIGHT}, {VK_SHIFT, VK_RIGHT}, {0, 'X'}}, L"1x4", 1},
        {{{0, VK_HOME}, {0, VK_DELETE}}, L"x4", 1},
        {{{0, VK_END}, {0, VK_BACK}}, L"x", 1},
        {{{0, VK_HOME}, {0, VK_BACK}}, L"x", 0},
        {{{0, VK_END}, {0, VK_DELETE}}, L"x", 1},
        {{{0, 'Z'}}, L"xz", 1},
    };
    PinDialog dialog;
    ASSERT_TRUE(dialog.FocusEdit());
    // A running total, since the dialog's counter is not reset between steps: 4 after the first,
    // then 5, 6 and 7.
    int notifications = 0;
    for (const EditStep& step : steps) {
        for (auto [modifier, key] : step.keys) {
            modifier != 0 ? PressWith(modifier, key) : PressKey(key);
            // Caret and selection keys send no notification to wait for, so each key is settled
            // before the next one depends on its effect.
            ASSERT_TRUE(dialog.Settle());
        }
        notifications += step.notifications;
        // Waiting for an unchanged total would succeed at once and prove nothing.
        if (step.notifications == 0)
            continue; // the next step shows that nothing changed
        ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.changes == notifications; })) << step.pin;
        EXPECT_STREQ(dialog.edit.GetText(), step.pin);
        EXPECT_EQ(dialog.EditWindowText(), std::wstring(wcslen(step.pin), L'*'));
    }
}

TEST(ProtectedEdit, ChangesThatThePinCannotFollowAreRefused) {
    PinDialog dialog;
    ASSERT_TRUE(dialog.FocusEdit());
    TypeText(L"12");
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.changes == 2; }));

    if (OpenClipboard(dialog.Dialog())) {
        EmptyClipboard();
        // Two letters and the terminator take 6 bytes as UTF-16, which fits in the 8.
        HGLOBAL text = GlobalAlloc(GMEM_MOVEABLE, 8);
        wcscpy(static_cast<wchar_t*>(GlobalLock(text)), L"zz");
        GlobalUnlock(text);
        // On success the system owns the memory, so it is not freed here.
        SetClipboardData(CF_UNICODETEXT, text);
        CloseClipboard();
    }
    const HWND edit = dialog.Edit();
    // Paste is tried both ways: a sent message goes straight to the window procedure, while a
    // posted one passes through the message loop, where a dialog can filter it.
    SendMessageW(edit, WM_PASTE, 0, 0);
    PostMessageW(edit, WM_PASTE, 0, 0);
    PostMessageW(edit, EM_UNDO, 0, 0);
    // Selects the whole text, so that cut, clear and replace have something to remove if they are
    // let through.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, WM_CUT, 0, 0);
    SendMessageW(edit, WM_CLEAR, 0, 0);
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"abc"));
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"q"));
    SendMessageW(edit, WM_CHAR, 0xE9, 1);
    TypeUnicode(0x00E9);
    PressWith(VK_CONTROL, 'V');
    PressWith(VK_SHIFT, VK_INSERT);
    RECT where;
    GetWindowRect(edit, &where);
    ClickAt({(where.left + where.right) / 2, (where.top + where.bottom) / 2}, true);
    ASSERT_TRUE(dialog.Settle());
    // Drops the selection made above; otherwise the 3 would replace 12 instead of following it.
    PressKey(VK_END);
    ASSERT_TRUE(dialog.Settle());
    TypeText(L"3");

    // The next key goes in once: the edit and the PIN did not drift apart.
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.changes == 3; }));
    EXPECT_STREQ(dialog.edit.GetText(), L"123");
    EXPECT_EQ(dialog.EditWindowText(), L"***");
    EXPECT_TRUE(IsWindowVisible(dialog.Dialog()));
}

TEST(ProtectedEdit, EnterPressesTheDefaultButtonAndEscapeIsKept) {
    PinDialog dialog;
    ASSERT_TRUE(dialog.FocusEdit());
    // Escape goes first, so by the time Enter has been counted as an OK, a cancel caused by Escape
    // would have been counted too.
    PressKey(VK_ESCAPE);
    PressKey(VK_RETURN);
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.oks == 1; }));
    EXPECT_EQ(dialog.cancels, 0);
}

TEST(ProtectedEdit, SetTextShowsMasksAndClearEmptiesIt) {
    PinDialog dialog;
    ASSERT_TRUE(dialog.FocusEdit());
    dialog.edit.SetText(L"4321");
    EXPECT_EQ(dialog.EditWindowText(), L"****");
    EXPECT_STREQ(dialog.edit.GetText(), L"4321");

    // Places the 5 after the text without relying on where SetText left the caret.
    PressKey(VK_END);
    TypeText(L"5");
    // Waits for at least one so that an extra notification is reported by the exact check below
    // rather than as a timeout.
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.changes >= 1; }));
    EXPECT_EQ(dialog.changes, 1) << "SetText sent a notification";
    EXPECT_STREQ(dialog.edit.GetText(), L"43215");

    dialog.edit.Clear();
    EXPECT_EQ(dialog.EditWindowText(), L"");
    EXPECT_STREQ(dialog.edit.GetText(), L"");
}

TEST(ProtectedEdit, KeysReachTheKeyboardAgainOnceTheControlsOnTwoThreadsAreGone) {
    // Outlives both dialogs, as the last part needs it when no control is left.
    EarlierKeyboardHook logger;
    {
        PinDialog first;
        ASSERT_TRUE(first.FocusEdit());
        // Manual-reset events stay signalled, so polling them with a zero timeout does not use
        // them up.
        HANDLE secondReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE secondEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE secondGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The second takes the focus from the first and its keys, while the first still lives.
        std::wstring typedIntoSecond;
        // A window's messages go to the thread that created it, so the second dialog is created,
        // pumped and destroyed on this thread.
        std::thread other([&] {
            {
                PinDialog second;
                // A plain condition rather than an assertion: leaving early would skip
                // secondReady, for which the first thread waits.
                if (second.FocusEdit()) {
                    TypeText(L"9");
                    if (second.PumpUntil([&] { return second.changes == 1; }))
                        typedIntoSecond = second.edit.GetText();
                }
                SetEvent(secondReady);
                // Keeps the second control alive and responsive until the first has taken the
                // focus back.
                second.PumpUntil([&] { return WaitForSingleObject(secondEnd, 0) == WAIT_OBJECT_0; });
            }
            // Set after the inner block, so the second dialog is already destroyed when the first
            // thread hears of it.
            SetEvent(secondGone);
        });
        const auto isSet = [](HANDLE event) {
            return [event] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
        };
        // The first keeps running its messages, as its own dialog would, and takes the focus back while the second
        // still lives; then the second goes.
        EXPECT_TRUE(first.PumpUntil(isSet(secondReady)));
        EXPECT_EQ(typedIntoSecond, L"9");
        EXPECT_EQ(logger.Seen().find(L'9'), std::wstring::npos);
        ASSERT_TRUE(first.FocusEdit());
        SetEvent(secondEnd);
        EXPECT_TRUE(first.PumpUntil(isSet(secondGone)));
        // The thread uses the event handles, so it must end before they are closed.
        other.join();
        for (HANDLE event : {secondReady, secondEnd, secondGone})
            CloseHandle(event);

        // The first still takes the keys, once each, and still keeps them from the earlier hook.
        TypeText(L"7");
        // Exactly one: the 9 typed into the second was not counted here, and the 7 is not taken
        // twice.
        ASSERT_TRUE(first.PumpUntil([&] { return first.changes == 1; }));
        EXPECT_STREQ(first.edit.GetText(), L"7");
        EXPECT_EQ(logger.Seen().find(L'7'), std::wstring::npos);
    }
    TypeText(L"k");
    MSG message;
    const ULONGLONG deadline = GetTickCount64() + 5000;
    // No dialog is left to pump, so the loop handles this thread's messages itself. Each wait
    // lasts at most 100 ms, so the log and the 5-second deadline are looked at even when no
    // message arrives.
    while (logger.Seen().find(L'K') == std::wstring::npos && GetTickCount64() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
    EXPECT_NE(logger.Seen().find(L'K'), std::wstring::npos) << "a hook of a control that is gone took the key";
}

} // namespace
} // namespace useal::test
