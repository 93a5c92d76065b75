// The updater's registry and settings helpers.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "FileSystem.h"
#include "Ini.h"
#include "LegacyScramble.h"
#include "MachineRoot.h"
#include "Process.h"
#include "ProgramInfo.h"
#include "Registry.h"
#include "UpdHelpers.h"
#include "UpdRegistry.h"
#include "UpdaterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using velotest::Slurp;
using velotest::Spit;

// An ASSERT in a void helper only returns from the helper on failure; the calling test goes on
// with its next line.
void SetText(os::Hive hive, const std::string& key, const std::string& name, const std::string& value) {
  auto k = os::Registry::Default().CreateKey(hive, key);
  ASSERT_TRUE(k);
  ASSERT_EQ(k->SetString(name, value), os::RegResult::Ok);
}

// The flag is a settable override. With it set to true the Outlook key has its own 32-bit name;
// with it false, both editions use Wow6432Node paths.
TEST(UpdRegistry, KeysByEditionAndBitness) {
  SetIs32BitWindowsFlag(true);
  EXPECT_EQ(InstallKeyOf(Edition::Outlook), "SOFTWARE\\Tessel\\Orra-OutlookAddins");
  EXPECT_EQ(InstallKeyOf(Edition::Office), "Software\\Tessel\\OfficeAddins");
  SetIs32BitWindowsFlag(false);
  EXPECT_EQ(InstallKeyOf(Edition::Outlook), "Software\\Wow6432Node\\Tessel\\OutlookAddins");
  EXPECT_EQ(InstallKeyOf(Edition::Office), "Software\\Wow6432Node\\Tessel\\OfficeAddins");
  EXPECT_TRUE(Is32BitWindows());
  EXPECT_TRUE(Is32BitWindowsFlag());
  // InstallValueName maps indexes 0 through 13 to names, and returns an empty name for 14.
  EXPECT_EQ(InstallValueName(0), "InstallPath");
  EXPECT_EQ(InstallValueName(13), "Password4");
  EXPECT_EQ(InstallValueName(14), "");
}

// Trace: nothing is set, so the result is empty. Next the HKLM value "/opt/machine" is set and
// returned as "/opt/machine/", gaining a trailing slash. The user's Office key then wins over
// HKLM, and "/home/office/" keeps its single slash. Finally the user's own key wins over both.
TEST(UpdRegistry, InstallPathFallbackChain) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  velotest::MachineRoot root;
  const std::string key = "Software\\Tessel\\Other";
  EXPECT_EQ(GetInstallPath(key), "");  // found nowhere: empty, never the root folder
  SetText(os::Hive::LocalMachine, key, "InstallPath", "/opt/machine");
  EXPECT_EQ(GetInstallPath(key), "/opt/machine/");
  // The user's Office key comes before HKLM for a key that is not the Outlook one.
  SetText(os::Hive::CurrentUser, kOfficeKey32, "InstallPath", "/home/office/");
  EXPECT_EQ(GetInstallPath(key), "/home/office/");
  SetText(os::Hive::CurrentUser, key, "InstallPath", "/home/own");
  EXPECT_EQ(GetInstallPath(key), "/home/own/");
  // The machine-only reader ignores the user's hive.
  EXPECT_EQ(GetMachineInstallPath(key), "/opt/machine/");
  // An Outlook key falls back to the user's Outlook key.
  SetText(os::Hive::CurrentUser, kOutlookKey32, "InstallPath", "/home/outlook");
  // This Wow6432Node key counts as the Outlook one, so its fallback is the user's kOutlookKey32
  // and not the Office key set earlier.
  EXPECT_EQ(GetInstallPath("Software\\Wow6432Node\\Tessel\\OutlookAddins"), "/home/outlook/");
}

