// The dialog "Change User PIN" from the module's template, run modally as its caller runs it, with the user's keys
// and clicks: the limits, when OK may be pressed, what OK answers, the strength indicator and the soft keyboard.
#include "freed_memory.h"
#include "modal_dialog.h"
#include "pin_dialog.h"

#include "foundation/branding.h"
#include "foundation/multi_language.h"
#include "ui/resource.h"
#include "ui/set_pin_dialog.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

// WaitForDialog gets this to find the window, so it has to equal the dialog's title exactly.
constexpr wchar_t kCaption[] = L"Change User PIN";

// The fields not set here stay zero, so a case differs from another in its two limits alone.
CK_TOKEN_INFO TokenInfo(CK_ULONG minimum, CK_ULONG maximum) {
    CK_TOKEN_INFO info{};
    info.ulMinPinLen = minimum;
    info.ulMaxPinLen = maximum;
    return info;
}

// Pairs an edit with the masked field that takes its place while the soft keyboard is on; one of
// the two is visible at a time.
struct FieldIds {
    int edit;
    int field;
};
constexpr FieldIds kFieldIds[] = {
    {IDC_OLD_PIN_EDIT, IDC_OLD_PIN_FIELD},
    {IDC_NEW_PIN_EDIT, IDC_NEW_PIN_FIELD},
    {IDC_CONFIRM_PIN_EDIT, IDC_CONFIRM_PIN_FIELD},
};

// GetFocus would report on the calling thread's own input queue, and the dialog runs on another
// thread. GetGUIThreadInfo fails unless cbSize is set first; a failure and a thread without focus
// both give null.
HWND Focused(DWORD threadId) {
    GUITHREADINFO input{};
    input.cbSize = sizeof input;
    return GetGUIThreadInfo(threadId, &input) ? input.hwndFocus : nullptr;
}

// The dialog on a thread of its own, as the verification dialog runs it: texts emptied, then DoModal.
class ChangeDialog {
public:
    explicit ChangeDialog(const CK_TOKEN_INFO& info)
        : m_own(std::in_place, info, nullptr), dialog(*m_own), run([this] { return Attempt(dialog); }),
          window(run.WaitForDialog(kCaption)) {}
    // One more attempt with the same dialog, as the verification dialog makes after a failed change.
    explicit ChangeDialog(CDialogSetPIN& attempt)
        : dialog(attempt), run([this] { return Attempt(dialog); }), window(run.WaitForDialog(kCaption)) {}

    HWND Item(int id) const { return GetDlgItem(window, id); }
    DWORD ThreadId() const { return run.ThreadId(); }
    bool WaitForEnd(INT_PTR& result) const { return run.WaitForEnd(result); }

