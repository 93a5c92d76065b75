/*
 * Helpers of the updater service that read settings from the machine registry and from the console
 * user's Setting file, and write that file back. Reads of per-user files run inside
 * CCurrentUserScope or the thread-local identity of LogInAsCurrentUser, so paths resolve to the
 * console user's profile and are opened with that user's rights rather than the service's.
 * Deployment type, login type and legacy account migration all end in Setting file values;
 * InstallUpdateService registers the service program of the machine install. The settings path and
 * Outlook bitness flag are shared process state behind one mutex.
 */
#include "UpdHelpers.h"

#include <mutex>
#include <cctype>
#include <string_view>

#include "FileSystem.h"
#include "Ini.h"
#include "Locations.h"
#include "MessageBox.h"
#include "Process.h"
#include "ServiceControl.h"
#include "ProgramInfo.h"
#include "Text.h"
#include "UpdateLog.h"

namespace {

// Guards only g_settingsFilePath and g_outlookBitness; each accessor holds it for a single read or
// write.
std::mutex g_stateLock;
// Empty until SetSettingsFilePath; GetDeploymentTypeFromSettings then falls back to the owner of
// EXPLORER.EXE.
std::string g_settingsFilePath;
int g_outlookBitness = 1;

// Per thread, so one thread's impersonation never changes another thread's identity;
// RevertToProcessUser drops it by resetting.
thread_local std::unique_ptr<os::Identity::Impersonation> t_consoleUser;

constexpr const char* kAccount = "Account";

// Built from the profile folder of whatever identity the calling thread has now, so it names the
// console user's file only while acting as that user.
std::string SettingFileOfThread() {
  return os::Locations::Default().ProfileFolder() + kPluginDataFolder + kSettingFileName;
}

// A missing key or an empty value both yield the fallback.
std::string RegTextOr(const std::string& key, const char* value, const char* fallback) {
  std::string text = ReadRegText(os::Hive::LocalMachine, key, value, 1024);
  return text.empty() ? std::string(fallback) : text;
}

// Reads the 64-bit view; any failed open or query gives the fallback, otherwise only the low 16
// bits are kept, so 0x12345 reads as 0x2345.
std::uint16_t RegWordOr(const std::string& key, const char* value, std::uint16_t fallback) {
  auto k = os::Registry::Default().OpenKey(os::Hive::LocalMachine, key, os::kReg64BitView);
  std::uint32_t v = 0;
  if (!k || k->QueryDword(value, v) != os::RegResult::Ok) return fallback;
  return static_cast<std::uint16_t>(v & 0xFFFFu);
}

std::string ReadDeploymentFrom(const std::string& settingFile) {
  const std::string type = CIni(settingFile).ReadString("Deployment", "DeploymentType", "");
  return type;
}

// Empty and "0" both become the default "4"; any other text, even one outside 1..5, passes
// unchanged.
std::string NormaliseDeployment(const std::string& type) {
  return (type.empty() || os::EqualsNoCase(type, "0")) ? std::string("4") : type;
}

}  // namespace

void SetSettingsFilePath(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_stateLock);
  g_settingsFilePath = path;
}

std::string GetSettingsFilePath() {
  std::lock_guard<std::mutex> guard(g_stateLock);
  return g_settingsFilePath;
}

void SetOutlookBitnessFlag(int flag) {
  std::lock_guard<std::mutex> guard(g_stateLock);
  g_outlookBitness = flag;
}

int GetOutlookBitnessFlag() {
  std::lock_guard<std::mutex> guard(g_stateLock);
  return g_outlookBitness;
}

// Each field falls back to its built-in host when the registry value is missing or empty, so no
// field of the result is empty.
SiteSettings LoadSiteSettings() {
  const std::string key = kOutlookKey32;
  SiteSettings s;
  s.standardSite = RegTextOr(key, "StandardSite", "meeting.orra.example");
  s.mainSite = RegTextOr(key, "MainSite", "www.orra.example");
  s.unchangedSite = RegTextOr(key, "UnchangedSite", "unchanged.orra.example");
  s.uniteSite = RegTextOr(key, "UniteSite", "unite.orra.example");
  s.meetSite = RegTextOr(key, "MeetSite", "meet.orra.example");
  s.siteLabel1 = RegTextOr(key, "MeetingSiteLabel1", "meeting.");
  s.siteLabel2 = RegTextOr(key, "MeetingSiteLabel2", "orrameet.");
  s.meetServiceHost = RegTextOr(key, "MeetServiceHost", "meet.orra.example");
  return s;
}

