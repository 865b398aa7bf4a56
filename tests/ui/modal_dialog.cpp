#include "modal_dialog.h"

#include "user_input.h"

#include <vector>

namespace useal::test {

namespace {

// How long a wait for the dialog looks before it fails the test: a dialog that comes later than this is lost, not
// late. A test that passes never waits so long, so it can be generous for a busy machine.
constexpr ULONGLONG kPatience = 30000; // ms

struct ThreadWindows {
    DWORD threadId;
    std::vector<HWND> windows;
};

std::vector<HWND> TopLevelWindows(DWORD threadId) {
    ThreadWindows found{threadId, {}};
    EnumThreadWindows(
        threadId,
        [](HWND window, LPARAM context) {
            reinterpret_cast<ThreadWindows*>(context)->windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.windows;
}

std::wstring ClassName(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
}

} // namespace

ModalRun::ModalRun(std::function<INT_PTR()> show)
    : m_show(std::move(show)), m_started(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_ended(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    m_thread = std::thread([this] {
        m_threadId = GetCurrentThreadId();
        SetEvent(m_started);
        m_result = m_show();
        SetEvent(m_ended);
    });
    WaitForSingleObject(m_started, INFINITE);
}

ModalRun::~ModalRun() {
    // Whatever is still open on the thread is cancelled, message boxes first, until the dialog has returned.
    const ULONGLONG deadline = GetTickCount64() + kPatience;
    while (!Ended() && GetTickCount64() < deadline) {
        for (HWND window : TopLevelWindows(m_threadId))
            if (IsWindowVisible(window) && ClassName(window) == L"#32770")
                PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        WaitForSingleObject(m_ended, 50);
    }
    if (m_thread.joinable()) {
        if (Ended())
            m_thread.join();
        else
            m_thread.detach(); // a dialog that does not end is the test's failure; the process ends with it
    }
    CloseHandle(m_started);
    CloseHandle(m_ended);
}

HWND ModalRun::WaitForDialog(const std::wstring& caption) const {
    HWND dialog = nullptr;
    WaitUntil([&] {
        for (HWND window : TopLevelWindows(m_threadId))
            if (IsWindowVisible(window) && WindowText(window) == caption) {
                GUITHREADINFO input{};
                input.cbSize = sizeof input;
                if (GetGUIThreadInfo(m_threadId, &input) && input.hwndFocus != nullptr &&
                    (input.hwndFocus == window || IsChild(window, input.hwndFocus))) {
                    dialog = window;
                    return true;
                }
            }
        return false;
    });
    return dialog;
}

bool ModalRun::WaitForEnd(INT_PTR& result) const {
    if (WaitForSingleObject(m_ended, static_cast<DWORD>(kPatience)) != WAIT_OBJECT_0)
        return false;
    result = m_result;
    return true;
}

bool ModalRun::Ended() const {
    return WaitForSingleObject(m_ended, 0) == WAIT_OBJECT_0;
}

std::optional<MessageBoxSeen> WaitForMessageBox(DWORD threadId) {
    MessageBoxSeen seen;
    const bool found = WaitUntil([&] {
        for (HWND window : TopLevelWindows(threadId)) {
            // A message box is a dialog whose text is a static of id 0xFFFF, shown with its buttons.
            const HWND text = GetDlgItem(window, 0xFFFF);
            if (IsWindowVisible(window) && ClassName(window) == L"#32770" && text != nullptr &&
                GetDlgItem(window, IDOK) != nullptr) {
                seen = {window, WindowText(window), WindowText(text)};
                return true;
            }
        }
        return false;
    });
    if (!found)
        return std::nullopt;
    return seen;
}

bool DismissMessageBox(const MessageBoxSeen& box) {
    PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    return WaitUntil([&] { return !IsWindow(box.window); });
}

bool WaitUntil(const std::function<bool()>& done) {
    const ULONGLONG deadline = GetTickCount64() + kPatience;
    while (!done()) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(10);
    }
    return true;
}

std::wstring WindowText(HWND window) {
    // Another thread's window answers WM_GETTEXT through its message loop.
    wchar_t text[512] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    return text;
}

void ClickControl(HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    ClickAt({(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2});
}

bool IsChecked(HWND control) {
    return SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool IsShown(HWND control) {
    return IsWindowVisible(control) != FALSE;
}

} // namespace useal::test
