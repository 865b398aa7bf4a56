// The dialog class under the PIN dialogs: a dialog from the module's resource script, run modally on the calling
// thread or made as a child panel of another dialog. A derived dialog handles its messages in OnMessage and moves its
// controls' values in DoDataExchange, as the dialogs' own code reads best.
#pragma once

#include "ui/window.h"

#include <windows.h>

#include <string>

namespace useal {

// The module whose resource script holds the dialogs: the one this code is linked into, the DLL (the tests compile
// the script into their own programs).
HINSTANCE GetResourceModule();

// One run of UpdateData: which way the values go, and whether a control refused its value.
class CDataExchange {
public:
    explicit CDataExchange(HWND dialog, bool save) : m_dialog(dialog), m_save(save) {}

    HWND Dialog() const { return m_dialog; }
    bool Saving() const { return m_save; }
    // A control's value could not be saved; the rest of the exchange still runs, and UpdateData answers FALSE.
    void Fail() { m_failed = true; }
    bool Failed() const { return m_failed; }

private:
    HWND m_dialog;
    bool m_save;
    bool m_failed = false;
};

// The control `id` is taken over by `control` the first time.
void DDX_Control(CDataExchange& dx, int id, CWnd& control);
// A check box and a BOOL.
void DDX_Check(CDataExchange& dx, int id, BOOL& value);
// A control's text and a string. Saving a text of more than `maxChars` characters (0: no limit) tells the user so,
// focuses the control and fails.
void DDX_Text(CDataExchange& dx, int id, std::wstring& value, int maxChars = 0);

class CDialog : public CWnd {
public:
    CDialog(UINT templateId, CWnd* parent);
    // Destroys a window that is still there.
    ~CDialog() override;

    // Runs the dialog on the calling thread until it ends: the result given to EndDialog, or -1 when the template or
    // the window could not be made.
    INT_PTR DoModal();
    // Makes the dialog of `templateId` as a modeless window of `parent` (null: none). FALSE when it could not.
    BOOL Create(UINT templateId, CWnd* parent);
    BOOL DestroyWindow();
    void EndDialog(int result);

    // FALSE when a control refused its value while saving.
    BOOL UpdateData(BOOL save);

    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    void ShowItem(int id, bool show) const;
    void EnableItem(int id, bool enable) const;
    // The focus moves to `control` as the dialog's keyboard navigation would move it (WM_NEXTDLGCTL).
    void GotoDlgCtrl(HWND control) const;
    // Centres the dialog on its owner window, or on the screen's work area when it has none.
    void CenterWindow() const;
    // The owner that the window manager knows; the panel's owning dialog sets itself so.
    void SetOwner(HWND owner) const;
    // Makes room for a panel of `panel` size below everything that the client area shows now: the dialog grows
    // downward and to at least the panel's width, its top-left corner staying. The panel's place in client
    // coordinates. The frame's own thickness is measured, so that no row of the panel falls under the frame.
    RECT GrowBelow(SIZE panel) const;
    // Brings the dialog to the front of the desktop and gives it the focus, even when another program's window is the
    // foreground window.
    void BringToFront() const;

protected:
    // Base: loads the dialog data. TRUE lets the dialog give the focus to its first control.
    virtual BOOL OnInitDialog();
    // Base: saves the dialog data and ends the dialog with IDOK when that succeeded.
    virtual void OnOK();
    // Base: ends the dialog with IDCANCEL.
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange& dx);
    // The dialog's own handling of a message: TRUE, with the result, when it took the message; FALSE leaves it to the
    // default processing. Base: owner-drawn controls draw themselves; OK and Cancel go to OnOK and OnCancel.
    virtual BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // Before the window is shown, while it is being made.
    virtual void OnAttach() {}

    UINT m_templateId;
    HWND m_parent;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void _Attach(HWND window);
    void _Detach();
};

} // namespace useal