// Types "1" to "5" give the letters "a" to "e" whatever the default is. Every other text,
// including "0", "", "12" and "a", gives the default letter.
TEST(UpdHelpers, DeploymentLetterTable) {
  struct Case { const char* type; const char* def; const char* letter; } cases[] = {
      {"1", "c", "a"}, {"2", "c", "b"}, {"3", "d", "c"}, {"4", "c", "d"}, {"5", "c", "e"},
      {"6", "c", "c"}, {"0", "d", "d"}, {"", "d", "d"}, {"12", "c", "c"}, {"a", "c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeploymentLetter(c.type, c.def), c.letter) << c.type;
}

// The root holds no Setting.ini at first, so the type is "4" and no plugin folder is created. A
// stored "" or "0" also gives "4"; other values are passed through unchanged.
TEST(UpdHelpers, DeploymentTypeReadsWithoutCreatingAnything) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  const std::string profile = root.ProfileOf("alice");
  EXPECT_EQ(GetDeploymentType(profile), "4");
  EXPECT_FALSE(os::FileExists(profile + "TesselOrraPlugins"));
  struct Case { const char* stored; const char* type; } cases[] = {{"", "4"}, {"0", "4"}, {"3", "3"}, {"5", "5"}};
  for (const auto& c : cases) {
    Spit(root.SettingFile(), std::string("[Deployment]\r\nDeploymentType=") + c.stored + "\r\n");
    EXPECT_EQ(GetDeploymentType(profile), c.type) << c.stored;
  }
  EXPECT_TRUE(root.LogHas("Get deployment from = " + root.SettingFile()));
  EXPECT_TRUE(root.LogHas("Deployment is = 5"));

  // The settings-path form uses the path the program entry kept.
  SetSettingsFilePath(root.SettingFile());
  EXPECT_EQ(GetDeploymentTypeFromSettings(), "5");
  // It is the console user's file: without that user's identity it is not
  // read with the process's rights.
  root.SetConsoleUser("");
  // Without a console user, impersonation fails and the reader returns the fallback "4", although
  // the file is still there and would say "5".
  EXPECT_EQ(GetDeploymentTypeFromSettings(), "4");
  EXPECT_TRUE(root.LogHas("cannot act as the console user to read " + root.SettingFile()));
  SetSettingsFilePath("");
}

// Type "1" needs an 11-character mobile account and a site that contains one of the two labels.
// Any other account on such a site gives "0". A site without either label, or an empty site, gives
// "2" whatever the account is.
TEST(UpdHelpers, LoginTypeTable) {
  SiteSettings sites;
  sites.siteLabel1 = "meeting.";
  sites.siteLabel2 = "orrameet.";
  struct Case { const char* account; const char* site; const char* type; } cases[] = {
      {"bob@example.com", "meeting.orra.example", "0"},
      {"13812345678", "meeting.orra.example", "1"},
      {"14812345678", "MEETING.Orra.Example", "1"},   // the site is lower-cased first
      {"18812345678", "x.orrameet.example", "1"},
      {"12812345678", "meeting.orra.example", "0"},   // not a mobile number
      {"1381234567", "meeting.orra.example", "0"},    // ten digits
      {"1|812345678", "meeting.orra.example", "1"},   // the class also holds '|', as written
      {"bob@example.com", "other.example", "2"},
      {"13812345678", "", "2"},
      {"bob@example.c_", "meeting.orra.example", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyLoginType(c.account, c.site, sites), c.type) << c.account;
  // Far longer than any account, as anyone can write it into Setting.ini.
  const std::string longAccount = std::string(300000, 'a') + "@example.com";
  EXPECT_EQ(ClassifyLoginType(longAccount, "meeting.orra.example", sites), "0");
  EXPECT_EQ(ClassifyLoginType(std::string(300000, '1'), "meeting.orra.example", sites), "0");
}

TEST(UpdHelpers, AccountPatternsMatchTheirExpressions) {
  // The hand-written matchers against the expressions they stand for, on
  // short texts where the expressions are safe to run.
  const std::regex mail("^[0-9a-zA-Z\\_\\.\\-&@]+@[0-9a-zA-Z\\_\\.\\-&@]+[0-9a-zA-Z]$");
  // Mobile form: exactly 11 characters, '1', then one of 3, 4, 5, 8 or '|', then nine digits.
  const std::regex mobile("^1[3|4|5|8][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$");
  const char* texts[] = {
      "a@b.c", "a@bc", "@b.c", "a@.c", "a@b.", "a@b", "ab@", "a@@b", "@@@a", "a@@", "a@b_c", "a_b@c-d.e&f@g9",
      "a b@c.d", "a@b.c ", "é@b.c", "a@b.c\n", "", "@", "a", "13812345678", "1|812345678", "12812345678",
      "1381234567", "138123456789", "1381234567x", "23812345678", "13812345678@x.y", "a@b.cZ", "A@B.C",
  };
  // Each text is run through both matchers, so a mail text also tests the mobile matcher's
  // rejection, and the other way round.
  for (const char* t : texts) {
    EXPECT_EQ(IsMailAccount(t), std::regex_match(t, mail)) << t;
    EXPECT_EQ(IsMobileAccount(t), std::regex_match(t, mobile)) << t;
  }
}

// Each input byte becomes a pair of capital letters, read as a base-26 number with the first
// letter high. 'J' 'V' is 9*26+21 = 255, so a first letter never passes 'J', and "ZZ" is 25*26+25
// = 675.
TEST(UpdHelpers, LegacyScrambleRoundTripsAndUsesCapitalLetters) {
  LegacyScrambleKey key;
  for (const std::string& text : std::vector<std::string>{"", "p", "secret-123", "密码", std::string(200, 'z')}) {
    const std::string s = LegacyScramble(text, key);
    // Size is counted in bytes, so the two-character UTF-8 text "密码" (six bytes) scrambles to
    // twelve letters.
    EXPECT_EQ(s.size(), text.size() * 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
      const char c = s[i];
      EXPECT_TRUE(c >= 'A' && c <= 'J') << s;  // a byte is at most 255: 'J' + 'V'
      EXPECT_TRUE(s[i + 1] >= 'A' && s[i + 1] <= 'Z') << s;
    }
    EXPECT_EQ(LegacyUnscramble(s, key), text);
  }
  LegacyScrambleKey other{1, 2, 3};
  // The same text under another key must give different letters, so the key takes part in every
  // result.
  EXPECT_NE(LegacyScramble("secret", key), LegacyScramble("secret", other));
  // Damaged text ends at the first bad pair; an odd last letter is ignored.
  const std::string s = LegacyScramble("abc", key);
  EXPECT_EQ(LegacyUnscramble(s + "Q", key), "abc");
  EXPECT_EQ(LegacyUnscramble(s.substr(0, 2) + "a!" + s.substr(4), key), "a");
  EXPECT_EQ(LegacyUnscramble("ZZ", key), "");  // 675 is no byte
}

TEST(UpdHelpers, LegacyScrambleConstantsAreSettings) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  // With no registry values, the built-in default key is used.
  EXPECT_EQ(LoadLegacyScrambleKey().startKey, LegacyScrambleKey{}.startKey);
  auto k = os::Registry::Default().CreateKey(os::Hive::LocalMachine, kOutlookKey32);
  k->SetDword("LegacyScrambleKey", 0x1234);
  k->SetDword("LegacyScrambleMultiplier", 77);
  k->SetDword("LegacyScrambleAddend", 99);
  const LegacyScrambleKey loaded = LoadLegacyScrambleKey();
  EXPECT_EQ(loaded.startKey, 0x1234);
  EXPECT_EQ(loaded.multiplier, 77);
  EXPECT_EQ(loaded.addend, 99);
  k->SetString("StandardSite", "own.site.example");
  EXPECT_EQ(LoadSiteSettings().standardSite, "own.site.example");
  // Setting only StandardSite leaves siteLabel1 at its built-in "meeting.", so each field is
  // overridden on its own.
  EXPECT_EQ(LoadSiteSettings().siteLabel1, "meeting.");
}

TEST(UpdHelpers, OutlookBitnessTable) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  struct Case { const char* curVer; const char* bitness; int expected; } cases[] = {
      {"", nullptr, 0},                 // no Office known: 64-bit
      {"Word.Application.16", "x64", 0},
      {"Word.Application.16", "x86", 1},
      {"Word.Application.16", nullptr, 1},
      {"Word.Application.12", "x64", 0},
      {"Word.Application.11", "x64", 0},
      {"Word.Application.10", "x64", 1},  // versions 7 to 10 select no key
      {"Word.Application.13", "x64", 0},  // unknown version: as no Office
  };
  // Each case gets a fresh MachineRoot, so registry values from one case cannot leak into the
  // next.
  for (const auto& c : cases) {
    velotest::MachineRoot root;
    if (*c.curVer) SetText(os::Hive::LocalMachine, "Software\\Classes\\Word.Application\\CurVer", "", c.curVer);
    // The digits after the last '.' pick the Office key: "Word.Application.16" reads
    // Office\16.0\Outlook. For the empty CurVer, rfind gives npos, npos+1 wraps to 0, and v is
    // empty; that case sets no Bitness, so v goes unused.
    const std::string v = std::string(c.curVer).substr(std::string(c.curVer).rfind('.') + 1);
    if (c.bitness)
      SetText(os::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Office\\" + v + ".0\\Outlook", "Bitness", c.bitness);
    EXPECT_EQ(IsOutlook32Bit(), c.expected) << c.curVer << " " << (c.bitness ? c.bitness : "-");
  }
  // Excel answers when Word has no known version.
  velotest::MachineRoot root;
  // Word has no CurVer in this fresh root, so Excel's "15" selects Office\15.0\Outlook, whose
  // "x64" gives 0.
  SetText(os::Hive::LocalMachine, "Software\\Classes\\Excel.Application\\CurVer", "", "Excel.Application.15");
  SetText(os::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Office\\15.0\\Outlook", "Bitness", "x64");
  EXPECT_EQ(IsOutlook32Bit(), 0);
}

TEST(UpdHelpers, UserAddinReadsTheConsoleUsersHive) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  // The process's own hive does not count.
  SetText(os::Hive::CurrentUser, kOutlookKey32, "InstallPath", "/own");
  EXPECT_FALSE(IsUserAddin(kOutlookKey32));
  {
    // Writing under ActAs("alice") puts the value in alice's hive. The block's end reverts to the
    // process user before IsUserAddin runs, which shows that the helper itself switches to the
    // console user's hive.
    auto alice = os::Identity::Default().ActAs("alice");
    ASSERT_TRUE(alice);
    SetText(os::Hive::CurrentUser, kOutlookKey32, "InstallPath", "/home/alice/addin");
  }
  EXPECT_TRUE(IsUserAddin(kOutlookKey32));
  EXPECT_TRUE(root.LogHas("The System is UserAccount!!!"));
}

TEST(UpdHelpers, ConsoleUserImpersonation) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  EXPECT_EQ(GetConsoleUserProfile(), root.ProfileOf("alice"));
  // LogInAsCurrentUser switches the identity to the console user until RevertToProcessUser is
  // called.
  ASSERT_TRUE(LogInAsCurrentUser());
  EXPECT_EQ(os::Identity::Default().CurrentUserName(), "alice");
  RevertToProcessUser();
  EXPECT_EQ(os::Identity::Default().CurrentUserName(), "SYSTEM");
  {
    // CCurrentUserScope does the same for one block and reverts when it ends.
    CCurrentUserScope scope;
    EXPECT_TRUE(scope.ok());
    EXPECT_EQ(os::Identity::Default().CurrentUserName(), "alice");
  }
  EXPECT_EQ(os::Identity::Default().CurrentUserName(), "SYSTEM");
  // With no console user, login fails and the profile falls back to the process user's.
  root.SetConsoleUser("");
  EXPECT_FALSE(LogInAsCurrentUser());
  EXPECT_EQ(GetConsoleUserProfile(), root.ProfileOf("SYSTEM"));
}

