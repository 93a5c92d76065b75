// The account store: Setting.ini and RequestInterfaces.ini accessors, the
// scramble transform, the machine identifier, and what reaches the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include "FileSystem.h"
#include "INIFileHelper.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "Profile.h"
#include "Registry.h"
#include "Scramble.h"
#include "Text.h"
#include "Time.h"

namespace {

namespace fs = std::filesystem;
using platformtest::LogCapture;

// Each test gets a fresh MachineRoot and a CSettingInfoFile bound to a Setting.ini in the store
// folder. On Windows that folder lies below the root.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LogFolder is called first, so the plugin log exists before any store call writes to it and
    // LogCapture has files to read.
    platformtest::LogFolder();
    // The default key is restored because ScrambleTest changes the key in the same process, and
    // expected scrambled text depends on it.
    SetScrambleKey(kDefaultScrambleKey);
    // On Windows the profile is the system's, shared by every test: the
    // store goes below this test's own folder there.
    m_folder = (velotest::IsWindows() ? m_root.path() + "profile/" : os::Locations::Default().ProfileFolder()) +
               "TesselOrraPlugins/";
    m_path = m_folder + "Setting.ini";
    // SetFile only binds the path. Neither file nor folder exists until the first write, as
    // MissingFileGivesDefaults and SettingFileAndFolderAreOwnerOnly check.
    m_file.SetFile(m_path);
  }
  std::string Raw(const std::string& section, const std::string& key) {
    return os::Profile::Default().GetString(section, key, "<none>", m_path, 4096);
  }

  velotest::MachineRoot m_root;
  std::string m_folder, m_path;
  CSettingInfoFile m_file;
};

TEST_F(AccountStoreTest, PasswordsSurviveSaveAndLoadWhole) {
  // The cases are empty, one character, lengths either side of 32, a long mixed ASCII text and a
  // non-ASCII text.
  const std::string passwords[] = {
      "",
      "p",
      std::string(31, 'a'),
      "0123456789abcdefghijklmnopqrstuv",  // 32 characters
      std::string(40, 'Z') + "!@#$%^&*()",
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-\xE5\xAF\x86\xE7\xA0\x81-\xC3\xBC-\xF0\x9F\x98\x80",
  };
  for (const std::string& pwd : passwords) {
    // Windows keeps the file in the ANSI code page (the system's profile
    // functions): a scrambled letter outside it cannot be stored there.
    if (velotest::IsWindows() && !os::Utf8ToAnsi(ScrambleText(pwd))) continue;
    ASSERT_TRUE(m_file.SetAccountPwd(pwd)) << pwd;
    EXPECT_EQ(m_file.GetAccountPwd(), pwd);
    // Each scrambled unit is stored as two letters, so the raw value is twice the password's
    // UTF-16 length: 31 'a's store 62 letters.
    EXPECT_EQ(os::Utf16Length(Raw("Account", "AccountPwd")), 2 * os::Utf16Length(pwd));
  }
}

TEST_F(AccountStoreTest, AsciiPasswordIsStoredAsCapitalLetters) {
  ASSERT_TRUE(m_file.SetAccountPwd("Secret-123"));
  const std::string stored = Raw("Account", "AccountPwd");
  // Ten characters give twenty capital letters, two per character.
  EXPECT_TRUE(std::regex_match(stored, std::regex("[A-Z]{20}"))) << stored;
  EXPECT_EQ(stored, ScrambleText("Secret-123"));
}

