// Each dialog as the user first sees it and with its soft keyboard on: every control inside the window, none on top
// of another, no text cut off. With USEAL_SCREENSHOTS set, the pictures are saved as well (tests/ui/screenshots.sh).
#include "modal_dialog.h"
#include "pin_dialog.h"
#include "screenshot.h"

#include "p11/p11_fixture.h"
#include "ui/login_ui.h"
#include "ui/resource.h"
#include "ui/select_slot.h"
#include "ui/set_pin_dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace useal::test {
namespace {

std::string Lines(const std::vector<std::wstring>& problems) {
    std::string text;
    for (const std::wstring& problem : problems)
        text += std::string(problem.begin(), problem.end()) + "\n";
    return text;
}

HWND VisiblePanel(HWND dialog) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[16] = {};
        GetClassNameW(child, name, 16);
        if (std::wstring(name) == L"#32770" && IsWindowVisible(child))
            return child;
    }
    return nullptr;
}

class DialogLayout : public ReadySlotTest {
protected:
    // The dialog's layout as it stands, and its picture under `name`.
    static void Look(HWND dialog, const std::wstring& name) {
        // What the dialog drew last reaches the screen before the picture is taken.
        ASSERT_TRUE(WaitUntil([&] {
            DWORD_PTR answer = 0;
            return SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &answer) != 0;
        }));
        EXPECT_EQ(Lines(LayoutProblems(dialog)), "") << std::string(name.begin(), name.end());
        EXPECT_TRUE(SaveScreenshot(dialog, name));
    }

    // Ticks the dialog's soft keyboard switch and waits for the panel.
    static void SoftKeyboardOn(HWND dialog, int checkBox) {
        ClickControl(GetDlgItem(dialog, checkBox));
        ASSERT_TRUE(WaitUntil([&] { return VisiblePanel(dialog) != nullptr; }));
    }
};

TEST_F(DialogLayout, PinVerification) {
    const uint32_t slotId = m_slot->GetSlotID();
    ModalRun run([slotId] { return CLoginUI(slotId, nullptr).DoModal(); });
    const HWND dialog = run.WaitForDialog(L"Verify User PIN");
    ASSERT_NE(dialog, nullptr);
    TypeText(L"1234");
    ASSERT_TRUE(WaitUntil([&] { return WindowText(GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT)).size() == 4; }));
    Look(dialog, L"pin-verification");
    SoftKeyboardOn(dialog, IDC_LOGIN_SOFT_KEYBOARD);
    Look(dialog, L"pin-verification-soft-keyboard");
}

TEST_F(DialogLayout, PinChange) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_slot->GetStore()->GetTokenInfo(&info), CKR_OK);
    // The soft keyboard of this dialog is a setting of the environment.
    m_env->m_ConfigCentre.soft_keyboard_mdwr = 1;
    ModalRun run([info] { return CDialogSetPIN(info, nullptr).DoModal(); });
    const HWND dialog = run.WaitForDialog(L"Change User PIN");
    ASSERT_NE(dialog, nullptr);
    // Three texts and the strength of the new one, as the user sees them before OK.
    ClickControl(GetDlgItem(dialog, IDC_CHECK_INTENSITY));
    ASSERT_TRUE(WaitUntil([&] { return IsChecked(GetDlgItem(dialog, IDC_CHECK_INTENSITY)); }));
    for (const auto& [edit, text] :
         {std::pair{IDC_OLD_PIN_EDIT, L"123456"}, {IDC_NEW_PIN_EDIT, L"abcd12;"}, {IDC_CONFIRM_PIN_EDIT, L"abcd12;"}}) {
        // The dialog's own navigation takes the focus there: this test is about what the dialog shows.
        const HWND control = GetDlgItem(dialog, edit);
        PostMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
        ASSERT_TRUE(WaitUntil([&] {
            GUITHREADINFO input{};
            input.cbSize = sizeof input;
            return GetGUIThreadInfo(run.ThreadId(), &input) && input.hwndFocus == control;
        }));
        TypeText(text);
        ASSERT_TRUE(WaitUntil([&] { return WindowText(control).size() == wcslen(text); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return IsShown(GetDlgItem(dialog, IDC_STRENGTH_HIGH)); }));
    Look(dialog, L"pin-change");
    SoftKeyboardOn(dialog, IDC_SET_PIN_SOFT_KEYBOARD);
    Look(dialog, L"pin-change-soft-keyboard");
}

TEST_F(DialogLayout, TokenSelection) {
    const SlotMap candidates{{m_slot->GetSlotID(), m_slot}};
    ModalRun run([candidates] {
        uint32_t chosen = 0;
        return static_cast<INT_PTR>(ShowSelectSlot(nullptr, candidates, &chosen));
    });
    const HWND dialog = run.WaitForDialog(L"Select USBKey");
    ASSERT_NE(dialog, nullptr);
    Look(dialog, L"token-selection");
}

} // namespace
} // namespace useal::test
