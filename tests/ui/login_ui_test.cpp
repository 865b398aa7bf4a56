// The PIN verification dialog as the provider runs it, on a thread of its own, against the simulated token: the test
// types and clicks as the user does and reads what the dialog shows, what it leaves in the error slot and what the
// card says.
#include "ui/login_ui.h"

#include "../p11/p11_fixture.h"
#include "foundation/branding.h"
#include "foundation/csp_error.h"
#include "foundation/multi_language.h"
#include "modal_dialog.h"
#include "pin_dialog.h"
#include "simulator/control/control.h"
#include "token/token_base.h"
#include "ui/resource.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kTitle[] = L"Verify User PIN";
constexpr wchar_t kCaption[] = L"Initial Password Verfication";
constexpr uint32_t kNotAuthenticated = 0x8010006F;
constexpr uint32_t kRemovedCard = 0x80100069;

std::wstring Wide(const char* text) {
    return {text, text + std::char_traits<char>::length(text)};
}

const std::wstring kRightPin = Wide(settings::kDefaultUserPin);

// The edit's caret: the end of its selection.
DWORD Caret(HWND edit) {
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return end;
}

bool IsEnabled(HWND control) {
    return IsWindowEnabled(control) != FALSE;
}

class LoginDialog : public ReadySlotTest {
protected:
    void SetUp() override {
        ReadySlotTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(AllocateCspErrorSlot());
        CK_TOKEN_INFO info{};
        ASSERT_EQ(m_slot->GetStore()->GetTokenInfo(&info), CKR_OK);
        m_minLength = static_cast<uint32_t>(info.ulMinPinLen);
        ASSERT_GT(m_minLength, 1u);
        ASSERT_LE(m_minLength, kRightPin.size());
    }

    // Runs the dialog on the slot as the provider does, keeping what the dialog thread sees when it returns.
    std::unique_ptr<ModalRun> Show(uint32_t slotId) {
        return std::make_unique<ModalRun>([this, slotId] {
            CLoginUI dialog(slotId, nullptr);
            const INT_PTR result = dialog.DoModal();
            m_loginResult = dialog.GetLoginResult();
            m_error = GetCspLastError();
            return result;
        });
    }

    // Types the text into the dialog's PIN edit one key at a time, each once the one before has arrived.
    static void Type(HWND dialog, const std::wstring& text) {
        const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
        for (wchar_t c : text) {
            const size_t before = WindowText(edit).size();
            TypeText(std::wstring(1, c));
            ASSERT_TRUE(WaitUntil([&] { return WindowText(edit).size() == before + 1; })) << char(c);
        }
    }

    // A wrong PIN, clicked: the box that it brings.
    static std::optional<MessageBoxSeen> TryWrongPin(const ModalRun& run, HWND dialog) {
        Type(dialog, std::wstring(kRightPin.rbegin(), kRightPin.rend()) + L"0");
        ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
        return WaitForMessageBox(run.ThreadId());
    }

    uint8_t UserTriesLeft() {
        EXPECT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        PinInfo info{};
        EXPECT_EQ(m_slot->GetToken()->GetPinInfo(&info), CKR_OK);
        return info.userTriesLeft;
    }

    uint32_t m_minLength = 0;
    int m_loginResult = -1;
    uint32_t m_error = 0;
};

TEST_F(LoginDialog, RightPinLogsInWithoutShowingItAndLeavesNoHookBehind) {
    {
        auto run = Show(m_slot->GetSlotID());
        const HWND dialog = run->WaitForDialog(kTitle);
        ASSERT_NE(dialog, nullptr);
        const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
        const HWND login = GetDlgItem(dialog, IDC_LOGIN_BUTTON);
        EXPECT_FALSE(IsShown(GetDlgItem(dialog, IDC_LOGIN_CHANGE_PIN)));
        EXPECT_FALSE(IsShown(GetDlgItem(dialog, IDC_LOGIN_PIN_FIELD)));
        EXPECT_FALSE(IsEnabled(login));
        for (size_t typed = 1; typed <= kRightPin.size(); ++typed) {
            Type(dialog, kRightPin.substr(typed - 1, 1));
            ASSERT_TRUE(WaitUntil([&] { return IsEnabled(login) == (typed >= m_minLength); })) << typed;
            EXPECT_EQ(WindowText(edit), std::wstring(typed, L'*'));
        }
        ClickControl(login);
        INT_PTR result = 0;
        ASSERT_TRUE(run->WaitForEnd(result));
        EXPECT_EQ(result, IDOK);
    }
    EXPECT_EQ(m_loginResult, 1);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_USER);

    // A key logger set now sees the keys again: the dialog's hooks went with it.
    EarlierKeyboardHook logger;
    TypeText(L"k");
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (logger.Seen().find(L'K') == std::wstring::npos && GetTickCount64() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
    EXPECT_NE(logger.Seen().find(L'K'), std::wstring::npos);
}