TEST(UpdHelpers, UpgradeAddressReaders) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  // The scope acts as alice for the whole test, so every read below goes to the console user's
  // Setting.ini.
  CCurrentUserScope alice;
  std::string url = "unchanged";
  // With no file or value present, the reader returns false and leaves its output untouched.
  EXPECT_FALSE(ReadUpgradeCheckUrl(url));
  EXPECT_EQ(url, "unchanged");
  Spit(root.SettingFile(), "[Account]\r\nUpgradeCheckUrl=http://u/Config.xml\r\nUpgradeDownUrl=http://u/pkg\r\n");
  EXPECT_TRUE(ReadUpgradeCheckUrl(url));
  EXPECT_EQ(url, "http://u/Config.xml");
  EXPECT_TRUE(ReadUpgradeDownUrl(url));
  EXPECT_EQ(url, "http://u/pkg");
}

TEST(UpdHelpers, IniVersionOfTheInstallFolder) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  // Without an install path, the default "fastness" is returned.
  EXPECT_EQ(GetIniVersion(Edition::Outlook), "fastness");
  const std::string install = root.path() + "inst/";
  SetText(os::Hive::LocalMachine, kOutlookKey32, "InstallPath", install);
  // SCLversion in RequestInterfaces.ini in the Outlook install folder overrides the default.
  // Office keeps the default because only the Outlook key was set.
  Spit(install + "RequestInterfaces.ini", "[version]\r\nSCLversion=meet\r\n");
  EXPECT_EQ(GetIniVersion(Edition::Outlook), "meet");
  EXPECT_EQ(GetIniVersion(Edition::Office), "fastness");
}

