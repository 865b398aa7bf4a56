// Running a modal dialog of the module as a host program does, on a thread of its own, while the test plays the
// user: it finds the dialog's windows, types and clicks with real input, and reads and answers its message boxes.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace useal::test {

class ModalRun {
public:
    // `show` runs the dialog (DoModal) on a new thread and returns its result.
    explicit ModalRun(std::function<INT_PTR()> show);
    // A dialog still open is cancelled, and the thread is waited for.
    ~ModalRun();
    ModalRun(const ModalRun&) = delete;
    ModalRun& operator=(const ModalRun&) = delete;

    DWORD ThreadId() const { return m_threadId; }
    // The thread's visible top-level window with that caption, once it is there and has the keyboard focus in it
    // (the dialog brings itself to the front); null when it does not come within a few seconds.
    HWND WaitForDialog(const std::wstring& caption) const;
    // True, with DoModal's result, once `show` has returned.
    bool WaitForEnd(INT_PTR& result) const;
    bool Ended() const;

private:
    std::function<INT_PTR()> m_show;
    HANDLE m_started = nullptr;
    HANDLE m_ended = nullptr;
    DWORD m_threadId = 0;
    INT_PTR m_result = 0;
    std::thread m_thread;
};

// A message box that a dialog showed: its window, caption, text and icon style.
struct MessageBoxSeen {
    HWND window = nullptr;
    std::wstring caption;
    std::wstring text;
};

// The thread's next message box, or nothing when none comes within a few seconds.
std::optional<MessageBoxSeen> WaitForMessageBox(DWORD threadId);
// Presses the box's OK button, and waits until it is gone.
bool DismissMessageBox(const MessageBoxSeen& box);

// Waits, looking every few milliseconds, until `done` holds; false when it does not within a few seconds. For what
// another thread does in answer to input, never for a fixed time.
bool WaitUntil(const std::function<bool()>& done);

std::wstring WindowText(HWND window);
// Clicks the middle of the control with the mouse, as the user would.
void ClickControl(HWND control);
// The check box's state, or the button's.
bool IsChecked(HWND control);
bool IsShown(HWND control);

} // namespace useal::test
