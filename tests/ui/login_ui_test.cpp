// The PIN verification dialog as the provider runs it, on a thread of its own, against the simulated token: the test
// types and clicks as the user does and reads what the dialog shows, what it leaves in the error slot and what the
// card says.
#include "ui/login_ui.h"

#include "foundation/branding.h"
#include "foundation/csp_error.h"
#include "foundation/multi_language.h"
#include "freed_memory.h"
#include "modal_dialog.h"
#include "p11/p11_fixture.h"
#include "pin_dialog.h"
#include "simulator/control/control.h"
#include "support/peer.h"
#include "token/token_base.h"
#include "ui/resource.h"
#include "ui/soft_keyboard.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kTitle[] = L"Verify User PIN";
constexpr wchar_t kCaption[] = L"Initial Password Verfication";
constexpr uint32_t kNotAuthenticated = 0x8010006F;
constexpr uint32_t kRemovedCard = 0x80100069;
constexpr uint32_t kSecurityViolation = 0x8010006A;

std::wstring Wide(const char* text) {
    return {text, text + std::char_traits<char>::length(text)};
}

const std::wstring kRightPin = Wide(settings::kDefaultUserPin);
// Lives as long as the program, so that the test itself frees no copy of it.
const std::wstring kWrongPin = std::wstring(kRightPin.rbegin(), kRightPin.rend()) + L"0";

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

// Types the text into an edit of the dialog one key at a time, each once the one before has arrived.
void TypeInto(HWND edit, const std::wstring& text) {
    for (wchar_t c : text) {
        const size_t before = WindowText(edit).size();
        TypeText(std::wstring(1, c));
        ASSERT_TRUE(WaitUntil([&] { return WindowText(edit).size() == before + 1; })) << char(c);
    }
}

// The soft keyboard of a dialog, as the user sees it: the test reads where the panel put its keys (the dialog's
// thread waits for input meanwhile) and clicks them.
class PanelOf {
public:
    explicit PanelOf(HWND dialog) {
        EnumChildWindows(
            dialog,
            [](HWND child, LPARAM context) {
                wchar_t name[16] = {};
                GetClassNameW(child, name, 16);
                if (std::wstring(name) != L"#32770")
                    return TRUE;
                *reinterpret_cast<HWND*>(context) = child;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&m_window));
        m_panel = static_cast<CSoftKeyboardDlg*>(CWnd::FromHandle(m_window));
    }

    HWND Window() const { return m_window; }
    const CSoftKeyboardDlg* operator->() const { return m_panel; }

    // Clicks the key of that character (without Shift), or the function key of that code.
    bool Click(wchar_t character, uint16_t function = 0) const {
        if (m_panel == nullptr)
            return false;
        const auto& keys = m_panel->Keys();
        for (size_t i = 0; i < keys.size(); ++i) {
            const KEYDEF& key = *keys[i];
            const bool match = function != 0 ? key.character == 0 && key.second == function
                                             : character != 0 && key.character == character;
            if (!match)
                continue;
            const RECT rect = m_panel->KeyRect(i);
            POINT point{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
            ClientToScreen(m_window, &point);
            // Under load the click can overtake the cursor's move and land on the key before.
            SetCursorPos(point.x, point.y);
            if (!WaitUntil([&] {
                    POINT now{};
                    return GetCursorPos(&now) && now.x == point.x && now.y == point.y;
                }))
                return false;
            ClickAt(point);
            return true;
        }
        return false;
    }

private:
    HWND m_window = nullptr;
    CSoftKeyboardDlg* m_panel = nullptr;
};

// Another process of the terminal session, logged in on the token: whether an announcement of the failed login
// reaches it, which logs its user out.
PEER_ROLE(LoggedInElsewhere) {
    CSlot* slot = PresentSlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    parent.Send("in");
    parent.Send(WaitUntil([&] { return slot->GetLoginState() == LOGIN_GUEST; }) ? "logged out" : "still in");
}

// The same, for a test that changes the token first: it answers how it stands at once when told "now", and waits for
// the announcement when told "wait".
PEER_ROLE(LoggedInUntilAsked) {
    CSlot* slot = PresentSlot(*GetKSCSP11Env());
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    parent.Send("in");
    const auto out = [&] { return slot->GetLoginState() == LOGIN_GUEST; };
    for (std::string word = parent.Receive(); !word.empty(); word = parent.Receive())
        parent.Send((word == "wait" ? WaitUntil(out) : out()) ? "logged out" : "still in");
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

    // Runs the dialog on the slot on a thread of its own, keeping what that thread sees when the dialog returns. The
    // provider would hold the slot lock around it; the test leaves it free, so that it can ask the card meanwhile
    // and the monitor can take a pulled token's driver away.
    std::unique_ptr<ModalRun> Show(uint32_t slotId) {
        return std::make_unique<ModalRun>([this, slotId] {
            CLoginUI dialog(slotId, nullptr);
            const INT_PTR result = dialog.DoModal();
            m_loginResult = dialog.GetLoginResult();
            m_error = GetCspLastError();
            return result;
        });
    }

    static void Type(HWND dialog, const std::wstring& text) { TypeInto(GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT), text); }

