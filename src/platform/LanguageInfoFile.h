#pragma once
// The language file of the add-in and the settings program ("lang2052.ini" or
// "lang1033.ini" in the install folder) and every text the programs show.
//
// Each text is looked up by section and key and has a Chinese and an English
// default, so a missing file or key still yields a text. A text is at most 63
// UTF-16 units: longer values, defaults included, are cut there.

#include <cstdint>
#include <string>

#include "INIFileHelper.h"

// One user-visible text: where it lives in the language file and its two
// defaults (UTF-8).
struct LangText {
  const char* section;
  const char* key;
  const char* chinese;
  const char* english;
};

class CLanguageInfoFile : public CINIFileHelper {
 public:
  static constexpr std::uint16_t kLanguageChinese = 2052;
  static constexpr std::uint16_t kLanguageEnglish = 1033;
  static constexpr const char* kChineseFileName = "lang2052.ini";
  static constexpr const char* kEnglishFileName = "lang1033.ini";

  // Section names.
  static constexpr const char* kSettingDialog = "SETTING_DIALOG";
  static constexpr const char* kOutlookUI = "OUTLOOK_UI";
  static constexpr const char* kCommonUIText = "Common.UIText";
  static constexpr const char* kMessages = "Messages";
  static constexpr const char* kDownloadDialog = "DOWNLOAD_DIALOG";

  // The flag picks the default a lookup falls back to. The platform sets it
  // for Chinese only, so a missing English text falls back to English.
  explicit CLanguageInfoFile(bool useChineseDefaults = true) : m_bUseChineseDefaults(useChineseDefaults) {}
  ~CLanguageInfoFile() override = default;

  // "lang2052.ini" for exactly 2052 (Simplified Chinese), "lang1033.ini" for
  // every other language.
  static const char* FileNameFor(std::uint16_t languageId);

  bool UseChineseDefaults() const { return m_bUseChineseDefaults; }

  // The text of `key` in `section`, or the default the flag chooses; at most
  // 63 UTF-16 units. Logs "rdini[...]" like every INI read.
  std::string ReadText(const char* section, const std::string& key, const std::string& chineseDefault,
                       const std::string& englishDefault);
  std::string ReadText(const LangText& text) { return ReadText(text.section, text.key, text.chinese, text.english); }

  std::string ReadSettingDialogText(const std::string& key, const std::string& cn, const std::string& en) {
    return ReadText(kSettingDialog, key, cn, en);
  }
  std::string ReadOutlookUIText(const std::string& key, const std::string& cn, const std::string& en) {
    return ReadText(kOutlookUI, key, cn, en);
  }
  std::string ReadCommonUIText(const std::string& key, const std::string& cn, const std::string& en) {
    return ReadText(kCommonUIText, key, cn, en);
  }
  std::string ReadMessageText(const std::string& key, const std::string& cn, const std::string& en) {
    return ReadText(kMessages, key, cn, en);
  }
  std::string ReadDownloadDialogText(const std::string& key, const std::string& cn, const std::string& en) {
    return ReadText(kDownloadDialog, key, cn, en);
  }

 private:
  bool m_bUseChineseDefaults;
};

