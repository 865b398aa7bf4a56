// The thin window classes under the PIN dialogs: a window object takes over a control that a dialog template made,
// and the control's messages then reach the object's WindowProc.
#pragma once

#include <windows.h>

namespace useal {

class CWnd {
public:
    CWnd() = default;
    // Gives the control back its own procedure when it still lives.
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }

    // Takes over control `id` of `dialog`. False when there is no such control or this object has a window already.
    bool SubclassDlgItem(UINT id, HWND dialog);
    bool SubclassWindow(HWND window);
    // Gives the window back its own procedure; the window, or null.
    HWND UnsubclassWindow();

    // The object that holds `window`, or null. Only on the window's own thread.
    static CWnd* FromHandle(HWND window);

    // For the dialog that holds owner-drawn controls: WM_DRAWITEM is handed to the object of the control that it
    // names. True, with the result, when an object took it.
    static bool ReflectChildMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

protected:
    // Before the object's procedure takes over.
    virtual void PreSubclassWindow() {}
    // Every message that reaches the window, posted or sent, is judged here first: TRUE drops it (its result is 0),
    // so that a refusal holds whichever message loop the dialog runs.
    virtual BOOL PreTranslateMessage(MSG* message);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void DrawItem(const DRAWITEMSTRUCT& item);
    // The window's own procedure.
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);
    // For a window whose procedure already reaches this object, as a dialog's does: FromHandle finds the object
    // from now on, until DetachObject.
    bool AttachObject(HWND window);
    void DetachObject();

    HWND m_hWnd = nullptr;

private:
    static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    WNDPROC m_baseProc = nullptr;
};

// An edit control.
class CEdit : public CWnd {
public:
    // The selection, start not after end.
    void GetSel(DWORD& start, DWORD& end) const;
    void SetSel(DWORD start, DWORD end);
    UINT GetLimitText() const;
    void SetLimitText(UINT limit);
};

// A button.
class CButton : public CWnd {
public:
    void AddStyle(LONG style);
};

} // namespace useal