    // A wrong PIN, clicked: the box that it brings.
    static std::optional<MessageBoxSeen> TryWrongPin(const ModalRun& run, HWND dialog) {
        Type(dialog, kWrongPin);
        ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
        return WaitForMessageBox(run.ThreadId());
    }

    // The box that ends a refused login, answered: the dialog then closes without a login and leaves `error`.
    void ExpectClosingBox(const ModalRun& run, const std::optional<MessageBoxSeen>& box, const std::wstring& text,
                          uint32_t error) {
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(box->caption, kCaption);
        EXPECT_EQ(box->text, text);
        ASSERT_TRUE(DismissMessageBox(*box));
        INT_PTR result = 0;
        ASSERT_TRUE(run.WaitForEnd(result));
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(m_loginResult, 0);
        EXPECT_EQ(m_error, error);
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
    ExpectClosingBox(*run, TryWrongPin(*run, dialog), L"USBKEY PIN has been blocked!", kNotAuthenticated);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(UserTriesLeft(), 0);
    EXPECT_NE(m_slot->GetLoginState(), LOGIN_USER);
}

TEST_F(LoginDialog, PinLockedBeforehandIsToldToTheUserAndTheOtherProcesses) {
    Peer other("LoggedInUntilAsked");
    ASSERT_EQ(other.Receive(), "in");
    {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        const std::string wrong(kWrongPin.begin(), kWrongPin.end());
        CK_RV locked = CKR_OK;
        for (int tries = 0; tries < 32 && locked != CKR_PIN_LOCKED; ++tries)
            locked = m_slot->LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(wrong.data()),
                                          static_cast<uint32_t>(wrong.size()));
        ASSERT_EQ(locked, CKR_PIN_LOCKED);
    }
    // Locking it on the card alone tells the other process nothing.
    other.Send("now");
    ASSERT_EQ(other.Receive(), "still in");

    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    Type(dialog, kRightPin);
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    ExpectClosingBox(*run, WaitForMessageBox(run->ThreadId()), L"USBKEY PIN has been blocked!", kNotAuthenticated);
    ASSERT_FALSE(HasFatalFailure());
    other.Send("wait");
    EXPECT_EQ(other.Receive(), "logged out");
}

TEST_F(LoginDialog, WhileTheSecurityOfficerIsLoggedInNoTryReachesTheCard) {
    {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        ASSERT_EQ(m_slot->LoginToToken(CKU_SO, reinterpret_cast<const uint8_t*>(settings::kDefaultSoPin),
                                       static_cast<uint32_t>(std::char_traits<char>::length(settings::kDefaultSoPin))),
                  CKR_OK);
    }
    const uint8_t left = UserTriesLeft();
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
    Type(dialog, kWrongPin);
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    // A message would hold the dialog's thread until it is read: the field empties only once the try is over.
    ASSERT_TRUE(WaitUntil([&] { return WindowText(edit).empty(); }));
    EXPECT_FALSE(run->Ended());
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_CANCEL));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_error, kSecurityViolation);
    EXPECT_EQ(UserTriesLeft(), left);
}