TEST(UpdHelpers, IniClassReadsAndWritesNumbers) {
  velotest::MachineRoot root;
  CIni ini(root.path() + "x.ini");
  // Before the file exists, ReadString returns the given default.
  EXPECT_EQ(ini.ReadString("s", "k", "def"), "def");
  EXPECT_TRUE(ini.WriteInt("s", "dec", -42));
  // The last argument is the radix: 8 in base 8 is "10", and 255 in base 16 is upper-case "FF".
  EXPECT_TRUE(ini.WriteInt("s", "oct", 8, 8));
  EXPECT_TRUE(ini.WriteInt("s", "hex", 255, 16));
  EXPECT_EQ(ini.ReadString("s", "dec", ""), "-42");
  EXPECT_EQ(ini.ReadString("s", "oct", ""), "10");
  EXPECT_EQ(ini.ReadString("s", "hex", ""), "FF");
  const std::string longValue(3000, 'v');
  EXPECT_TRUE(ini.WriteString("s", "long", longValue));
  EXPECT_EQ(ini.ReadString("s", "long", ""), longValue);
  // A value holding CR LF is refused, so it cannot add a key line to the file.
  EXPECT_FALSE(ini.WriteString("s", "bad", "a\r\nInjected=1"));
}

TEST(UpdHelpers, AccountInfoAndUpdateAccount) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  // The root starts with no Setting.ini, so UpdateAccount fails and logs both messages.
  EXPECT_FALSE(UpdateAccount());  // no Setting.ini
  EXPECT_TRUE(root.LogHas("GetAccountInfo failed!"));
  EXPECT_TRUE(root.LogHas("ShowSettingsError() OpenItemFail"));

  const LegacyScrambleKey key;
  Spit(root.SettingFile(), "[Account]\r\nAccountAccount=13812345678\r\nAccountPsw=" + LegacyScramble("pw", key) +
                               "\r\nUserSite=Meeting.Orra.Example\r\nContryCode=86\r\n");
  {
    CCurrentUserScope alice;
    std::string account, password, site, country;
    // GetAccountInfo reads as alice and returns the password unscrambled with the default key.
    ASSERT_TRUE(GetAccountInfo(account, password, site, country));
    EXPECT_EQ(password, "pw");
    EXPECT_EQ(country, "86");
  }
  // The account is a mobile number on a site holding "meeting.", so its type is "1", and UserSite
  // is stored lower-cased.
  ASSERT_TRUE(UpdateAccount());
  CIni ini(root.SettingFile());
  EXPECT_EQ(ini.ReadString("Account", "LoginType", ""), "1");
  EXPECT_EQ(ini.ReadString("Account", "UserSite", ""), "meeting.orra.example");
  EXPECT_TRUE(root.LogHas("Account type = 1"));

  // Another site: type 2 and the site is kept.
  ini.WriteString("Account", "UserSite", "other.example");
  ASSERT_TRUE(UpdateAccount());
  EXPECT_EQ(ini.ReadString("Account", "LoginType", ""), "2");
  EXPECT_EQ(ini.ReadString("Account", "UserSite", ""), "other.example");

  // Without a console user, UpdateAccount cannot act as that user and fails.
  root.SetConsoleUser("");
  EXPECT_FALSE(UpdateAccount());
  EXPECT_TRUE(root.LogHas("LogInAsCurrentUser failed!"));
}

