// The dialog "Verify User PIN": the user types the user PIN of one token, into the protected edit or on the soft
// keyboard, and the dialog logs the slot in itself, tells the user and the other processes why a try failed, and
// leaves the provider's error code for the caller.
#pragma once

#include "foundation/cryptoki.h"
#include "ui/dialog.h"
#include "ui/edit_ex.h"
#include "ui/kb_input.h"
#include "ui/resource.h"
#include "ui/secure_text.h"
#include "ui/soft_keyboard.h"

#include <cstdint>
#include <string>

namespace useal {

class CSlot;

class CLoginUI : public CDialog {
public:
    CLoginUI(uint32_t slotId, CWnd* parent);
    ~CLoginUI() override;

    // 1 when the slot is now logged in as user through this dialog, or a PIN change through it succeeded; else 0.
    int GetLoginResult() const { return m_loginResult; }

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void OnPinFieldChange();
    void OnLogin();
    void OnCancelButton();
    void OnSoftKeyboardCheck();
    void OnDestroy();
    void OnTimer();
    void OnPaint();
    void OnChangePin();

    // The PIN text's length within the token's limits.
    bool _IsLengthInRange() const;
    // In soft-keyboard mode the PIN text first takes the masked field's text.
    bool _IsPinLengthValid();
    void _EnableLogin(bool enable) const { EnableItem(IDC_LOGIN_BUTTON, enable); }
    int _VerifyPin();
    int _ChangePin(const SecureText& oldPin, const SecureText& newPin);
    // A refused login or change: the message, the flag, the announcement and the error code.
    void _ReportFailure(CSlot& slot, CK_RV result);
    // The message boxes of the login and change steps.
    void _Tell(const std::wstring& text) const;

    CEditEx m_pinEdit;
    CKBInput m_pinField;
    SecureText m_pinText;
    BOOL m_softKeyboard = FALSE;
    UINT_PTR m_timerId = 0;
    RECT m_dialogRect{};
    RECT m_panelRect{};
    CSoftKeyboardDlg m_panel;
    uint32_t m_slotId;
    int m_loginResult = 0;
    BOOL m_tokenRemoved = FALSE;
    BOOL m_pinBlocked = FALSE;
    CK_TOKEN_INFO m_tokenInfo{};
};

} // namespace useal