    // Clicks the edit, goes to its end and types, each key once the last has shown.
    void TypeInto(int id, std::wstring_view text) const {
        // An empty text is allowed: it gives the edit the focus and puts the caret at the end. The
        // failed assertion here returns from TypeInto alone, so a caller that must stop has to
        // check for it itself.
        const HWND edit = Item(id);
        ClickControl(edit);
        // The keys go to whichever window has the focus, so typing before the click has taken
        // effect would lose them or send them elsewhere.
        ASSERT_TRUE(WaitUntil([&] { return Focused(ThreadId()) == edit; })) << id;
        // The click leaves the caret where the mouse hit; End moves it behind the existing text,
        // so that repeated calls append.
        PressKey(VK_END);
        Type(edit, text);
    }
    // Types at the edit's caret.
    static void Type(HWND edit, std::wstring_view text) {
        for (wchar_t c : text) {
            // The edit hands out asterisks instead of its text, so the growth in length is what
            // shows that a key has arrived. A character beyond the edit's limit would never show
            // and would end the wait as a failure.
            const size_t before = WindowText(edit).size();
            // VkKeyScanW returns the virtual key in the low byte and the modifiers in the high
            // byte, where bit 0 is Shift: 'a' needs the key alone, 'A' the same key with Shift.
            // Ctrl and Alt are not pressed, so characters that need them cannot be typed here.
            const SHORT key = VkKeyScanW(c);
            if (HIBYTE(key) & 1)
                PressWith(VK_SHIFT, LOBYTE(key));
            else
                PressKey(LOBYTE(key));
            ASSERT_TRUE(WaitUntil([&] { return WindowText(edit).size() == before + 1; })) << char(c);
        }
    }
    // There must be at least `times` characters before the caret; otherwise the length stops
    // falling and the wait fails. Adding one to the new length, not subtracting one from the old,
    // keeps the comparison from wrapping round at zero.
    static void Backspace(HWND edit, size_t times) {
        for (size_t i = 0; i < times; ++i) {
            const size_t before = WindowText(edit).size();
            PressKey(VK_BACK);
            ASSERT_TRUE(WaitUntil([&] { return WindowText(edit).size() + 1 == before; }));
        }
    }
    // The soft keyboard: the dialog's one child that is a dialog.
    HWND Panel() const {
        // Hidden children are enumerated too, so a handle from here does not mean that the panel
        // is visible; callers ask IsShown as well. Null means that no such child exists.
        HWND found = nullptr;
        EnumChildWindows(
            window,
            [](HWND child, LPARAM context) {
                // #32770 is the window class that Windows gives to dialogs. A longer class name is
                // cut to fit the buffer and then cannot equal it.
                wchar_t name[16] = {};
                GetClassNameW(child, name, static_cast<int>(std::size(name)));
                if (std::wstring_view(name) != L"#32770")
                    return TRUE;
                *reinterpret_cast<HWND*>(context) = child;
                // FALSE ends the enumeration at the first match. The callback captures nothing, so
                // the result leaves through the LPARAM.
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }
    bool OkEnabled() const { return IsWindowEnabled(Item(IDOK)) != FALSE; }
    // Which of "Low", "Mid" and "High" are shown, as three letters, '-' for a hidden one.
    std::string Strength() const {
        // Three independent letters let a test notice two ratings shown together, such as "LM-",
        // which a single value would hide.
        std::string shown;
        for (auto [id, letter] : {std::pair{IDC_STRENGTH_LOW, 'L'}, {IDC_STRENGTH_MID, 'M'}, {IDC_STRENGTH_HIGH, 'H'}})
            shown += IsShown(Item(id)) ? letter : '-';
        return shown;
    }

private:
    // Runs on the thread of `run`. ClearTexts comes before DoModal because the same dialog object
    // may already have been through an earlier attempt.
    static INT_PTR Attempt(CDialogSetPIN& dialog) {
        dialog.SetLanguageId(1033);
        dialog.ClearTexts();
        return dialog.DoModal();
    }

    // Filled by the first constructor and empty when the test brings its own dialog. The
    // declaration order from here on is the order of construction: the dialog must exist before
    // `run` starts the thread that uses it, and `window` can be waited for only after that.
    // Destruction goes the other way, so `run` goes before the dialog it refers to.
    std::optional<CDialogSetPIN> m_own;

public:
    // Refers to m_own or to the caller's dialog, which then has to outlive this object.
    CDialogSetPIN& dialog;
    ModalRun run;
    const HWND window;
};

// The token's limits are adjusted before use. 0 and 40 become 2 and 32; with 8 and 6 the minimum
// is kept and the maximum becomes 9, one above it.
TEST(ChangePinDialog, LimitsComeFromTheTokenInformation) {
    struct Case {
        CK_ULONG tokenMin, tokenMax;
        int min, max;
    } const cases[] = {
        {0, 40, 2, 32}, // no minimum, and no more than the dialog takes
        {8, 6, 8, 9},   // a maximum below the minimum
        {6, 16, 6, 16},
    };
    for (const Case& c : cases) {
        ChangeDialog change(TokenInfo(c.tokenMin, c.tokenMax));
        ASSERT_NE(change.window, nullptr);
        EXPECT_EQ(change.dialog.MinLength(), c.min) << c.tokenMin;
        EXPECT_EQ(change.dialog.MaxLength(), c.max) << c.tokenMax;
        // The maximum must also be set on the edits themselves, so that the keyboard cannot put in
        // more characters than the dialog accepts.
        for (int edit : {IDC_OLD_PIN_EDIT, IDC_NEW_PIN_EDIT, IDC_CONFIRM_PIN_EDIT})
            EXPECT_EQ(SendMessageW(change.Item(edit), EM_GETLIMITTEXT, 0, 0), c.max) << edit;
        // Edit mode at the start: the edits, OK disabled, no indicator, the soft keyboard off but there to tick.
        for (int field : {IDC_OLD_PIN_FIELD, IDC_NEW_PIN_FIELD, IDC_CONFIRM_PIN_FIELD})
            EXPECT_FALSE(IsShown(change.Item(field)));
        EXPECT_FALSE(change.OkEnabled());
        EXPECT_EQ(change.Strength(), "---");
        const HWND softKeyboard = change.Item(IDC_SET_PIN_SOFT_KEYBOARD);
        EXPECT_TRUE(IsShown(softKeyboard) && IsWindowEnabled(softKeyboard) && !IsChecked(softKeyboard));
    }
}

TEST(ChangePinDialog, EachAttemptStartsEmptyInEditMode) {
    // Declared outside the loop so that both attempts share one object; anything the first leaves
    // behind would show in the second.
    CDialogSetPIN dialog(TokenInfo(4, 8), nullptr);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ChangeDialog change(dialog);
        ASSERT_NE(change.window, nullptr);
        for (const FieldIds ids : kFieldIds) {
            EXPECT_TRUE(IsShown(change.Item(ids.edit))) << attempt;
            EXPECT_FALSE(IsShown(change.Item(ids.field))) << attempt;
            EXPECT_EQ(WindowText(change.Item(ids.edit)), L"") << attempt;
        }
        EXPECT_FALSE(IsChecked(change.Item(IDC_SET_PIN_SOFT_KEYBOARD))) << attempt;
        EXPECT_FALSE(change.OkEnabled());
        // The panel comes again, and the last attempt's PIN is not in it.
        change.TypeInto(IDC_OLD_PIN_EDIT, attempt == 1 ? L"1234" : L"");
        ClickControl(change.Item(IDC_SET_PIN_SOFT_KEYBOARD));
        const auto old = [&] { return static_cast<CKBInput*>(CWnd::FromHandle(change.Item(IDC_OLD_PIN_FIELD))); };
        // The field's text is read only after the switch has made the panel and the confirmation
        // field visible.
        ASSERT_TRUE(WaitUntil([&] { return IsShown(change.Panel()) && IsShown(change.Item(IDC_CONFIRM_PIN_FIELD)); }));
        EXPECT_EQ(old()->m_strText.size(), attempt == 1 ? 4u : 0u);
        ClickControl(change.Item(IDCANCEL));
        INT_PTR result = 0;
        ASSERT_TRUE(change.WaitForEnd(result));
        EXPECT_EQ(result, IDCANCEL);
    }
}

TEST(ChangePinDialog, OkWaitsForThreeTextsAndADifferingConfirmationEmptiesBoth) {
    ChangeDialog change(TokenInfo(4, 8));
    ASSERT_NE(change.window, nullptr);
    // `keys` is what gets appended, so the texts build up over the steps. The fourth step has
    // "1234", "abcd" and "abcd" and enables OK; the fifth makes the confirmation "abcde", five
    // characters against four; the sixth makes the new PIN "abcd1234", eight against five. OK
    // follows the lengths, and the contents are compared when it is pressed.
    struct Step {
        int edit;
        const wchar_t* keys;
        bool ok;
    } const steps[] = {
        {IDC_OLD_PIN_EDIT, L"123", false},      {IDC_NEW_PIN_EDIT, L"abcd", false},
        {IDC_CONFIRM_PIN_EDIT, L"abcd", false},                                      // the old PIN is too short
        {IDC_OLD_PIN_EDIT, L"4", true},         {IDC_CONFIRM_PIN_EDIT, L"e", false}, // longer than the new PIN
        {IDC_NEW_PIN_EDIT, L"1234", false},                                          // now the new PIN is longer
    };
    for (const Step& step : steps) {
        change.TypeInto(step.edit, step.keys);
        // A failed assertion inside TypeInto leaves only that function, so the test has to stop
        // here itself, before later steps build on a wrong text.
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        EXPECT_TRUE(WaitUntil([&] { return change.OkEnabled() == step.ok; })) << step.keys;
    }
    EXPECT_EQ(WindowText(change.Item(IDC_NEW_PIN_EDIT)), L"********");
    // New "abcd1234", confirmation "abcde" typed to "abcd1235": as long as the new PIN, one character off.
    change.TypeInto(IDC_CONFIRM_PIN_EDIT, L"");
    // Backspace and Type send keys to the focused window, which is why the empty TypeInto goes
    // first. "abcde" becomes "abcd" and then "abcd1235", eight characters and thus just at the
    // maximum.
    ChangeDialog::Backspace(change.Item(IDC_CONFIRM_PIN_EDIT), 1);
    ChangeDialog::Type(change.Item(IDC_CONFIRM_PIN_EDIT), L"1235");
    ASSERT_TRUE(WaitUntil([&] { return change.OkEnabled(); }));
    for (int edit : {IDC_OLD_PIN_EDIT, IDC_NEW_PIN_EDIT, IDC_CONFIRM_PIN_EDIT})
        EXPECT_EQ(WindowText(change.Item(edit)).find_first_not_of(L'*'), std::wstring::npos) << edit;

    ClickControl(change.Item(IDOK));
    const auto box = WaitForMessageBox(change.ThreadId());
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, L"The new PINs are not identical. Please check");
    EXPECT_EQ(box->caption, L"");
    // Checked while the message box is still open: both new texts must be gone before the user
    // answers it, while the old PIN keeps its four characters.
    EXPECT_EQ(WindowText(change.Item(IDC_NEW_PIN_EDIT)), L"");
    EXPECT_EQ(WindowText(change.Item(IDC_CONFIRM_PIN_EDIT)), L"");
    EXPECT_EQ(WindowText(change.Item(IDC_OLD_PIN_EDIT)), L"****");
    EXPECT_FALSE(change.OkEnabled());
    ASSERT_TRUE(DismissMessageBox(*box));

