#pragma once
// The questions every update step asks of the machine and of the console
// user's settings: who sits at the console, what the user's Setting.ini says
// (update addresses, deployment type, the updater's own account keys), the
// Office bitness, per-user installation, and the last update step
// (UpdateAccount) with the one-time migration of older account files.
// Messages go to the update log, module "Brisk".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Identity.h"
#include "LegacyScramble.h"
#include "UpdRegistry.h"

// ---- process-wide state of the updater (set once before the worker starts)

// The console user's Setting.ini, as the program entry found it.
void SetSettingsFilePath(const std::string& path);
std::string GetSettingsFilePath();
// 1 for a 32-bit Outlook, 0 for a 64-bit one.
void SetOutlookBitnessFlag(int flag);
int GetOutlookBitnessFlag();

// ---- settings of the installation (HKLM, key of the Outlook edition), each
// with its built-in default

struct SiteSettings {
  std::string standardSite;      // "StandardSite": written as "UserSite" by UpdateAccount
  std::string mainSite;          // "MainSite": site of a migrated account without one
  std::string unchangedSite;     // "UnchangedSite": sites of the migrated sections
  std::string uniteSite;         // "UniteSite"
  std::string meetSite;          // "MeetSite"
  std::string siteLabel1;        // "MeetingSiteLabel1": host labels of meeting sites,
  std::string siteLabel2;        // "MeetingSiteLabel2"  each ending with a full stop
  std::string meetServiceHost;   // "MeetServiceHost": package host of the "meet" edition
};
SiteSettings LoadSiteSettings();
// "LegacyScrambleKey", "LegacyScrambleMultiplier", "LegacyScrambleAddend"
// (DWORD values), the built-in constants where missing.
LegacyScrambleKey LoadLegacyScrambleKey();

// ---- impersonation of the console user

// Makes the calling thread act as the user of the active console session
// until RevertToProcessUser() (thread form). False when nobody sits at the
// console or the process may not act as that user.
bool LogInAsCurrentUser();
void RevertToProcessUser();
// The scoped form: reverts when it leaves its scope.
class CCurrentUserScope {
 public:
  CCurrentUserScope();
  ~CCurrentUserScope();
  CCurrentUserScope(const CCurrentUserScope&) = delete;
  CCurrentUserScope& operator=(const CCurrentUserScope&) = delete;
  bool ok() const { return m_bOk; }

 private:
  std::unique_ptr<os::Identity::Impersonation> m_acting;
  bool m_bOk = false;
};
// The profile folder of the console user (ends with '/'), or the process's
// own when the console user cannot be had.
std::string GetConsoleUserProfile();
// The user of the first running process with that image name (compared
// without regard to case); nullopt when none runs.
std::optional<std::string> GetTokenByName(const std::string& imageName);

// ---- machine facts

// 1 for a 32-bit Outlook (also when the Office version is known but the
// "Bitness" value is missing), 0 for a 64-bit one or no known Office.
int IsOutlook32Bit();
// True for a per-user installation: "InstallPath" in the console user's own
// hive (HKCU of the user at the console, not of the process).
bool IsUserAddin(const std::string& key);

// ---- the console user's settings

// Deployment type from the Setting.ini below `profileFolder` (empty: the
// calling thread's profile); "4" when missing, empty or "0". Creates nothing.
std::string GetDeploymentType(const std::string& profileFolder);
// The same from the settings file kept by the program entry; when it is
// missing, from the profile of the user running "EXPLORER.EXE", else the
// calling thread's.
std::string GetDeploymentTypeFromSettings();
// "1".."5" give "a".."e"; anything else the default letter.
std::string DeploymentLetter(const std::string& deploymentType, const std::string& defaultLetter);
// "SCLversion" of RequestInterfaces.ini in the edition's install folder
// (default "fastness").
std::string GetIniVersion(Edition edition);
// "Account"/"UpgradeCheckUrl" and "UpgradeDownUrl" of the calling thread's
// Setting.ini; false (out unchanged) when the file is missing.
bool ReadUpgradeCheckUrl(std::string& out);
bool ReadUpgradeDownUrl(std::string& out);
bool GetAccountInfo(std::string& account, std::string& password, std::string& site, std::string& countryCode);
bool WriteUserLoginType(const std::string& type);
// The account patterns of the login type (e-mail address, mobile number).
bool IsMailAccount(const std::string& account);
bool IsMobileAccount(const std::string& account);
// "0" e-mail or other, "1" mobile number, "2" account of another site.
std::string ClassifyLoginType(const std::string& account, const std::string& site, const SiteSettings& sites);
bool UpdateAccount();
bool MigrateLegacyAccounts();

// ---- user-visible errors

enum SettingsErrorStyle : unsigned { kSettingsErrorIcon = 0x10 };
// The message box of a settings-file failure. A process without a desktop
// (or a thread that is not a user-interface thread) logs the text instead of
// blocking on a box nobody can see. Returns true when a box was shown.
bool ShowSettingsError(unsigned style, const std::string& messageKey, const std::string& defaultText,
                       void* owner = nullptr);

// The Setting.ini file name inside a profile folder.
inline constexpr const char* kPluginDataFolder = "TesselOrraPlugins/";
inline constexpr const char* kSettingFileName = "Setting.ini";

// ---- the update service

// True when the service exists (the machine's service manager is asked).
bool IsInstalled(const std::string& serviceName);
// Installs and starts the update service of the edition: own process,
// automatic start, the system account, the program "Update/orra_bkupdserv.exe"
// of the machine-wide install folder. False when it exists or cannot be made.
bool InstallUpdateService(Edition edition);