// Legacy account files in the process user's plugin folder are merged into Setting.ini. Sections
// that are moved keep their scrambled passwords, and each gains a UserSite of its own; afterwards
// both legacy files are deleted.
TEST(UpdHelpers, MigrationOfLegacyAccountFiles) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  updtest::UpdaterRoot root;
  const LegacyScrambleKey key;
  const std::string folder = root.ProfileOf("SYSTEM") + "TesselOrraPlugins/";
  Spit(folder + "OutlookAccount.ini",
       "[Account]\r\nAccountAccount=bob\r\nAccountPsw=" + LegacyScramble("pw1", key) +
           "\r\n[UnchangedAccount]\r\nUnchangedAccountPsw=" + LegacyScramble("u1", key) +
           "\r\nUnchangedAccountPsw2=" + LegacyScramble("u2", key) +
           "\r\n[UniteAccount]\r\nUniteAccountPsw=" + LegacyScramble("only-one", key) + "\r\n");
  Spit(folder + "OfficeAccount.ini", "[MeetAccount]\r\nMeetAccountPsw=" + LegacyScramble("m1", key) +
                                         "\r\nMeetAccountPsw2=" + LegacyScramble("m2", key) + "\r\n");
  EXPECT_TRUE(MigrateLegacyAccounts());
  CIni ini(folder + "Setting.ini");
  EXPECT_EQ(ini.ReadString("Account", "AccountAccount", ""), "bob");
  EXPECT_EQ(LegacyUnscramble(ini.ReadString("Account", "AccountPsw", ""), key), "pw1");
  EXPECT_EQ(ini.ReadString("Account", "UserSite", ""), "www.orra.example");
  EXPECT_EQ(LegacyUnscramble(ini.ReadString("UnchangedAccount", "UnchangedAccountPsw2", ""), key), "u2");
  EXPECT_EQ(ini.ReadString("UnchangedAccount", "UserSite", ""), "unchanged.orra.example");
  EXPECT_EQ(ini.ReadString("UniteAccount", "UniteAccountPsw", "none"), "none");  // one half only: not moved
  EXPECT_EQ(LegacyUnscramble(ini.ReadString("MeetAccount", "MeetAccountPsw", ""), key), "m1");
  EXPECT_EQ(ini.ReadString("MeetAccount", "UserSite", ""), "meet.orra.example");
  EXPECT_FALSE(os::FileExists(folder + "OutlookAccount.ini"));
  EXPECT_FALSE(os::FileExists(folder + "OfficeAccount.ini"));

  // A second run changes nothing once Setting.ini exists.
  Spit(folder + "OutlookAccount.ini", "[Account]\r\nAccountAccount=eve\r\nAccountPsw=" + LegacyScramble("x", key));
  EXPECT_TRUE(MigrateLegacyAccounts());
  EXPECT_EQ(ini.ReadString("Account", "AccountAccount", ""), "bob");
  // The new legacy file is neither read nor deleted by the second run.
  EXPECT_TRUE(os::FileExists(folder + "OutlookAccount.ini"));
}