// Every text of the two programs, with its defaults. The shipped language
// files hold each of these keys (a test checks it).
namespace lang {
// "OUTLOOK_UI": ribbon, command bars and the product caption of every box.
inline constexpr LangText kTsrl{"OUTLOOK_UI", "tsrl", "Tessel日历", "Lumen Calendar"};
inline constexpr LangText kCreateConf{"OUTLOOK_UI", "createConf", "安排会议和会议室", "Schedule Meeting and Meeting Room"};
inline constexpr LangText kSetting{"OUTLOOK_UI", "setting", "Tessel日历-账号设置", "Lumen Calendar - Account Settings"};
inline constexpr LangText kModifyConf{"OUTLOOK_UI", "modifyConf", "更新会议", "Update Meeting"};

// "Common.UIText": the waiting dialog.
inline constexpr LangText kLoadTips{"Common.UIText", "LoadTips", "正在连接Tessel日历服务，请稍候…",
                                    "Connecting Lumen Calendar service,please wait…"};
inline constexpr LangText kButtonCancel{"Common.UIText", "ButtonCancel", "取消", "Cancel"};

// "Messages": message boxes.
inline constexpr LangText kRsRestart{"Messages", "RS_RESTART", "你的插件已更新，请重启OUTLOOK后再用。",
                                     "Your plug-ins have been updated. Please restart OUTLOOK first."};
inline constexpr LangText kStopForSwaccErr{"Messages", "stop_for_swacc_err", "请求失败，可能是您更换了账号",
                                           "The request failed, maybe you have changed account!"};
inline constexpr LangText kEmptyAccount{"Messages", "EmptyAccount", "请输入帐号.", "Please input meeting account."};
inline constexpr LangText kEmptyPassword{"Messages", "EmptyPassword", "请输入密码.", "Please input your password."};
inline constexpr LangText kOverTime{"Messages", "OverTime", "无法连接Tessel服务，请先检查您的网络连接，再做尝试.",
                                    "Connecting with Lumen service failed, please check your network."};
inline constexpr LangText kRsAccountError{"Messages", "RS_AccountError", "请输入正确的帐号或密码",
                                          "Please enter correct username or password."};
inline constexpr LangText kServerFail{"Messages", "server_fail", "服务器返回错误信息，请联系管理员",
                                      "Server return error message, please contact your Administrator."};
inline constexpr LangText kGetSetinfoErr{"Messages", "get_setinfo_err", "查询会议参数失败",
                                         "query conference parameters failed!"};
inline constexpr LangText kSaveSetinfoErr{"Messages", "save_setinfo_err", "保存会议参数失败",
                                          "save conference parameters failed!"};
inline constexpr LangText kOtherErr{"Messages", "other_err", "其他错误", "other errors!"};
inline constexpr LangText kTimeoutErr{"Messages", "timeout_err", "等待超时", "Waitting timeout!"};
inline constexpr LangText kSettingsSuccess{"Messages", "SettingsSuccess", "帐号设置成功.", "Account setting successful."};

// "DOWNLOAD_DIALOG": the dialog shown when the client is too old.
inline constexpr LangText kDownloadCaption{"DOWNLOAD_DIALOG", "tsrl", "Tessel日历", "Lumen Calendar"};
inline constexpr LangText kDownloadInfo1{"DOWNLOAD_DIALOG", "info1", "无法绑定帐号", "Unable to bind account"};
inline constexpr LangText kDownloadInfo2{"DOWNLOAD_DIALOG", "info2", "你的Orra版本有点低，请升级新版Orra后再试",
                                         "Old Orra version detected, please update and try again"};
inline constexpr LangText kDownloadButton{"DOWNLOAD_DIALOG", "buttonTitle", "下载新版Orra", "Download new version"};

// "SETTING_DIALOG": the account settings dialog.
inline constexpr LangText kGroupCaption{"SETTING_DIALOG", "GroupCaption", "帐号设置", "Account Settings"};
inline constexpr LangText kAccountName{"SETTING_DIALOG", "AccountName", "帐号", "Account"};
inline constexpr LangText kAccountPwd{"SETTING_DIALOG", "AccountPwd", "密码", "Password"};
inline constexpr LangText kOrraPlugins{"SETTING_DIALOG", "OrraPlugins", "Orra Outlook Plugin", "Orra Outlook Plugin"};
inline constexpr LangText kOrraVer{"SETTING_DIALOG", "OrraVer", "版本", "Version"};
inline constexpr LangText kHelpLabel{"SETTING_DIALOG", "HelpLabel", "如何使用插件", "How do I use this plug-in"};
inline constexpr LangText kSetMailLang{"SETTING_DIALOG", "SetMailLang", "邮件语言", "Mail Language"};
inline constexpr LangText kLabelCNEN{"SETTING_DIALOG", "LabelCNEN", "中文简体 + English", "Chinese + English"};
inline constexpr LangText kLabelCN{"SETTING_DIALOG", "LabelCN", "中文简体", "Chinese"};
inline constexpr LangText kLabelEN{"SETTING_DIALOG", "LabelEN", "English", "English"};
inline constexpr LangText kSave{"SETTING_DIALOG", "Save", "保 存", "SAVE"};
inline constexpr LangText kComanyName{"SETTING_DIALOG", "ComanyName", "© Tessel科技", "© Tessel Technologies"};
inline constexpr LangText kComanyOther{"SETTING_DIALOG", "ComanyOther", "版权所有", "All rights reserved."};

inline constexpr const LangText* kAll[] = {
    &kTsrl,           &kCreateConf,      &kSetting,        &kModifyConf,     &kLoadTips,       &kButtonCancel,
    &kRsRestart,      &kStopForSwaccErr, &kEmptyAccount,   &kEmptyPassword,  &kOverTime,       &kRsAccountError,
    &kServerFail,     &kGetSetinfoErr,   &kSaveSetinfoErr, &kOtherErr,       &kTimeoutErr,     &kSettingsSuccess,
    &kDownloadCaption, &kDownloadInfo1,  &kDownloadInfo2,  &kDownloadButton, &kGroupCaption,   &kAccountName,
    &kAccountPwd,     &kOrraPlugins,     &kOrraVer,        &kHelpLabel,      &kSetMailLang,    &kLabelCNEN,
    &kLabelCN,        &kLabelEN,         &kSave,           &kComanyName,     &kComanyOther,
};
}  // namespace lang