TEST_F(LoginDialog, OneWrongPinTellsTheOtherProcessesAndLeavesTheErrorAndTheDialogOpen) {
    Peer other("LoggedInElsewhere");
    ASSERT_EQ(other.Receive(), "in");
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    const auto box = TryWrongPin(*run, dialog);
    ASSERT_TRUE(box.has_value());
    // Once the user has read the message, the other process hears of the failed login.
    ASSERT_TRUE(DismissMessageBox(*box));
    EXPECT_EQ(other.Receive(), "logged out");
    // The next try with the right PIN still logs in, with Enter for the default button this time.
    Type(dialog, kRightPin);
    ASSERT_TRUE(WaitUntil([&] { return IsEnabled(GetDlgItem(dialog, IDC_LOGIN_BUTTON)); }));
    PressKey(VK_RETURN);
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_loginResult, 1);
    // A successful login leaves the failed try's code in the slot.
    EXPECT_EQ(m_error, kNotAuthenticated);
}

TEST_F(LoginDialog, NoCopyOfThePinOutlivesItsTryOrIsFreedUnwiped) {
    std::vector<Bytes> forms{ToBytes(TextBytes(std::string(kWrongPin.begin(), kWrongPin.end()))),
                             ToBytes({reinterpret_cast<const uint8_t*>(kWrongPin.data()), kWrongPin.size() * 2})};
    FreedMemoryWatch watch(std::move(forms));
    {
        auto run = Show(m_slot->GetSlotID());
        const HWND dialog = run->WaitForDialog(kTitle);
        ASSERT_NE(dialog, nullptr);
        const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
        const HWND check = GetDlgItem(dialog, IDC_LOGIN_SOFT_KEYBOARD);
        const HWND login = GetDlgItem(dialog, IDC_LOGIN_BUTTON);
        const auto* field = static_cast<const CKBInput*>(CWnd::FromHandle(GetDlgItem(dialog, IDC_LOGIN_PIN_FIELD)));
        ASSERT_NE(field, nullptr);
        const auto switchTo = [&](bool softKeyboard) {
            ClickControl(check);
            return WaitUntil([&] { return IsShown(GetDlgItem(dialog, IDC_LOGIN_PIN_FIELD)) == softKeyboard; });
        };
        const auto tryIt = [&] {
            EXPECT_TRUE(WaitUntil([&] { return IsEnabled(login); }));
            ClickControl(login);
            const auto box = WaitForMessageBox(run->ThreadId());
            return box.has_value() && DismissMessageBox(*box);
        };
        // The hidden field keeps what was carried across to the field in use: a try wipes both.
        const auto bothEmpty = [&] { return WindowText(edit).empty() && field->m_strText.empty(); };

        // A try in the edit, after a trip to the soft keyboard and back.
        Type(dialog, kWrongPin);
        ASSERT_TRUE(switchTo(true));
        ASSERT_TRUE(switchTo(false));
        ASSERT_TRUE(tryIt());
        EXPECT_TRUE(WaitUntil(bothEmpty)) << "after a try in the edit";
        // A try on the soft keyboard, of the PIN typed into the edit first.
        Type(dialog, kWrongPin);
        ASSERT_TRUE(switchTo(true));
        ASSERT_TRUE(tryIt());
        EXPECT_TRUE(WaitUntil(bothEmpty)) << "after a try on the soft keyboard";
        // The PIN typed again, carried to the soft keyboard and back, and left there when the dialog goes.
        ASSERT_TRUE(switchTo(false));
        Type(dialog, kWrongPin);
        ASSERT_TRUE(switchTo(true));
        ASSERT_TRUE(switchTo(false));
        ClickControl(GetDlgItem(dialog, IDC_LOGIN_CANCEL));
        INT_PTR result = 0;
        ASSERT_TRUE(run->WaitForEnd(result));
        EXPECT_EQ(result, IDCANCEL);
    }
    EXPECT_FALSE(watch.SecretWasFreed());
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
    ExpectClosingBox(*run, WaitForMessageBox(run->ThreadId()), L"The token has been removed!", kRemovedCard);
}