    // The old PIN is still in its edit, so two texts are enough to enable OK again.
    change.TypeInto(IDC_NEW_PIN_EDIT, L"Ab1!");
    change.TypeInto(IDC_CONFIRM_PIN_EDIT, L"Ab1!");
    ASSERT_TRUE(WaitUntil([&] { return change.OkEnabled(); }));
    ClickControl(change.Item(IDOK));
    INT_PTR result = 0;
    ASSERT_TRUE(change.WaitForEnd(result));
    EXPECT_EQ(result, IDOK);
    // Read after DoModal has returned. The edits show asterisks only, so this is where the typed
    // characters themselves are compared.
    EXPECT_EQ(change.dialog.OldPin().view(), L"1234");
    EXPECT_EQ(change.dialog.NewPin().view(), L"Ab1!");
}

TEST(ChangePinDialog, CancelHandsBackNothing) {
    ChangeDialog change(TokenInfo(4, 8));
    ASSERT_NE(change.window, nullptr);
    change.TypeInto(IDC_OLD_PIN_EDIT, L"1234");
    change.TypeInto(IDC_NEW_PIN_EDIT, L"abcd");
    change.TypeInto(IDC_CONFIRM_PIN_EDIT, L"abcd");
    // With OK enabled the dialog holds three acceptable texts, so empty results below come from
    // Cancel and not from incomplete input.
    ASSERT_TRUE(WaitUntil([&] { return change.OkEnabled(); }));
    ClickControl(change.Item(IDCANCEL));
    INT_PTR result = 0;
    ASSERT_TRUE(change.WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(change.dialog.OldPin().empty());
    EXPECT_TRUE(change.dialog.NewPin().empty());
}

TEST(ChangePinDialog, StrengthIndicatorShowsOneRatingWhileCheckIntensityIsOn) {
    ChangeDialog change(TokenInfo(4, 16));
    ASSERT_NE(change.window, nullptr);
    const HWND newEdit = change.Item(IDC_NEW_PIN_EDIT);
    // The box is not ticked yet, so even a text that would get a rating must show none.
    change.TypeInto(IDC_NEW_PIN_EDIT, L"abcd");
    EXPECT_EQ(change.Strength(), "---"); // not asked for

    ClickControl(change.Item(IDC_CHECK_INTENSITY));
    ASSERT_TRUE(WaitUntil([&] { return change.Strength() == "L--"; })) << change.Strength();
    // The click on the check box took the focus away, so the edit is clicked again. "abcd" becomes
    // "abcd1234", letters and digits, and the rating rises from low to middle.
    change.TypeInto(IDC_NEW_PIN_EDIT, L"1234");
    EXPECT_TRUE(WaitUntil([&] { return change.Strength() == "-M-"; })) << change.Strength();
    // Eight presses remove the whole of "abcd1234". An empty text has no rating although the box
    // is still ticked.
    ChangeDialog::Backspace(newEdit, 8);
    EXPECT_TRUE(WaitUntil([&] { return change.Strength() == "---"; })) << change.Strength();
    // Four characters of three kinds rate high, above the eight characters of two kinds before
    // them.
    ChangeDialog::Type(newEdit, L"ab1!");
    EXPECT_TRUE(WaitUntil([&] { return change.Strength() == "--H"; })) << change.Strength();

    // The text "ab1!" stays in the edit, so the rating disappears because of the box alone.
    ClickControl(change.Item(IDC_CHECK_INTENSITY));
    EXPECT_TRUE(WaitUntil([&] { return change.Strength() == "---"; })) << change.Strength();
}

// The key of the panel that types `character`, or that has the function code `function`; its middle on the screen.
POINT KeyOnScreen(const CSoftKeyboardDlg& panel, wchar_t character, uint16_t function = 0) {
    const auto& keys = panel.Keys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const KEYDEF& key = *keys[i];
        // A function key is recognised by a zero character together with its code in `second`.
        // Without the test for zero, a character key whose `second` happened to equal the code
        // could be taken for it.
        if (function != 0 ? key.character == 0 && key.second == function : key.character == character) {
            // KeyRect answers in the panel's client coordinates and ClickAt wants screen
            // coordinates, hence the conversion. A key from 10 to 30 is hit at 20.
            const RECT rect = panel.KeyRect(i);
            POINT middle{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
            ClientToScreen(panel.GetSafeHwnd(), &middle);
            return middle;
        }
    }
    // ASSERT macros need a function that returns void, so the failure is recorded and the test
    // goes on with the point 0,0.
    ADD_FAILURE() << "no key " << char(character) << function;
    return {};
}

// The caret's position if nothing is selected. A selection gives MAXDWORD, which matches no
// position a test expects.
DWORD SelectionEnd(HWND edit) {
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return start == end ? end : MAXDWORD;
}

TEST(ChangePinDialog, SoftKeyboardCarriesTheTextsAndTheCaretOfTheEditInUseBothWays) {
    ChangeDialog change(TokenInfo(4, 8));
    ASSERT_NE(change.window, nullptr);
    const HWND newEdit = change.Item(IDC_NEW_PIN_EDIT);
    change.TypeInto(IDC_OLD_PIN_EDIT, L"1234");
    change.TypeInto(IDC_CONFIRM_PIN_EDIT, L"abXcd");
    // Typed last, so that this is the edit in use when the soft keyboard is switched on. The
    // confirmation already has the X that is still missing here.
    change.TypeInto(IDC_NEW_PIN_EDIT, L"abcd");
    // Home goes to 0 and two steps right go to 2, between "ab" and "cd". A caret in the middle
    // tells a carried position from one simply set to the start or the end.
    for (WORD key : {VK_HOME, VK_RIGHT, VK_RIGHT})
        PressKey(key);
    ASSERT_TRUE(WaitUntil([&] { return SelectionEnd(newEdit) == 2; }));
    EXPECT_FALSE(change.OkEnabled());

    ClickControl(change.Item(IDC_SET_PIN_SOFT_KEYBOARD));
    const HWND panelWindow = change.Panel();
    ASSERT_NE(panelWindow, nullptr);
    const auto& panel = *static_cast<CSoftKeyboardDlg*>(CWnd::FromHandle(panelWindow));
    const auto field = [&](int id) { return static_cast<CKBInput*>(CWnd::FromHandle(change.Item(id))); };
    // The caret is the switch's last step.
    ASSERT_TRUE(WaitUntil([&] { return IsShown(panelWindow) && field(IDC_NEW_PIN_FIELD)->CaretPosition() == 2; }));
    for (const FieldIds ids : kFieldIds) {
        EXPECT_FALSE(IsShown(change.Item(ids.edit))) << ids.edit;
        EXPECT_TRUE(IsShown(change.Item(ids.field))) << ids.field;
    }
    EXPECT_EQ(field(IDC_OLD_PIN_FIELD)->m_strText.view(), L"1234");
    EXPECT_EQ(field(IDC_CONFIRM_PIN_FIELD)->m_strText.view(), L"abXcd");

    // Shift, then x: the capital goes into the new PIN where the edit's caret was.
    ClickAt(KeyOnScreen(panel, 0, CSoftKeyboardDlg::kShift));
    // Shift must be on before the letter is clicked, or a small x would be entered.
    ASSERT_TRUE(WaitUntil([&] { return panel.IsShiftOn() != FALSE; }));
    ClickAt(KeyOnScreen(panel, L'x'));
    ASSERT_TRUE(WaitUntil([&] { return field(IDC_NEW_PIN_FIELD)->m_strText.size() == 5; }));
    // "ab", X and "cd" now equal the confirmation in length and content, so OK becomes available.
    // The field's caret moves from 2 to 3.
    EXPECT_EQ(field(IDC_NEW_PIN_FIELD)->m_strText.view(), L"abXcd");
    EXPECT_TRUE(WaitUntil([&] { return change.OkEnabled(); }));

    // Back to the edits: the new-PIN edit has the focus with the field's caret, and takes the keyboard's keys.
    ClickControl(change.Item(IDC_SET_PIN_SOFT_KEYBOARD));
    ASSERT_TRUE(WaitUntil([&] { return IsShown(newEdit) && Focused(change.ThreadId()) == newEdit; }));
    EXPECT_FALSE(IsShown(panelWindow));
    // The position behind the inserted X comes back to the edit, not the 2 it had before the
    // switch.
    EXPECT_EQ(SelectionEnd(newEdit), 3u);
    // No click comes first, so this works only if the switch itself gave the edit the focus.
    // "abXzcd" has six characters, within the maximum of eight, and the backspace restores "abXcd"
    // for OK.
    ChangeDialog::Type(newEdit, L"z");
    ChangeDialog::Backspace(newEdit, 1);
    for (int edit : {IDC_OLD_PIN_EDIT, IDC_NEW_PIN_EDIT, IDC_CONFIRM_PIN_EDIT})
        EXPECT_EQ(WindowText(change.Item(edit)).find_first_not_of(L'*'), std::wstring::npos) << edit;

    ClickControl(change.Item(IDOK));
    INT_PTR result = 0;
    ASSERT_TRUE(change.WaitForEnd(result));
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(change.dialog.OldPin().view(), L"1234");
    EXPECT_EQ(change.dialog.NewPin().view(), L"abXcd");
}

TEST(ChangePinDialog, ADifferingConfirmationOnTheSoftKeyboardEmptiesBothFields) {
    ChangeDialog change(TokenInfo(4, 8));
    ASSERT_NE(change.window, nullptr);
    change.TypeInto(IDC_OLD_PIN_EDIT, L"1234");
    change.TypeInto(IDC_NEW_PIN_EDIT, L"abcd");
    // As long as the new PIN and different in its last letters, so OK is enabled and the
    // comparison on pressing it has to find the difference.
    change.TypeInto(IDC_CONFIRM_PIN_EDIT, L"abce");
    ClickControl(change.Item(IDC_SET_PIN_SOFT_KEYBOARD));
    ASSERT_TRUE(WaitUntil([&] { return IsShown(change.Item(IDC_NEW_PIN_FIELD)) && change.OkEnabled(); }));
    const auto field = [&](int id) { return static_cast<CKBInput*>(CWnd::FromHandle(change.Item(id))); };

    ClickControl(change.Item(IDOK));
    const auto box = WaitForMessageBox(change.ThreadId());
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, L"The new PINs are not identical. Please check");
    // The box is still open here too: the masked fields must be emptied before it is answered,
    // just like the edits.
    EXPECT_TRUE(field(IDC_NEW_PIN_FIELD)->m_strText.empty());
    EXPECT_TRUE(field(IDC_CONFIRM_PIN_FIELD)->m_strText.empty());
    EXPECT_EQ(field(IDC_OLD_PIN_FIELD)->m_strText.view(), L"1234");
    ASSERT_TRUE(DismissMessageBox(*box));
    EXPECT_TRUE(WaitUntil([&] { return !change.OkEnabled(); }));

    // The panel feeds the new PIN next.
    const auto& panel = *static_cast<CSoftKeyboardDlg*>(CWnd::FromHandle(change.Panel()));
    // No field is clicked after the box, so the letter reaches the new PIN only if the dialog
    // itself has made that field the panel's target.
    ClickAt(KeyOnScreen(panel, L'q'));
    EXPECT_TRUE(WaitUntil([&] { return field(IDC_NEW_PIN_FIELD)->m_strText == L"q"; }));
    EXPECT_TRUE(field(IDC_CONFIRM_PIN_FIELD)->m_strText.empty());
}