TEST_F(AccountStoreTest, SessionIdIsSplitOverTwoKeysAndStamped) {
  std::string session;
  // The id is 60 letters of 'a' + 7i mod 26. It scrambles to 120 letters, stored as 60 under
  // SessionID and 60 under SessionID2.
  for (int i = 0; i < 60; ++i) session += static_cast<char>('a' + (i * 7) % 26);
  const std::int64_t before = os::UnixTime();
  ASSERT_TRUE(m_file.SetSessionID(session));
  EXPECT_EQ(Raw("Account", "SessionID").size(), 60u);
  EXPECT_EQ(Raw("Account", "SessionID2").size(), 60u);
  EXPECT_EQ(Raw("Account", "SessionID") + Raw("Account", "SessionID2"), ScrambleText(session));
  EXPECT_EQ(m_file.GetSessionID(), session);
  // The stamp is Unix seconds taken during the call, so it must lie between the two clock reads.
  const std::int32_t stamp = m_file.GetSessionIDUpdateTime();
  EXPECT_GE(stamp, static_cast<std::int32_t>(before));
  EXPECT_LE(stamp, static_cast<std::int32_t>(os::UnixTime()));

  // An odd scrambled length is impossible, but an empty id empties both halves.
  ASSERT_TRUE(m_file.SetSessionID(""));
  EXPECT_EQ(Raw("Account", "SessionID"), "");
  EXPECT_EQ(Raw("Account", "SessionID2"), "");
  EXPECT_EQ(m_file.GetSessionID(), "");
}

TEST_F(AccountStoreTest, PlainValuesAndUserIdRoundTrip) {
  const std::string longUrl = "https://download.orra.example/client/" + std::string(200, 'x') + "/setup.exe";
  ASSERT_TRUE(m_file.SetAccountName("alice@example.com"));
  ASSERT_TRUE(m_file.SetServerUrl("https://cluster.example:8443"));
  ASSERT_TRUE(m_file.SetOrraDownloadUrl(longUrl));
  ASSERT_TRUE(m_file.SetUpgradeCheckUrl("https://up.example/check"));
  ASSERT_TRUE(m_file.SetUpgradeDownUrl("https://up.example/pkg.zip"));
  EXPECT_EQ(m_file.GetAccountName(), "alice@example.com");
  EXPECT_EQ(m_file.GetServerUrl(), "https://cluster.example:8443");
  EXPECT_EQ(m_file.GetOrraDownloadUrl(), longUrl);
  EXPECT_EQ(Raw("Account", "UpgradeCheckUrl"), "https://up.example/check");
  EXPECT_EQ(Raw("Account", "UpgradeDownUrl"), "https://up.example/pkg.zip");

  // The user id is stored as scrambled decimal text. The cases cover zero, positive, negative and
  // the int32 maximum.
  for (std::int32_t id : {0, 1001, -5, 2147483647}) {
    ASSERT_TRUE(m_file.SetUserID(id));
    EXPECT_EQ(m_file.GetUserID(), id);
    EXPECT_EQ(Raw("Account", "UserID"), ScrambleText(std::to_string(id)));
  }
}

TEST_F(AccountStoreTest, MissingFileGivesDefaults) {
  // Reads on a file never written give empty strings, -1 for the session stamp and 0 for the user
  // id, and they create no file.
  EXPECT_EQ(m_file.GetAccountName(), "");
  EXPECT_EQ(m_file.GetAccountPwd(), "");
  EXPECT_EQ(m_file.GetSessionID(), "");
  EXPECT_EQ(m_file.GetSessionIDUpdateTime(), -1);
  EXPECT_EQ(m_file.GetUserID(), 0);
  EXPECT_FALSE(fs::exists(m_path));
}

TEST_F(AccountStoreTest, ReadIntTakesLeadingDigits) {
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {{"42", 42}, {"-7", -7}, {"12abc", 12}, {"abc", 0}, {"", 0}, {" 5", 5}};
  for (const auto& c : cases) {
    ASSERT_TRUE(m_file.WriteString(c.text, "Test", "N"));
    EXPECT_EQ(m_file.ReadInt("Test", "N"), c.value) << c.text;
  }
  EXPECT_EQ(m_file.ReadInt("Test", "Missing"), -1);
  // WriteInt stores plain decimal text, not scrambled text.
  EXPECT_TRUE(m_file.WriteInt("Test", "W", -123));
  EXPECT_EQ(Raw("Test", "W"), "-123");
}

