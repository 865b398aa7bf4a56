// The resource ids of the PIN dialogs: the templates, their controls and the icons. Shared by the resource script
// and the dialogs' code; only plain defines, as the resource compiler reads it.
#pragma once

#define IDD_LOGIN 20001
#define IDD_SET_PIN 140
#define IDD_SELECT_SLOT 106
#define IDD_SOFT_KEYBOARD 131

#define IDI_LOGIN 1002
#define IDI_SELECT_TOKEN 2003

// The verification dialog.
#define IDC_LOGIN_PIN_EDIT 1000
#define IDC_LOGIN_BUTTON 2000
#define IDC_LOGIN_CANCEL 2001
#define IDC_LOGIN_PIN_FIELD 2002
#define IDC_LOGIN_SOFT_KEYBOARD 2003
#define IDC_LOGIN_CHANGE_PIN 2008
#define IDC_LOGIN_PROMPT 1010
#define IDC_LOGIN_PIN_LABEL 1011

// The change dialog.
#define IDC_OLD_PIN_EDIT 1017
#define IDC_NEW_PIN_EDIT 1029
#define IDC_CONFIRM_PIN_EDIT 1030
#define IDC_OLD_PIN_FIELD 1089
#define IDC_NEW_PIN_FIELD 1090
#define IDC_CONFIRM_PIN_FIELD 1091
#define IDC_STRENGTH_LOW 1092
#define IDC_STRENGTH_MID 1093
#define IDC_STRENGTH_HIGH 1094
#define IDC_CHECK_INTENSITY 1096
#define IDC_SET_PIN_SOFT_KEYBOARD 1101
#define IDC_OLD_PIN_LABEL 1046
#define IDC_NEW_PIN_LABEL 1047
#define IDC_CONFIRM_PIN_LABEL 1048

// The token selection dialog.
#define IDC_TOKEN_LIST 1002
#define IDC_SELECT_PROMPT 1013