// Each part starts from the struct's own default and is replaced only by a readable registry
// value.
LegacyScrambleKey LoadLegacyScrambleKey() {
  const std::string key = kOutlookKey32;
  LegacyScrambleKey k;
  k.startKey = RegWordOr(key, "LegacyScrambleKey", k.startKey);
  k.multiplier = RegWordOr(key, "LegacyScrambleMultiplier", k.multiplier);
  k.addend = RegWordOr(key, "LegacyScrambleAddend", k.addend);
  return k;
}

// Drops any earlier impersonation first, so a failed call leaves the thread as the process user
// rather than as a previous console user.
bool LogInAsCurrentUser() {
  t_consoleUser.reset();
  std::optional<std::string> user = os::Identity::Default().ConsoleUserName();
  if (!user) return false;
  t_consoleUser = os::Identity::Default().ActAs(*user);
  return t_consoleUser != nullptr;
}

void RevertToProcessUser() { t_consoleUser.reset(); }

// m_bOk is false when nobody is at the console or acting as that user fails; the identity lasts as
// long as this object.
CCurrentUserScope::CCurrentUserScope() {
  if (std::optional<std::string> user = os::Identity::Default().ConsoleUserName())
    m_acting = os::Identity::Default().ActAs(*user);
  m_bOk = m_acting != nullptr;
}

CCurrentUserScope::~CCurrentUserScope() = default;

std::string GetConsoleUserProfile() {
  CCurrentUserScope user;
  // Without the console user's identity this is the process's own folder.
  return os::Locations::Default().ProfileFolder();
}

// Case-insensitive match on the image name; the first matching process with a known user wins, and
// that user's name is returned.
std::optional<std::string> GetTokenByName(const std::string& imageName) {
  for (const os::ProcessEntry& p : os::Processes::Default().List())
    if (os::EqualsNoCase(p.imageName, imageName) && !p.user.empty()) return p.user;
  return std::nullopt;
}

// Returns 0 when no Word, Excel or PowerPoint CurVer gives a known version, 1 for versions before
// 11 and for a 32-bit Outlook, and 0 for an Outlook whose Bitness is x64.
int IsOutlook32Bit() {
  static const char* const kApps[] = {"Word.Application", "Excel.Application", "Powerpoint.Application"};
  static const char* const kVersions[] = {"7", "8", "9", "10", "11", "12", "14", "15", "16"};
  int code = 0;
  for (const char* app : kApps) {
    const std::string curVer = ReadRegText(os::Hive::ClassesRoot, std::string(app) + "\\CurVer", "");
    const std::size_t dot = curVer.rfind('.');
    const std::string tail = dot == std::string::npos ? std::string() : curVer.substr(dot + 1);
    // The version tail maps to 1..9 by its position in kVersions: "11" gives 5, "16" gives 9.
    for (int i = 0; i < 9; ++i)
      if (tail == kVersions[i]) code = i + 1;
    // The first application with a known version decides; the later ones are not read.
    if (code != 0) break;
  }
  if (code == 0) return 0;
  static const char* const kOutlookKeys[] = {
      "SOFTWARE\\Microsoft\\Office\\11.0\\Outlook", "SOFTWARE\\Microsoft\\Office\\12.0\\Outlook",
      "SOFTWARE\\Microsoft\\Office\\14.0\\Outlook", "SOFTWARE\\Microsoft\\Office\\15.0\\Outlook",
      "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook"};
  if (code < 5) return 1;
  // Codes 5..9 pick the five Outlook keys in order, so code 9 reads the 16.0 key; an absent
  // Bitness counts as 32-bit.
  return ReadRegText(os::Hive::LocalMachine, kOutlookKeys[code - 5], "Bitness") == "x64" ? 0 : 1;
}