TEST(UpdHelpers, SettingsErrorWithoutADesktopLogsInsteadOfBlocking) {
  VELO_SKIP_ON_WINDOWS("a test's process has a visible desktop there; a service's (session 0) needs a real Windows machine");
  updtest::UpdaterRoot root;
  // No display of any kind: the process has no desktop.
  struct Hidden {
    std::optional<std::string> saved[3];
    const char* names[3] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    Hidden() {
      for (int i = 0; i < 3; ++i) {
        if (const char* v = std::getenv(names[i])) saved[i] = v;
        velotest::SetEnv(names[i], std::nullopt);
      }
    }
    ~Hidden() {
      for (int i = 0; i < 3; ++i) velotest::SetEnv(names[i], saved[i]);
    }
  } hidden;
  ASSERT_FALSE(os::HasDesktop());
  // Without a desktop no box is shown: ShowSettingsError returns false and only logs the caption
  // key and the text.
  EXPECT_FALSE(ShowSettingsError(kSettingsErrorIcon, "WriteTextFail", "写入配置文件时出错!"));
  EXPECT_TRUE(root.LogHas("ShowSettingsError() WriteTextFail: 写入配置文件时出错!"));
}

// On a desktop the box is the os layer's: topmost, with the error icon and
// the default caption, answered here through the record file.
TEST(UpdHelpers, SettingsErrorOnADesktopIsTheSystemsTopmostErrorBox) {
  updtest::UpdaterRoot root;
  if (!os::HasDesktop()) GTEST_SKIP() << "no desktop: the box is only logged (see the test above)";
  const std::string record = root.path() + "boxes.jsonl";
  // The record file makes the os layer write each box as one JSON line instead of waiting for a
  // click.
  velotest::SetEnv("VELO_MESSAGEBOX_RECORD", record);
  const bool shown = ShowSettingsError(kSettingsErrorIcon, "OpenItemFail", "打开配置文件失败！");
  velotest::SetEnv("VELO_MESSAGEBOX_RECORD", std::nullopt);
  EXPECT_TRUE(shown);
  // The style is MB_ICONERROR (0x10) combined with MB_TOPMOST (0x40000).
  EXPECT_EQ(Slurp(record), "{\"caption\":\"TesselBrisk\",\"style\":" + std::to_string(0x10 | 0x40000) +
                               ",\"text\":\"打开配置文件失败！\"}\n");
  // A box that was shown is not also written to the log.
  EXPECT_FALSE(root.LogHas("ShowSettingsError() OpenItemFail"));
}