TEST(ChangePinDialog, AKeyClickedRightAfterAFieldGoesIntoThatField) {
    ChangeDialog change(TokenInfo(4, 8));
    ASSERT_NE(change.window, nullptr);
    // The old-PIN edit is the one in use at the switch, so the panel starts out feeding that
    // field. A target changed too late would turn its text into "1234q".
    change.TypeInto(IDC_OLD_PIN_EDIT, L"1234");
    ClickControl(change.Item(IDC_SET_PIN_SOFT_KEYBOARD));
    const auto field = [&](int id) { return static_cast<CKBInput*>(CWnd::FromHandle(change.Item(id))); };
    ASSERT_TRUE(WaitUntil([&] { return IsShown(change.Item(IDC_CONFIRM_PIN_FIELD)) && IsShown(change.Panel()); }));
    const auto& panel = *static_cast<CSoftKeyboardDlg*>(CWnd::FromHandle(change.Panel()));

    // Both clicks are in the input queue before the dialog's timer can come round.
    ClickControl(change.Item(IDC_CONFIRM_PIN_FIELD));
    ClickAt(KeyOnScreen(panel, L'q'));
    EXPECT_TRUE(WaitUntil([&] { return field(IDC_CONFIRM_PIN_FIELD)->m_strText == L"q"; }));
    EXPECT_EQ(field(IDC_OLD_PIN_FIELD)->m_strText.view(), L"1234");
    // The same again between two other fields, so that a stale target would show as "qw" in the
    // confirmation.
    ClickControl(change.Item(IDC_NEW_PIN_FIELD));
    ClickAt(KeyOnScreen(panel, L'w'));
    EXPECT_TRUE(WaitUntil([&] { return field(IDC_NEW_PIN_FIELD)->m_strText == L"w"; }));
    EXPECT_EQ(field(IDC_CONFIRM_PIN_FIELD)->m_strText.view(), L"q");
    EXPECT_NE(Focused(change.ThreadId()), change.Item(IDC_NEW_PIN_FIELD)) << "Enter would click the field";
}