bool IsUserAddin(const std::string& key) {
  BRISK_LOG(4, "IsUserAddin strType is: %s", key.c_str());
  std::string path;
  {
    // The console user's own hive: the process's HKCU belongs to the
    // service's account, which is not where a per-user installation is.
    CCurrentUserScope user;
    const std::string name = InstallValueName(0);
    // On 32-bit Windows the key is used as given, otherwise its name with "64" appended.
    path = ReadRegText(os::Hive::CurrentUser, Is32BitWindowsFlag() ? key : key + "64", name);
    if (path.empty()) {
      // Keys naming OutlookAddins fall back to the Outlook key, all others to the Office key.
      const char* fallback = key.find("OutlookAddins") == std::string::npos ? kOfficeKey32 : kOutlookKey32;
      path = ReadRegText(os::Hive::CurrentUser, fallback, name);
    }
  }
  BRISK_LOG(4, "strPath is :%s", path.c_str());
  if (path.empty()) return false;
  BRISK_LOG(4, "The System is UserAccount!!!");
  return true;
}

// An empty profileFolder means the profile folder of the thread's identity at entry, taken before
// the console user is acted as.
std::string GetDeploymentType(const std::string& profileFolder) {
  const std::string base = profileFolder.empty() ? os::Locations::Default().ProfileFolder() : profileFolder;
  const std::string file = os::WithTrailingSeparator(base) + kPluginDataFolder + kSettingFileName;
  BRISK_LOG(4, "Get deployment from = %s", file.c_str());
  CCurrentUserScope user;  // the file is the console user's: read it as that user
  // Read only: a process with administrator rights creates nothing in the
  // user's profile; a missing folder or file reads as the default.
  const std::string type = os::FileExists(file) ? ReadDeploymentFrom(file) : std::string();
  BRISK_LOG(4, "Deployment is = %s", type.c_str());
  return NormaliseDeployment(type);
}

// Three sources in order: the configured settings path, then the Setting file of the user owning
// EXPLORER.EXE, then GetDeploymentType on the thread's own profile. A missing file gives "4"; in
// the first two, failing to act as the user gives "4" too.
std::string GetDeploymentTypeFromSettings() {
  const std::string settings = GetSettingsFilePath();
  if (!settings.empty() && os::FileExists(settings)) {
    BRISK_LOG(5, "Setting file is %s", settings.c_str());
    // The console user's file, read as that user: with this process's rights
    // a link the user planted there would be followed anywhere.
    CCurrentUserScope user;
    if (!user.ok()) {
      BRISK_LOG(2, "cannot act as the console user to read %s; deployment type 4 is used", settings.c_str());
      return "4";
    }
    return NormaliseDeployment(ReadDeploymentFrom(settings));
  }
  std::optional<std::string> user = GetTokenByName("EXPLORER.EXE");
  if (!user) {
    BRISK_LOG(5, "GetTokenByName fail");
    return GetDeploymentType("");
  }
  auto acting = os::Identity::Default().ActAs(*user);
  const std::string file =
      os::Locations::Default().ProfileFolderOf(*user) + kPluginDataFolder + kSettingFileName;
  BRISK_LOG(5, "Setting file is %s", file.c_str());
  // The identity is checked only here, after the path is built from the user's name; the file is
  // read while acting is still held.
  if (!acting || !os::FileExists(file)) return "4";
  return NormaliseDeployment(ReadDeploymentFrom(file));
}

// Maps "1".."5" to "a".."e", e.g. "3" gives 'a' + 2 = "c"; any other text, including "10", gives
// defaultLetter.
std::string DeploymentLetter(const std::string& deploymentType, const std::string& defaultLetter) {
  if (deploymentType.size() == 1 && deploymentType[0] >= '1' && deploymentType[0] <= '5')
    return std::string(1, static_cast<char>('a' + (deploymentType[0] - '1')));
  return defaultLetter;
}

// "fastness" stands both for an edition with no install folder and for a missing SCLversion.
std::string GetIniVersion(Edition edition) {
  const std::string folder = GetInstallPath(InstallKeyOf(edition));
  if (folder.empty()) return "fastness";
  return CIni(folder + "RequestInterfaces.ini").ReadString("version", "SCLversion", "fastness");
}

