// A small dialog made in memory, as the PIN dialogs' templates make theirs: a password edit that a CEditEx takes
// over, a button that a CKBInput takes over, OK and Cancel. It runs on the thread that makes it; input reaches it
// through the system's keyboard and mouse.
#pragma once

#include "ui/edit_ex.h"
#include "ui/kb_input.h"
#include "user_input.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace useal::test {

class PinDialog {
public:
    static constexpr int kEditId = 1000;
    static constexpr int kFieldId = 2002;

    // Shown, in front, with the focus on the edit.
    PinDialog();
    ~PinDialog();
    PinDialog(const PinDialog&) = delete;
    PinDialog& operator=(const PinDialog&) = delete;

    HWND Dialog() const { return m_dialog; }
    HWND Edit() const { return GetDlgItem(m_dialog, kEditId); }
    HWND Field() const { return GetDlgItem(m_dialog, kFieldId); }
    // What the edit's window shows.
    std::wstring EditWindowText() const;
    // Runs the dialog's messages until `done` holds; false when it did not within a few seconds.
    bool PumpUntil(const std::function<bool()>& done) const;
    // Runs the dialog's messages until the input already sent has been handled, as a user waits to see a key's
    // effect before the next.
    bool Settle() const;
    // Brings the dialog to the front with the focus on the edit.
    bool FocusEdit() const;

    CEditEx edit;
    CKBInput field;
    int changes = 0; // EN_EDITEX_CHANGE notifications
    int oks = 0;
    int cancels = 0;
    int fieldClicks = 0;

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_dialog = nullptr;
};

} // namespace useal::test