TEST_F(AccountStoreTest, LanguageTextsKeepTheDisplayCut) {
  // 70 CJK characters: the cut counts UTF-16 units, not bytes.
  std::string text;
  for (int i = 0; i < 70; ++i) text += "\xE4\xB8\xAD";
  if (velotest::IsWindows() && !os::Utf8ToAnsi(text))
    GTEST_SKIP() << "Windows keeps the file in the ANSI code page " << os::AnsiCodePage() << ", without these letters";
  ASSERT_TRUE(m_file.WriteString(text, "Lang", "Title"));
  // With kIniReadLimit the 70 characters are cut to 63 UTF-16 units. Without a limit, the whole
  // text comes back.
  EXPECT_EQ(os::Utf16Length(m_file.ReadString("Lang", "Title", "", kIniReadLimit)), 63u);
  EXPECT_EQ(m_file.ReadString("Lang", "Title", ""), text);
}

TEST_F(AccountStoreTest, LineBreaksAreRefusedAndLogged) {
  ASSERT_TRUE(m_file.SetAccountName("bob"));
  LogCapture log;
  // LF, CR and CRLF are each tried for both setters, and every attempt must fail.
  for (const char* bad : {"eve\nAccountPwd=x", "eve\r", "\r\n[System]"}) {
    EXPECT_FALSE(m_file.SetAccountName(bad));
    EXPECT_FALSE(m_file.SetServerUrl(bad));
  }
  EXPECT_FALSE(m_file.SetSessionID("abc\ndef"));
  EXPECT_EQ(m_file.GetAccountName(), "bob");
  EXPECT_EQ(Raw("Account", "ServerUrl"), "<none>");
  EXPECT_TRUE(log.Has("value with a line break refused"));
}