TEST_F(LoginDialog, TokenPulledRightAfterAWrongPinIsToldAsRemovedNotAsBlocked) {
    // The commands of a wrong PIN's try, counted on a try of the test's own after a first one.
    const std::string wrong(kWrongPin.begin(), kWrongPin.end());
    size_t commands = 0;
    for (int round = 0; round < 2; ++round) {
        simulator::ClearCommandLog(0);
        ASSERT_EQ(m_slot->LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(wrong.data()),
                                       static_cast<uint32_t>(wrong.size())),
                  CKR_PIN_INCORRECT);
        commands = simulator::CommandLog(0).size();
    }
    const uint8_t left = UserTriesLeft();
    ASSERT_GT(left, 1);
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    Type(dialog, kWrongPin);
    // The card counts the try and leaves before the dialog can read the tries left.
    simulator::PullAfter(0, static_cast<uint32_t>(commands));
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    const auto box = WaitForMessageBox(run->ThreadId());
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, L"The token has been removed!");
    ASSERT_TRUE(DismissMessageBox(*box));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(m_loginResult, 0);
    EXPECT_EQ(m_error, kRemovedCard);
    // Plugged in again, the card shows that the try did reach it.
    simulator::Plug(0);
    ASSERT_TRUE(WaitUntil([&] { return m_slot->GetToken() != nullptr; }));
    EXPECT_EQ(UserTriesLeft(), left - 1);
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

TEST_F(LoginDialog, SoftKeyboardTakesTheTextOverAndGivesItBack) {
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
    const HWND box = GetDlgItem(dialog, IDC_LOGIN_SOFT_KEYBOARD);
    const auto* field = static_cast<const CKBInput*>(CWnd::FromHandle(GetDlgItem(dialog, IDC_LOGIN_PIN_FIELD)));
    ASSERT_NE(field, nullptr);
    const auto fieldHolds = [&](const std::wstring& text, int caret) {
        return WaitUntil([&] { return field->m_strText == text && field->CaretPosition() == caret; });
    };
    Type(dialog, kRightPin.substr(0, 2));
    RECT small{};
    GetWindowRect(dialog, &small);

    ClickControl(box);
    ASSERT_TRUE(WaitUntil([&] { return IsShown(GetDlgItem(dialog, IDC_LOGIN_PIN_FIELD)) && !IsShown(edit); }));
    const PanelOf panel(dialog);
    ASSERT_TRUE(IsShown(panel.Window()));
    RECT tall{};
    GetWindowRect(dialog, &tall);
    EXPECT_GT(tall.bottom - tall.top, small.bottom - small.top);
    EXPECT_TRUE(fieldHolds(kRightPin.substr(0, 2), 2));

    // Shift and Caps each turn a letter; both together leave it small. Each stays on until clicked again.
    const std::pair<wchar_t, uint16_t> clicks[] = {
        {0, CSoftKeyboardDlg::kShift}, {L'a', 0}, {0, CSoftKeyboardDlg::kCaps}, {L'b', 0},
        {0, CSoftKeyboardDlg::kShift}, {L'c', 0}, {0, CSoftKeyboardDlg::kCaps},
    };
    // Each click once the one before has shown.
    for (auto [character, function] : clicks) {
        const size_t length = field->m_strText.size();
        const BOOL shift = panel->IsShiftOn();
        const BOOL caps = panel->IsCapsOn();
        ASSERT_TRUE(panel.Click(character, function));
        ASSERT_TRUE(WaitUntil([&] {
            return character != 0 ? field->m_strText.size() == length + 1
                                  : (panel->IsShiftOn() != shift) != (panel->IsCapsOn() != caps);
        }));
    }
    const std::wstring typed = kRightPin.substr(0, 2) + L"AbC";
    EXPECT_TRUE(fieldHolds(typed, 5));
    // Another key between two clicks on Backspace, as two clicks on one key in a row would make a double click.
    for (size_t length = typed.size() - 1; length >= 2; --length) {
        ASSERT_TRUE(panel.Click(0, CSoftKeyboardDlg::kBackspace));
        ASSERT_TRUE(fieldHolds(typed.substr(0, length), static_cast<int>(length)))
            << length << ": " << std::string(field->m_strText.view().begin(), field->m_strText.view().end());
        ASSERT_TRUE(panel.Click(0, CSoftKeyboardDlg::kEnd));
    }
    const std::wstring gapped = kRightPin.substr(0, 2) + kRightPin[3];
    ASSERT_TRUE(panel.Click(kRightPin[3]));
    ASSERT_TRUE(fieldHolds(gapped, 3));
    ASSERT_TRUE(panel.Click(0, CSoftKeyboardDlg::kHome));
    ASSERT_TRUE(fieldHolds(gapped, 0));

    // Off: the edit has the text, with the caret where the field had it; the missing digit goes in there.
    ClickControl(box);
    ASSERT_TRUE(WaitUntil([&] { return IsShown(edit) && !IsShown(panel.Window()); }));
    EXPECT_EQ(WindowText(edit), std::wstring(3, L'*'));
    EXPECT_EQ(Caret(edit), 0u);
    GetWindowRect(dialog, &tall);
    EXPECT_EQ(tall.bottom - tall.top, small.bottom - small.top);
    for (DWORD caret : {1u, 2u}) {
        PressKey(VK_RIGHT);
        ASSERT_TRUE(WaitUntil([&] { return Caret(edit) == caret; }));
    }
    Type(dialog, kRightPin.substr(2, 1));

    // On again: the field takes the edit's text and caret, the rest comes from the panel, and Login is clicked in
    // soft-keyboard mode.
    ClickControl(box);
    ASSERT_TRUE(WaitUntil([&] { return IsShown(panel.Window()); }));
    EXPECT_TRUE(fieldHolds(kRightPin.substr(0, 4), 3));
    ASSERT_TRUE(panel.Click(0, CSoftKeyboardDlg::kEnd));
    ASSERT_TRUE(fieldHolds(kRightPin.substr(0, 4), 4));
    for (size_t length = 5; length <= kRightPin.size(); ++length) {
        ASSERT_TRUE(panel.Click(kRightPin[length - 1]));
        ASSERT_TRUE(fieldHolds(kRightPin.substr(0, length), static_cast<int>(length)));
    }
    const HWND login = GetDlgItem(dialog, IDC_LOGIN_BUTTON);
    ASSERT_TRUE(WaitUntil([&] { return IsEnabled(login); }));
    ClickControl(login);
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_loginResult, 1);
}