TEST_F(LoginDialog, WrongPinsCountDownOnTheCardUntilItIsBlocked) {
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
    const HWND login = GetDlgItem(dialog, IDC_LOGIN_BUTTON);
    uint8_t left = UserTriesLeft();
    ASSERT_GT(left, 1);
    while (left > 1) {
        const auto box = TryWrongPin(*run, dialog);
        ASSERT_TRUE(box.has_value());
        // The box is up while the card has counted the try.
        left = UserTriesLeft();
        EXPECT_EQ(box->caption, kCaption);
        EXPECT_EQ(box->text, L"User Pin is Wrong! Retry times : " + std::to_wstring(left));
        ASSERT_TRUE(DismissMessageBox(*box));
        EXPECT_TRUE(WaitUntil([&] { return WindowText(edit).empty() && !IsEnabled(login); }));
        EXPECT_TRUE(IsShown(dialog));
        EXPECT_FALSE(run->Ended());
    }
    const auto box = TryWrongPin(*run, dialog);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->caption, kCaption);
    EXPECT_EQ(box->text, L"USBKEY PIN has been blocked!");
    ASSERT_TRUE(DismissMessageBox(*box));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_loginResult, 0);
    EXPECT_EQ(m_error, kNotAuthenticated);
    EXPECT_EQ(UserTriesLeft(), 0);
    EXPECT_NE(m_slot->GetLoginState(), LOGIN_USER);
}

TEST_F(LoginDialog, OneWrongPinLeavesTheErrorAndTheDialogOpen) {
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    const auto box = TryWrongPin(*run, dialog);
    ASSERT_TRUE(box.has_value());
    ASSERT_TRUE(DismissMessageBox(*box));
    // The next try with the right PIN still logs in.
    Type(dialog, kRightPin);
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_loginResult, 1);
    // A successful login leaves the failed try's code in the slot.
    EXPECT_EQ(m_error, kNotAuthenticated);
}

TEST_F(LoginDialog, TokenPulledBeforeLoginEndsTheDialog) {
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    Type(dialog, kRightPin);
    simulator::Pull(0);
    CK_SLOT_ID removed = 0;
    ASSERT_EQ(m_env->m_slotMgr.WaitForSlotEvent(0, &removed), CKR_OK);
    ASSERT_TRUE(WaitUntil([&] { return m_slot->GetToken() == nullptr; }));
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    const auto box = WaitForMessageBox(run->ThreadId());
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->caption, kCaption);
    EXPECT_EQ(box->text, L"The token has been removed!");
    ASSERT_TRUE(DismissMessageBox(*box));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_loginResult, 0);
    EXPECT_EQ(m_error, kRemovedCard);
}

TEST_F(LoginDialog, PinEditedInTheMiddleReachesTheCardAsShown) {
    ASSERT_EQ(kRightPin.size(), 6u) << "the steps below spell the default PIN";
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
    // Typed as "2456", then its first character in front and its third in the middle.
    Type(dialog, kRightPin.substr(1, 1) + kRightPin.substr(3));
    PressKey(VK_HOME);
    ASSERT_TRUE(WaitUntil([&] { return Caret(edit) == 0; }));
    Type(dialog, kRightPin.substr(0, 1));
    PressKey(VK_END);
    ASSERT_TRUE(WaitUntil([&] { return Caret(edit) == 5; }));
    for (DWORD caret : {4u, 3u, 2u}) {
        PressKey(VK_LEFT);
        ASSERT_TRUE(WaitUntil([&] { return Caret(edit) == caret; }));
    }
    Type(dialog, kRightPin.substr(2, 1));
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result)) << "the card refused the PIN";
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_loginResult, 1);
}

class LoginDialogInLanguage : public LoginDialog {
protected:
    void TearDown() override {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, branding::RegistryKey().c_str(), KEY_WOW64_32KEY, 0);
        LoginDialog::TearDown();
    }

    // The module's key points at a new folder that holds the language file of `id` with these strings.
    void WriteLanguage(uint32_t id, const std::wstring& strings) {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        const std::wstring folder = temp + std::wstring(L"login_texts");
        const std::wstring path = folder + L"\\" + branding::LanguageFileStem() + L"_" + std::to_wstring(id) + L".lng";
        for (size_t slash = path.find(L'\\', folder.size() - 1); slash != std::wstring::npos;
             slash = path.find(L'\\', slash + 1))
            CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
        const std::wstring text = L"\uFEFF[settings]\r\nCodePage=" + std::to_wstring(id) +
                                  L"\r\nLanguage=Test language\r\n[strings]\r\n" + strings;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr));
        CloseHandle(file);

        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, branding::RegistryKey().c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        MultiLanguage::SetPathFromRegistry(branding::RegistryKey(), branding::LanguageFileStem());
        MultiLanguage::SetLanguageId(id);
    }
};

TEST_F(LoginDialogInLanguage, CaptionButtonsAndMessagesComeFromTheLanguageFile) {
    // A text with format marks in it is shown as it stands, with the number after it.
    WriteLanguage(2052, L"20001=Caption from the file\r\n2001=Cancel from the file\r\n"
                        L"20003=Wrong %s %d %n from the file\r\n");
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(L"Caption from the file");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_LOGIN_CANCEL)), L"Cancel from the file");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDC_LOGIN_BUTTON)), L"Login");
    const auto box = TryWrongPin(*run, dialog);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->caption, L"Caption from the file");
    EXPECT_EQ(box->text, L"Wrong %s %d %n from the file " + std::to_wstring(UserTriesLeft()));
    ASSERT_TRUE(DismissMessageBox(*box));
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_CANCEL));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(LoginDialog, SlotThatNoSlotHasCancelsAtOnce) {
    auto run = Show(m_slot->GetSlotID() + 100);
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_loginResult, 0);
    EXPECT_EQ(m_error, 0u);
}

} // namespace
} // namespace useal::test
