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

namespace useal {

class CDialogSetPIN : public CDialog {
public:
    CDialogSetPIN(const CK_TOKEN_INFO& tokenInfo, CWnd* parent);
    ~CDialogSetPIN() override;

    // Before DoModal: the environment's language id, for the strength buttons.
    void SetLanguageId(int languageId) { m_languageId = languageId; }
    // Before each DoModal: the old, new and confirmation texts are emptied (and wiped).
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
    // The members and handlers that the dialog needs are its own to add.
    int m_languageId = 0;
    SecureText m_oldPinOut;
    SecureText m_newPinOut;
    int m_minLength = 0;
    int m_maxLength = 0;
    CK_TOKEN_INFO m_tokenInfo;
};

} // namespace useal