TEST_F(LoginDialog, HiddenChangePinCommandChangesThePinOnTheCard) {
    const std::wstring newPin = L"24681357";
    auto run = Show(m_slot->GetSlotID());
    const HWND dialog = run->WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    ASSERT_FALSE(IsShown(GetDlgItem(dialog, IDC_LOGIN_CHANGE_PIN)));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_LOGIN_CHANGE_PIN, BN_CLICKED), 0);
    const HWND change = run->WaitForDialog(L"Change User PIN");
    ASSERT_NE(change, nullptr);
    // The keyboard's way through the three edits: the first has the focus, Tab goes to the next.
    const auto focused = [&] {
        GUITHREADINFO input{};
        input.cbSize = sizeof input;
        return GetGUIThreadInfo(run->ThreadId(), &input) ? input.hwndFocus : nullptr;
    };
    bool first = true;
    for (auto [id, text] : {std::pair{IDC_OLD_PIN_EDIT, kRightPin}, std::pair{IDC_NEW_PIN_EDIT, newPin},
                            std::pair{IDC_CONFIRM_PIN_EDIT, newPin}}) {
        const HWND edit = GetDlgItem(change, id);
        if (!first)
            PressKey(VK_TAB);
        first = false;
        ASSERT_TRUE(WaitUntil([&] { return focused() == edit; })) << id;
        TypeInto(edit, text);
    }
    ClickControl(GetDlgItem(change, IDOK));
    INT_PTR result = 0;
    ASSERT_TRUE(run->WaitForEnd(result));
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(m_loginResult, 1);

    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    const LockSlotHolder unlock(m_slot);
    const std::string narrow(newPin.begin(), newPin.end());
    EXPECT_EQ(m_slot->LoginToToken(CKU_USER, reinterpret_cast<const uint8_t*>(narrow.data()),
                                   static_cast<uint32_t>(narrow.size())),
              CKR_OK);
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