// A PIN as it lies in memory: UTF-16, as every copy of it is.
Bytes InMemory(std::wstring_view pin) {
    // The bytes have no terminator, so a copy that is not terminated is found as well. Eight
    // characters give 16 bytes, low byte first: 'q' is 71 00.
    const auto* bytes = reinterpret_cast<const uint8_t*>(pin.data());
    return Bytes(bytes, bytes + pin.size() * sizeof(wchar_t));
}

TEST(ChangePinDialog, NoCopyOfAPinIsFreedUnwiped) {
    // Too long to fit inside a string object: a copy in one would be freed from the heap.
    static constexpr wchar_t kOldPin[] = L"q7Zk2mPx";
    // Eight characters are one more than the seven that Visual C++'s std::wstring keeps inside
    // itself.
    static constexpr wchar_t kNewPin[] = L"Wm3xR8nT";
    // The temporary copies made for the list are freed at the end of this statement. The watch
    // starts after it and so does not count them.
    std::vector<Bytes> secrets{InMemory(kOldPin), InMemory(kNewPin)};
    // Has to exist before the dialog is built and after it is destroyed, hence the inner block:
    // what the dialog's destructors free is watched too.
    FreedMemoryWatch watch(std::move(secrets));
    {
        ChangeDialog change(TokenInfo(4, 16));
        ASSERT_NE(change.window, nullptr);
        // The PINs lie in static storage and are passed as views. A std::wstring made here would
        // put a copy on the heap and free it, and the watch would report the test's own doing.
        change.TypeInto(IDC_OLD_PIN_EDIT, kOldPin);
        change.TypeInto(IDC_NEW_PIN_EDIT, kNewPin);
        change.TypeInto(IDC_CONFIRM_PIN_EDIT, kNewPin);
        // On and off again: the texts go to the masked fields and their copies, and back.
        for (int i = 0; i < 2; ++i) {
            // The first click shows the masked fields and the second hides them again, which the
            // comparison with i == 0 waits for in turn.
            ClickControl(change.Item(IDC_SET_PIN_SOFT_KEYBOARD));
            ASSERT_TRUE(WaitUntil([&] { return IsShown(change.Item(IDC_OLD_PIN_FIELD)) == (i == 0); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return change.OkEnabled(); }));
        ClickControl(change.Item(IDOK));
        INT_PTR result = 0;
        ASSERT_TRUE(change.WaitForEnd(result));
        EXPECT_EQ(result, IDOK);
        // Compared as a bool so that a failure prints the expression and not the PINs.
        EXPECT_TRUE(change.dialog.OldPin() == kOldPin);
        EXPECT_TRUE(change.dialog.NewPin() == kNewPin);
    }
    // Asked only after the block, when the dialog and its windows are gone.
    EXPECT_FALSE(watch.SecretWasFreed());
}

// The language file of the module's language texts, in the folder that the module's registry key names.
class LanguageFile {
public:
    // The order counts: the file and the registry value are written before MultiLanguage is told
    // to take its path from the registry and to use the language. The key is under
    // HKEY_LOCAL_MACHINE, so the test needs the right to write there.
    LanguageFile(uint32_t languageId, const std::wstring& strings) {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        const std::wstring folder = std::wstring(temp) + L"set_pin_texts\\";
        const std::wstring stem = branding::LanguageFileStem();
        // With the stem "a\b" and the language 2052 the name is a\b_2052.lng under the folder.
        const std::wstring path = folder + stem + L"_" + std::to_wstring(languageId) + L".lng";
        // The stem may begin with a subfolder.
        CreateDirectoryW(folder.c_str(), nullptr);
        // CreateDirectoryW makes one level per call, so the base folder has to come first. The
        // results are not checked because the folders may be there already.
        if (const size_t end = stem.rfind(L'\\'); end != std::wstring::npos)
            CreateDirectoryW((folder + stem.substr(0, end)).c_str(), nullptr);
        // Written as raw UTF-16, so the byte order mark has to be the first character.
        const std::wstring text = L"\uFEFF[settings]\r\nCodePage=" + std::to_wstring(languageId) +
                                  L"\r\nLanguage=Test language\r\n[strings]\r\n" + strings;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << "cannot write the language file";
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
        CloseHandle(file);

        HKEY key = nullptr;
        // Opens the 32-bit view of the registry, whatever the bitness of the test program. EXPECT
        // is used because ASSERT cannot be used in a constructor.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, branding::RegistryKey().c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value is in bytes and includes the terminating null, hence the plus
        // one.
        RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        MultiLanguage::SetPathFromRegistry(branding::RegistryKey(), stem);
        MultiLanguage::SetLanguageId(languageId);
    }
};

// OK refuses a short PIN even when it is pressed while disabled, as a program or an accelerator can.
std::wstring LimitsMessageForAShortOldPin() {
    // Returns the message's text, or a few fixed words if there was none; ASSERT is not possible
    // in a function with a result, and the caller's comparison then shows what went wrong.
    ChangeDialog change(TokenInfo(4, 8));
    if (change.window == nullptr)
        return L"no dialog";
    change.TypeInto(IDC_OLD_PIN_EDIT, L"123");
    change.TypeInto(IDC_NEW_PIN_EDIT, L"abcd");
    change.TypeInto(IDC_CONFIRM_PIN_EDIT, L"abcd");
    // A disabled button ignores clicks, so the command goes straight to the dialog. It is posted
    // because SendMessage would not return until the message box is closed, and this same thread
    // has to close it.
    PostMessageW(change.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    const auto box = WaitForMessageBox(change.ThreadId());
    if (!box.has_value())
        return L"no message";
    EXPECT_EQ(box->caption, L"");
    DismissMessageBox(*box);
    // The confirmation edit was used last, so the focus has to be moved by the dialog, to the PIN
    // that is too short.
    EXPECT_TRUE(WaitUntil([&] { return Focused(change.ThreadId()) == change.Item(IDC_OLD_PIN_EDIT); }));
    EXPECT_TRUE(IsWindowVisible(change.window)) << "the dialog stays open";
    return box->text;
}

// The 4 and the 8 are the limits that the helper passes in its token information.
TEST(ChangePinDialog, AShortPinIsToldWithTheLimits) {
    EXPECT_EQ(LimitsMessageForAShortOldPin(), L"Please input 4 - 8 bytes user PIN");
}

TEST(ChangePinDialog, ALanguageFileFillsOnlyTheTwoNumbersIntoTheLimitsText) {
    const LanguageFile file(2052, L"20011=%s %n %d %d %x %%d %d %\r\n");
    // Confirms first that the text is read from the file unchanged, so that a mismatch in the next
    // check comes from filling in the numbers.
    EXPECT_EQ(MultiLanguage::GetString(20011, L""), L"%s %n %d %d %x %%d %d %");
    // The first two %d become 4 and 8 and the rest stays as it is, including %%d, the third %d and
    // the lone % at the end. A printf-style call would look for arguments for %s and %n that
    // nobody passes.
    EXPECT_EQ(LimitsMessageForAShortOldPin(), L"%s %n 4 8 %x %%d %d %");
}

} // namespace
} // namespace useal::test