namespace {

// True whenever the Setting file exists, even with the value missing (out is then empty); out is
// untouched when the file does not exist.
bool ReadAccountValue(const char* key, std::string& out) {
  const std::string file = SettingFileOfThread();
  BRISK_LOG(4, "setting.ini=%s", file.c_str());
  if (!os::FileExists(file)) return false;
  out = CIni(file).ReadString(kAccount, key, "");
  return true;
}

// The folder is created owner-only when absent; a failure is shown to the user and ends the
// caller's read.
bool EnsureDataFolder(std::string& folder) {
  folder = os::Locations::Default().ProfileFolder() + kPluginDataFolder;
  if (os::IsDirectory(folder)) return true;
  if (os::CreateDirectories(folder, os::FileMode::OwnerOnly)) return true;
  ShowSettingsError(kSettingsErrorIcon, "BuildItemFail", "创建配置文件目录失败！");
  return false;
}

}  // namespace

bool ReadUpgradeCheckUrl(std::string& out) { return ReadAccountValue("UpgradeCheckUrl", out); }
bool ReadUpgradeDownUrl(std::string& out) { return ReadAccountValue("UpgradeDownUrl", out); }

// The thread must act as the console user, since the folder comes from the current profile. False
// with a dialog when the file is missing; false without one when account or password is empty,
// with site and countryCode already set and password unchanged.
bool GetAccountInfo(std::string& account, std::string& password, std::string& site, std::string& countryCode) {
  std::string folder;
  if (!EnsureDataFolder(folder)) return false;
  const std::string file = folder + kSettingFileName;
  if (!os::FileExists(file)) {
    ShowSettingsError(kSettingsErrorIcon, "OpenItemFail", "打开配置文件失败！");
    return false;
  }
  CIni ini(file);
  account = ini.ReadString(kAccount, "AccountAccount", "");
  const std::string scrambled = ini.ReadString(kAccount, "AccountPsw", "");
  site = ini.ReadString(kAccount, "UserSite", "");
  countryCode = ini.ReadString(kAccount, "ContryCode", "");
  if (account.empty() || scrambled.empty()) return false;
  password = LegacyUnscramble(scrambled, LoadLegacyScrambleKey());
  return true;
}

// Writes to the Setting file of the thread's current identity; a failed write also shows a dialog.
bool WriteUserLoginType(const std::string& type) {
  if (!CIni(SettingFileOfThread()).WriteString(kAccount, "LoginType", type)) {
    ShowSettingsError(kSettingsErrorIcon, "WriteTextFail", "写入配置文件时出错!");
    return false;
  }
  return true;
}

// The two account patterns, matched by hand: a recursive matcher runs out of
// stack on a long account text, which any user can write into Setting.ini.
//   mail:   ^[0-9a-zA-Z\_\.\-&@]+@[0-9a-zA-Z\_\.\-&@]+[0-9a-zA-Z]$
//   mobile: ^1[3|4|5|8][0-9]{9}$   (the class holds '|' too)
bool IsMailAccount(const std::string& account) {
  const auto inClass = [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '&' || c == '@';
  };
  // Four characters is the shortest match: one before '@', the '@' itself, and two after, as in
  // "a@bc".
  const std::size_t n = account.size();
  if (n < 4) return false;
  // Bytes from 0x80 up are refused before isalnum sees them, so no locale-dependent letter passes.
  for (unsigned char c : account)
    if (c >= 0x80 || !inClass(c)) return false;
  if (!std::isalnum(static_cast<unsigned char>(account.back()))) return false;
  // An '@' with at least one character before it and two after it.
  const std::size_t at = account.find('@', 1);
  return at != std::string::npos && at + 2 < n;
}

bool IsMobileAccount(const std::string& account) {
  if (account.size() != 11 || account[0] != '1') return false;
  // The second digit may be 3, 4, 5 or 8, or '|', as the pattern's class allows.
  if (std::string_view("3|458").find(account[1]) == std::string_view::npos) return false;
  for (std::size_t i = 2; i < account.size(); ++i)
    if (account[i] < '0' || account[i] > '9') return false;
  return true;
}

// "2" for a site naming neither meeting label; otherwise "1" for a mobile number and "0" for
// everything else. E.g. site "Meeting.X" lowercases to contain "meeting.", then "13812345678"
// gives "1".
std::string ClassifyLoginType(const std::string& account, const std::string& site, const SiteSettings& sites) {
  const std::string lower = os::ToLowerAscii(site);
  // Empty labels are skipped, since an empty needle would match every site.
  const bool meetingSite = (!sites.siteLabel1.empty() && lower.find(sites.siteLabel1) != std::string::npos) ||
                           (!sites.siteLabel2.empty() && lower.find(sites.siteLabel2) != std::string::npos);
  if (!meetingSite) return "2";
  if (IsMailAccount(account)) return "0";
  if (IsMobileAccount(account)) return "1";
  return "0";
}

