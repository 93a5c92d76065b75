#pragma once
// Resource ids of the settings program (plain definitions: the resource
// compiler reads this file too). The control ids are those of MainDlg.h.

#define IDD_SETTING 129
// The window icon and the logo, when the program's resources hold them;
// drawn otherwise.
#define IDI_SETTING 128
#define IDB_SETTING_LOGO 208
#define IDC_S_ACCOUNT 206
#define IDC_S_PASSWORD 210
#define IDC_S_RADIO_CNEN 201
#define IDC_S_RADIO_CN 202
#define IDC_S_RADIO_EN 203
#define IDC_S_MAIL_GROUP 1006
#define IDC_S_PLUGIN_NAME 212
#define IDC_S_VERSION 213
#define IDC_S_COMPANY 214
#define IDC_S_LOGO 209
#define IDC_S_HELP_LINK 1002
#define IDC_S_ACCOUNT_LABEL 1003
#define IDC_S_PASSWORD_LABEL 1004