TEST_F(AccountStoreTest, SettingFileAndFolderAreOwnerOnly) {
  VELO_SKIP_ON_WINDOWS("owner-only is an access list on Windows, which Wine does not enforce or show");
  ASSERT_FALSE(fs::exists(m_folder));
  ASSERT_TRUE(m_file.SetAccountName("carol"));
  const auto owner = fs::perms::owner_all;
  // The first write creates the folder with owner rwx only and the file with owner read and write
  // only.
  EXPECT_EQ(fs::status(m_folder).permissions() & fs::perms::all, owner);
  EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A file someone made readable is tightened on the next write.
  fs::permissions(m_path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  ASSERT_TRUE(m_file.SetAccountPwd("pw"));
  EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AccountStoreTest, FolderMadeEarlierByOthersIsTightened) {
  VELO_SKIP_ON_WINDOWS("owner-only is an access list on Windows, which Wine does not enforce or show");
  // The plugin log usually creates the per-user folder first, readable by all.
  fs::create_directories(m_folder);
  // The folder is made readable and searchable by group and others before the first write.
  fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(m_file.SetAccountName("dave"));
  EXPECT_EQ(fs::status(m_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AccountStoreTest, ReadOnlySettingFileKeepsItsValues) {
  ASSERT_TRUE(m_file.SetAccountName("erin"));
  ASSERT_TRUE(m_file.SetAccountPwd("old-pw"));
  // The file is made owner read-only after two writes. Later sets must fail, leave the stored
  // values alone and log the file as read-only, not as a write failure.
  fs::permissions(m_path, fs::perms::owner_read);
  LogCapture log;
  EXPECT_FALSE(m_file.SetAccountName("mallory"));
  EXPECT_FALSE(m_file.SetAccountPwd("new-pw"));
  EXPECT_TRUE(log.Has("Ini file only read:" + m_path)) << log.Text();
  EXPECT_FALSE(log.Has("Ini file writes fail:"));
  EXPECT_EQ(m_file.GetAccountName(), "erin");
  EXPECT_EQ(m_file.GetAccountPwd(), "old-pw");
  // Still read-only (on Windows: the attribute, which reads as no write bit).
  if (velotest::IsWindows())
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::owner_write, fs::perms::none);
  else
    EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all, fs::perms::owner_read);
}

TEST_F(AccountStoreTest, UnwritableSettingFileIsLoggedAsReadOnly) {
  // A folder in the file's place cannot be opened for writing by anybody,
  // root included.
  fs::create_directories(m_path);
  LogCapture log;
  EXPECT_FALSE(m_file.SetAccountName("dave"));
  EXPECT_TRUE(log.Has("Ini file only read:" + m_path)) << log.Text();
  // The failed write leaves the account name empty.
  EXPECT_EQ(m_file.GetAccountName(), "");
}

TEST_F(AccountStoreTest, MachineIdIsCreatedOnce) {
  LogCapture log;
  const std::string id = m_file.GetMachineId();
  // The id is five digits, a dash, five digits and then -plug. It is stored under System/MAC.
  EXPECT_TRUE(std::regex_match(id, std::regex("\\d{5}-\\d{5}-plug"))) << id;
  EXPECT_EQ(Raw("System", "MAC"), id);
  // The second call returns the stored id.
  EXPECT_EQ(m_file.GetMachineId(), id);
  // Only the first call writes.
  EXPECT_EQ(log.Count("wrini[System], Key[MAC]"), 1u);
}

TEST_F(AccountStoreTest, SecretsNeverReachTheLog) {
  const std::string pwd = "Hunter2-Secret";
  const std::string session = "8f14e45fceea167a5a36dedd4bea2543deadbeefcafe";
  LogCapture log;
  m_file.SetAccountPwd(pwd);
  m_file.SetSessionID(session);
  m_file.SetUserID(424242);
  EXPECT_EQ(m_file.GetAccountPwd(), pwd);
  EXPECT_EQ(m_file.GetSessionID(), session);
  EXPECT_EQ(m_file.GetUserID(), 424242);
  const std::string text = log.Text();
  // The log must contain none of the plain values, their scrambled forms or the raw stored half of
  // the session.
  for (const std::string& secret : {pwd, session, std::string("424242"), ScrambleText(pwd), ScrambleText(session),
                                    ScrambleText("424242"), Raw("Account", "SessionID")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Writes and reads are still logged, with the value masked as ******.
  EXPECT_NE(text.find("wrini[Account], Key[AccountPwd], value[******]"), std::string::npos);
  EXPECT_NE(text.find("rdini[Account], Key[SessionID2], rst[******]:0"), std::string::npos);
  EXPECT_NE(text.find("rdini[Account], Key[UserID], rst[******]:0"), std::string::npos);
}

TEST_F(AccountStoreTest, BindingLogsTheFileAndWhetherItExists) {
  LogCapture log;
  CSettingInfoFile other;
  // SetFile succeeds for a file that does not exist. It logs the path and the absence but reads no
  // key.
  EXPECT_TRUE(other.SetFile(m_folder + "none.ini"));
  EXPECT_EQ(other.GetFile(), m_folder + "none.ini");
  EXPECT_TRUE(log.Has("config file:" + m_folder + "none.ini"));
  EXPECT_TRUE(log.Has("config file does not exist!"));
  EXPECT_TRUE(log.Has("rdini") == false);
}

TEST(InterfaceFileTest, DefaultsAndOverrides) {
  velotest::MachineRoot root;
  platformtest::LogFolder();
  const std::string path = root.path() + "install/RequestInterfaces.ini";
  CInterfaceFile file;
  file.SetFile(path);
  // With no file on disk, each getter returns its built-in default.
  EXPECT_EQ(file.GetLookupInterface(), "https://lookup.orra.example/cas/casapi/auth/lookup");
  EXPECT_EQ(file.GetLoginInterface(), "/uccserver/uccapi/user/login");
  EXPECT_EQ(file.GetHeartBeatInterface(), "/uccserver/uccapi/message/heartbeat");
  EXPECT_EQ(file.GetConfAnswerInterface(), "/uniform/rs/conference/processConferenceInvitation");
  EXPECT_EQ(file.GetConfSettingInterface(), "/uccserver/uccapi/user/confsetting");
  EXPECT_EQ(file.GetConfSettingUpdateInterface(), "/uccserver/uccapi/user/confsettingupdate");
  EXPECT_EQ(file.GetCABundle(), "");

  // A deployment's CA bundle path is longer than the classic read limit.
  const std::string bundle = root.path() + "some/rather/long/folder/of/the/deployment/certificates/ca-bundle.pem";
  // The file sets only two keys. Those two come back overridden, the rest keep their defaults, and
  // the long CABundle path is returned whole.
  velotest::Spit(path, "[Interface]\r\nLookupInterface=https://127.0.0.1:9/cas/casapi/auth/lookup\r\nCABundle=" +
                           bundle + "\r\n");
  EXPECT_EQ(file.GetLookupInterface(), "https://127.0.0.1:9/cas/casapi/auth/lookup");
  EXPECT_EQ(file.GetCABundle(), bundle);
  EXPECT_EQ(file.GetLoginInterface(), "/uccserver/uccapi/user/login");
}

// ---------------------------------------------------------------------------

TEST(ScrambleTest, TransformTable) {
  // With this two-letter key, the first unit is combined with 'A' and the second with 'B'.
  const std::u16string key = u"AB";
  const struct {
    std::u16string plain, scrambled;
  } cases[] = {
      {u"", u""},
      {u"a", u"BG"},      // 'a' ^ 'A' = 32 = 1 * 26 + 6
      {u"ab", u"BGBG"},   // 'b' ^ 'B' = 32
      {u"A", u"AA"},      // 0 would end the text on reading; it still scrambles
      {u"\u4E2D", std::u16string{char16_t(0x4E6C / 26 + 65), char16_t(0x4E6C % 26 + 65)}},  // 0x4E2D ^ 0x41
  };
  // Each unit x = plain ^ key becomes the two units 65 + x/26 and 65 + x%26. For example, 0x4E6C =
  // 20076 gives 837 and 69.
  for (const auto& c : cases) {
    EXPECT_EQ(ScrambleUnits(c.plain, key), c.scrambled);
  }
  EXPECT_EQ(UnscrambleUnits(u"BGBG", key), u"ab");
  EXPECT_EQ(UnscrambleUnits(u"BGBGQ", key), u"ab");  // an odd last letter is ignored
  EXPECT_EQ(UnscrambleUnits(u"BGCOBG", key), u"a");  // 66 ^ 'B' = 0 ends the text
  EXPECT_EQ(UnscrambleUnits(ScrambleUnits(u"\u4E2D\u6587", key), key), u"\u4E2D\u6587");
}

TEST(ScrambleTest, KeyComesFromTheMachineSettingWhenPresent) {
  velotest::MachineRoot root;
  const std::string def = kDefaultScrambleKey;
  // The built-in key is 70 printable ASCII characters with no space.
  EXPECT_EQ(def.size(), 70u);
  for (char c : def) EXPECT_TRUE(c > ' ' && c < 127) << c;
  EXPECT_EQ(LoadScrambleKey(), def);

  auto key = os::Registry::Default().CreateKey(os::Hive::LocalMachine, "SOFTWARE\\Tessel\\Orra-OutlookAddins");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetString("ScrambleKey", ""), os::RegResult::Ok);
  // An empty ScrambleKey value is ignored and the built-in key is used. A nonempty value replaces
  // it.
  EXPECT_EQ(LoadScrambleKey(), def);
  ASSERT_EQ(key->SetString("ScrambleKey", "site-key-42"), os::RegResult::Ok);
  EXPECT_EQ(LoadScrambleKey(), "site-key-42");

  // Once set, the site key drives ScrambleText, which must match ScrambleUnits called with that
  // key. An empty key is then refused and the current key kept.
  ASSERT_TRUE(SetScrambleKey(LoadScrambleKey()));
  EXPECT_EQ(UnscrambleText(ScrambleText("pw")), "pw");
  EXPECT_EQ(ScrambleText("pw"), os::Utf16ToUtf8Lossy(ScrambleUnits(u"pw", u"site-key-42")));
  EXPECT_FALSE(SetScrambleKey(""));
  EXPECT_EQ(GetScrambleKey(), "site-key-42");
  // The default key is restored and the value deleted, so later tests see the built-in key.
  SetScrambleKey(kDefaultScrambleKey);
  // The machine's registry on Windows: nothing stays for the next test.
  key->DeleteValue("ScrambleKey");
}

// Two processes saving a session at once (here: two threads, each with its
// own file object) leave one of the two sessions, never halves of both; and
// the account goes with its password.
TEST_F(AccountStoreTest, ValuesThatBelongTogetherAreWrittenTogether) {
  const std::string first(40, 'a'), second(40, 'b');
  // Twenty rounds of two threads writing the same file make a mixed result likely to show if
  // writes interleave.
  for (int round = 0; round < 20; ++round) {
    std::thread other([&] {
      CSettingInfoFile file;
      file.SetFile(m_path);
      file.SetSessionID(second);
      file.SetAccount("bob", "bob-password");
    });
    m_file.SetSessionID(first);
    m_file.SetAccount("alice", "alice-password");
    other.join();
    const std::string session = m_file.GetSessionID();
    // A session mixing a's and b's would mean its two halves came from different writers.
    EXPECT_TRUE(session == first || session == second) << "round " << round << ": " << session;
    // Name and password must both come from the same SetAccount call.
    EXPECT_EQ(m_file.GetAccountPwd(), m_file.GetAccountName() + "-password") << "round " << round;
  }
}

TEST_F(AccountStoreTest, AccountRecordIsOneWrite) {
  CSettingInfoFile::AccountRecord record{"carol", "pw", "https://svc.example", "session-1", 42, "https://dl"};
  ASSERT_TRUE(m_file.SetAccountRecord(record));
  EXPECT_EQ(m_file.GetAccountName(), "carol");
  EXPECT_EQ(m_file.GetAccountPwd(), "pw");
  EXPECT_EQ(m_file.GetServerUrl(), "https://svc.example");
  EXPECT_EQ(m_file.GetSessionID(), "session-1");
  // Writing the record also stamps the session time.
  EXPECT_GT(m_file.GetSessionIDUpdateTime(), 0);
  EXPECT_EQ(m_file.GetUserID(), 42);
  EXPECT_EQ(m_file.GetOrraDownloadUrl(), "https://dl");
  // A line break anywhere refuses the whole record: the old values stay.
  record.accountName = "mallory";
  record.downloadUrl = "https://dl\r\n[System]";
  // The record's earlier fields are valid, but the line break in downloadUrl refuses the whole
  // write, so the name stays carol.
  EXPECT_FALSE(m_file.SetAccountRecord(record));
  EXPECT_EQ(m_file.GetAccountName(), "carol");
}

// A data folder that is a link, or a store that is a link, is neither
// written through nor read: the target keeps its files and mode, and the
// refusal is logged.
TEST_F(AccountStoreTest, LinkedDataFolderOrStoreIsRefused) {
  VELO_SKIP_ON_WINDOWS("links are reparse points on Windows, which Wine does not make");
  const std::string target = os::Locations::Default().ProfileFolder() + "elsewhere/";
  ASSERT_TRUE(os::CreateDirectories(target));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::remove_all(m_folder);
  // The trailing slash is dropped so that the link takes the place of the store folder itself and
  // points at target.
  fs::create_directory_symlink(target, m_folder.substr(0, m_folder.size() - 1));
  LogCapture log;
  EXPECT_FALSE(m_file.SetAccount("alice", "pw"));
  EXPECT_FALSE(fs::exists(target + "Setting.ini"));
  // The target's 0755 mode is unchanged, so nothing was tightened through the link.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  EXPECT_NE(log.Text().find("refused"), std::string::npos);

  // A store that is a link to a file planted elsewhere is not read.
  fs::remove(m_folder.substr(0, m_folder.size() - 1));
  // The folder is recreated as a real owner-only folder, so only Setting.ini itself is a link.
  ASSERT_TRUE(os::PrepareOwnerOnlyFolder(m_folder));
  velotest::Spit(target + "planted.ini", "[Account]\r\nAccountName=mallory\r\nServerUrl=https://evil.example\r\n");
  fs::create_symlink(target + "planted.ini", m_path);
  // The planted values are not returned, and the getters give their empty defaults.
  EXPECT_EQ(m_file.GetAccountName(), "");
  EXPECT_EQ(m_file.GetServerUrl(), "");
}

}  // namespace