// Acts as the console user for the whole run, reads and decodes the account, classifies it and
// writes LoginType; each early false is logged.
bool UpdateAccount() {
  CCurrentUserScope user;
  if (!user.ok()) {
    BRISK_LOG(2, "LogInAsCurrentUser failed!");
    return false;
  }
  std::string account, password, site, country;
  if (!GetAccountInfo(account, password, site, country)) {
    BRISK_LOG(2, "GetAccountInfo failed!");
    return false;
  }
  BRISK_LOG(4, "Account %s, Site=%s", account.c_str(), site.c_str());
  const SiteSettings sites = LoadSiteSettings();
  const std::string type = ClassifyLoginType(account, site, sites);
  BRISK_LOG(4, "Account type = %s", type.c_str());
  if (!WriteUserLoginType(type)) {
    BRISK_LOG(2, "WriteUserLoginType failed");
    return false;
  }
  // Only meeting-site accounts get UserSite replaced by the standard site; a failed write is
  // logged but the result stays true.
  if (type != "2") {
    const std::string modulePath = os::ProgramPath();
    BRISK_LOG(4, "ModulePath = %s", modulePath.c_str());
    // The program lies in <install>/Update/: two elements up is the install folder.
    std::string folder = os::DirName(modulePath);
    if (!folder.empty()) folder.pop_back();
    folder = os::DirName(folder);
    const std::string version = CIni(folder + "RequestInterfaces.ini").ReadString("version", "VersionNum", "");
    BRISK_LOG(4, "VersionNum = %s", version.c_str());
    if (!CIni(SettingFileOfThread()).WriteString(kAccount, "UserSite", sites.standardSite))
      BRISK_LOG(2, "Write UserSite failed");
  }
  return true;
}

namespace {

// One legacy account section: its two scrambled keys and the SiteSettings member whose host
// becomes the section's UserSite.
struct LegacySection {
  const char* section;
  const char* key1;
  const char* key2;
  std::string SiteSettings::*site;
};

const LegacySection kLegacySections[] = {
    {"UnchangedAccount", "UnchangedAccountPsw", "UnchangedAccountPsw2", &SiteSettings::unchangedSite},
    {"UniteAccount", "UniteAccountPsw", "UniteAccountPsw2", &SiteSettings::uniteSite},
    {"MeetAccount", "MeetAccountPsw", "MeetAccountPsw2", &SiteSettings::meetSite},
};

// A section is copied only when both values decode to non-empty text. Each write is called before
// the &&, so a failed write does not skip the later ones, and one log line reports the section.
void MigrateSections(const CIni& from, const CIni& to, const SiteSettings& sites, const LegacyScrambleKey& key) {
  for (const LegacySection& s : kLegacySections) {
    const std::string v1 = LegacyUnscramble(from.ReadString(s.section, s.key1, ""), key);
    const std::string v2 = LegacyUnscramble(from.ReadString(s.section, s.key2, ""), key);
    if (v1.empty() || v2.empty()) continue;
    bool ok = to.WriteString(s.section, s.key1, LegacyScramble(v1, key));
    ok = to.WriteString(s.section, s.key2, LegacyScramble(v2, key)) && ok;
    ok = to.WriteString(s.section, "UserSite", sites.*(s.site)) && ok;
    if (!ok) BRISK_LOG(2, "MigrateLegacyAccounts() failed to write section %s", s.section);
  }
}

}  // namespace