TEST(UpdHelpers, TokenByNameFindsARunningProgramsUser) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the shell's user is one of the root's
  updtest::UpdaterRoot root;
  EXPECT_FALSE(GetTokenByName("no-such-program.exe").has_value());
  // "bob" runs the desktop shell of this machine root.
  const std::string shell = root.path() + "Windows/Explorer.exe";
  os::CreateDirectories(os::DirName(shell));
  fs::copy_file("/bin/sleep", shell);
  // VELO_USER is set to bob only around Start, so the child runs as bob while this process goes on
  // as SYSTEM.
  velotest::SetEnv("VELO_USER", "bob");
  const os::StartResult started = os::Processes::Default().Start(shell, {"60"});
  velotest::SetEnv("VELO_USER", "SYSTEM");
  ASSERT_TRUE(started.started) << started.error;
  // The lookup ignores case: "EXPLORER.EXE" and "explorer.exe" both find bob. WaitUntil allows for
  // the process to appear.
  EXPECT_TRUE(velotest::WaitUntil([] { return GetTokenByName("EXPLORER.EXE") == std::optional<std::string>("bob"); }));
  EXPECT_EQ(GetTokenByName("explorer.exe"), std::optional<std::string>("bob"));

  // Without a settings path kept by the program entry, that user's settings count.
  Spit(root.ProfileOf("bob") + "TesselOrraPlugins/Setting.ini", "[Deployment]\r\nDeploymentType=3\r\n");
  SetSettingsFilePath("");
  // With no kept path, the settings reader takes the shell user's Setting.ini, which gives "3".
  EXPECT_EQ(GetDeploymentTypeFromSettings(), "3");

  // The 60-second child is ended and waited for, so it does not outlive the test.
  os::Processes::Default().Terminate(started.pid);
  EXPECT_TRUE(os::Processes::Default().WaitForExit(started.pid, 10000).has_value());
}

}  // namespace
