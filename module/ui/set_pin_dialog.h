// The dialog "Change User PIN": the old user PIN, the new one and the new one again, typed into protected edits or on
// the soft keyboard, with a strength indicator for the new one. It checks the three texts and hands the old and the
// new PIN back; the caller changes the PIN on the token.
#pragma once

#include "foundation/cryptoki.h"
#include "ui/circle_button.h"
#include "ui/dialog.h"
#include "ui/edit_ex.h"
#include "ui/kb_input.h"
#include "ui/secure_text.h"
#include "ui/soft_keyboard.h"

#include <string>

namespace useal {

class CDialogSetPIN : public CDialog {
public:
    CDialogSetPIN(const CK_TOKEN_INFO& tokenInfo, CWnd* parent);
    ~CDialogSetPIN() override;

    // Before DoModal: the environment's language id, for the strength buttons.
    void SetLanguageId(int languageId) { m_languageId = languageId; }
    // Before each DoModal: the old, new and confirmation texts are emptied (and wiped), and so are the PINs that the
    // last run handed back.
    void ClearTexts();
    // After IDOK.
    const SecureText& OldPin() const { return m_oldPinOut; }
    const SecureText& NewPin() const { return m_newPinOut; }

    // The limits in force once the dialog is initialised.
    int MinLength() const { return m_minLength; }
    int MaxLength() const { return m_maxLength; }

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(CDataExchange& dx) override;
    BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    // The texts of the mode in use: the edits' as last saved, or the masked fields'.
    const SecureText& _OldText() const { return m_softKeyboardOn ? m_oldField.m_strText : m_oldText; }
    const SecureText& _NewText() const { return m_softKeyboardOn ? m_newField.m_strText : m_newText; }
    const SecureText& _ConfirmText() const { return m_softKeyboardOn ? m_confirmField.m_strText : m_confirmText; }
    bool _WithinLimits(const SecureText& pin) const;
    BOOL _CanConfirm() const;
    void _UpdateOkButton();
    // An empty PIN hides the indicator; any other shows the button of its rating alone.
    void _ShowStrength(const SecureText& pin);
    void _HideStrength();
    void _SetLimits();
    void _ShowMessage(const std::wstring& text);
    void _ShowLimitsMessage();
    CKBInput* _FieldOf(int id);
    // The current field becomes the panel's target, its caret mark shown and the others' hidden.
    void _TargetField(int id);
    // A masked field that took the focus: the focus moves on (the field would take Enter as its own click), and the
    // field becomes the panel's target.
    void _FeedField(int id);

    void OnEditChange(int id);
    void OnSoftKeyboardCheck();
    void OnSoftKeyboardOn();
    void OnSoftKeyboardOff();
    void OnCheckIntensity();
    void OnTimer();
    void OnFieldClicked(HWND field);
    void OnPaint();
    void OnDestroy();

    int m_languageId = 0;
    UINT_PTR m_timerId = 0;
    // While the soft keyboard is on: what the timer last saw in the masked fields.
    SecureText m_oldCopy;
    SecureText m_newCopy;
    SecureText m_confirmCopy;
    // Handed back after IDOK.
    SecureText m_oldPinOut;
    SecureText m_newPinOut;
    std::wstring m_messageCaption; // always empty
    int m_minLength = 0;
    int m_maxLength = 0;
    CCircleButton m_midButton;
    CCircleButton m_lowButton;
    CCircleButton m_highButton;
    CKBInput m_confirmField;
    CKBInput m_newField;
    CKBInput m_oldField;
    CEditEx m_confirmEdit;
    CEditEx m_newEdit;
    CEditEx m_oldEdit;
    // Exchanged with the edits.
    SecureText m_confirmText;
    SecureText m_newText;
    SecureText m_oldText;
    BOOL m_softKeyboardOn = FALSE;
    BOOL m_checkIntensity = FALSE;
    RECT m_dialogRect{};
    RECT m_panelRect{};
    CSoftKeyboardDlg m_panel;
    // The masked field that the panel feeds, or that of the edit that last had the focus.
    int m_currentField = 0;
    CK_TOKEN_INFO m_tokenInfo;
};

} // namespace useal