// An existing Setting file means nothing to do. The Outlook file gives the main account (main site
// when it names none) and its sections; the Office file gives only sections, written last where
// both hold one. False when no Setting file results.
bool MigrateLegacyAccounts() {
  const std::string folder = os::Locations::Default().ProfileFolder() + kPluginDataFolder;
  const std::string setting = folder + kSettingFileName;
  if (os::FileExists(setting)) return true;
  const std::string outlookFile = folder + "OutlookAccount.ini";
  const std::string officeFile = folder + "OfficeAccount.ini";
  const SiteSettings sites = LoadSiteSettings();
  const LegacyScrambleKey key = LoadLegacyScrambleKey();
  const CIni to(setting);

  if (os::FileExists(outlookFile)) {
    const CIni from(outlookFile);
    const std::string account = from.ReadString(kAccount, "AccountAccount", "");
    const std::string password = LegacyUnscramble(from.ReadString(kAccount, "AccountPsw", ""), key);
    const std::string site = from.ReadString(kAccount, "UserSite", "");
    if (!account.empty() && !password.empty()) {
      bool ok = to.WriteString(kAccount, "AccountAccount", account);
      ok = to.WriteString(kAccount, "AccountPsw", LegacyScramble(password, key)) && ok;
      ok = to.WriteString(kAccount, "UserSite", site.empty() ? sites.mainSite : site) && ok;
      if (!ok) BRISK_LOG(2, "MigrateLegacyAccounts() failed to write %s", setting.c_str());
    }
    MigrateSections(from, to, sites, key);
  }
  if (os::FileExists(officeFile)) MigrateSections(CIni(officeFile), to, sites, key);

  if (!os::FileExists(setting)) return false;
  // It holds secrets: readable by its owner only.
  os::SetOwnerOnly(setting);
  os::DeleteFile(outlookFile);
  os::DeleteFile(officeFile);
  return true;
}

// The owner argument is ignored. False, with the message logged, when there is no desktop or the
// box reports kIdNone; true once a shown box returns.
bool ShowSettingsError(unsigned style, const std::string& messageKey, const std::string& defaultText, void* owner) {
  (void)owner;
  // The message-text file is never given a path: the defaults are the texts.
  const std::string caption = "TesselBrisk";
  // A box nobody can see would block the calling thread for good.
  if (!os::HasDesktop() ||
      os::ShowMessageBox(defaultText, caption, style | os::kMbTopMost) == os::kIdNone) {
    BRISK_LOG(2, "ShowSettingsError() %s: %s", messageKey.c_str(), defaultText.c_str());
    return false;
  }
  return true;
}

// False both when the service is absent and when the manager cannot be opened, so the caller
// cannot tell these apart.
bool IsInstalled(const std::string& serviceName) {
  os::ServiceError error = os::ServiceError::None;
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All, &error);
  if (!manager) {
    BRISK_LOG(2, "OpenSCManager failed in IsInstalled() with errorcode = %d", static_cast<int>(error));
    return false;
  }
  return manager->Open(serviceName, os::ServiceAccess::Query) != nullptr;
}

// False also when the service already exists, so true means this call created it; Start's outcome
// does not change the result.
bool InstallUpdateService(Edition edition) {
  const std::string name = edition == Edition::Outlook ? "orra_bkupdservoutlook" : "bkupdservoffice";
  if (IsInstalled(name)) {
    BRISK_LOG(2, "the services has installed,need not to install!!");
    return false;
  }
  os::ServiceError error = os::ServiceError::None;
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All, &error);
  if (!manager) {
    BRISK_LOG(2, "OpenSCManager failed with errorcode = %d", static_cast<int>(error));
    return false;
  }
  // The machine's setting only, and the service program every release carries.
  const std::string folder = GetMachineInstallPath(InstallKeyOf(edition));
  // A missing install folder is logged with the FileNotFound code, in the same form as a failed
  // creation.
  if (folder.empty()) {
    BRISK_LOG(2, "CreateService failed with errorcode = %d", static_cast<int>(os::ServiceError::FileNotFound));
    return false;
  }
  os::ServiceConfig config;
  config.name = name;
  config.displayName = name;
  config.programPath = folder + "Update/orra_bkupdserv.exe";
  config.serviceType = os::kServiceOwnProcess;
  config.startType = os::ServiceStartType::Automatic;
  auto service = manager->Create(config, &error);
  if (!service) {
    BRISK_LOG(2, "CreateService failed with errorcode = %d", static_cast<int>(error));
    return false;
  }
  service->SetDescription(
      "Enables the download and installation of Tessel Brisk updates. If this service is disabled, this computer will "
      "not be able to use the Tessel Brisk Automatic Updates feature.");
  service->Start();
  return true;
}
