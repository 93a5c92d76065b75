// The language files: lookups with both defaults and the 63-character cut,
// the choice of file by language, and the two files we ship.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "LanguageInfoFile.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "PluginsPlatform.h"
#include "Profile.h"
#include "Text.h"

namespace {

using platformtest::LogCapture;

// A UTF-16LE file with a byte-order mark, as the shipped files are stored.
std::string Utf16File(const std::string& utf8) {
  const std::u16string text = os::Utf8ToUtf16Lossy(utf8);
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class LanguageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platformtest::LogFolder(); }
  std::string Path(const char* name) { return m_root.path() + name; }
  velotest::MachineRoot m_root;
};

TEST_F(LanguageFileTest, MissingFileGivesTheDefaultTheFlagChooses) {
  for (bool chinese : {true, false}) {
    CLanguageInfoFile file(chinese);
    file.SetFile(Path("lang2052.ini"));
    for (const LangText* text : lang::kAll) {
      const std::string expected = os::TruncateUtf16Units(chinese ? text->chinese : text->english, 63);
      EXPECT_EQ(file.ReadText(*text), expected) << text->section << "/" << text->key;
    }
  }
  // As constructed without an argument, the flag is set.
  CLanguageInfoFile plain;
  plain.SetFile(Path("none.ini"));
  EXPECT_EQ(plain.ReadText(lang::kGroupCaption), "帐号设置");
}

TEST_F(LanguageFileTest, LookupRules) {
  const std::string seventy(70, 'x');
  velotest::Spit(Path("lang1033.ini"), Utf16File("[setting_dialog]\r\nGROUPCAPTION=Konten\r\nSave=\r\n"
                                                 "AccountName=" + seventy + "\r\n[Messages]\r\nother_err=一二三\r\n"));
  CLanguageInfoFile file(false);
  file.SetFile(Path("lang1033.ini"));
  LogCapture log;
  EXPECT_EQ(file.ReadSettingDialogText("GroupCaption", "帐号设置", "Account Settings"), "Konten");
  EXPECT_EQ(file.ReadSettingDialogText("Save", "保 存", "SAVE"), "");
  EXPECT_EQ(file.ReadSettingDialogText("AccountName", "帐号", "Account"), std::string(63, 'x'));
  EXPECT_EQ(file.ReadMessageText("other_err", "其他错误", "other errors!"), "一二三");
  EXPECT_EQ(file.ReadOutlookUIText("tsrl", "Tessel日历", "Lumen Calendar"), "Lumen Calendar");
  EXPECT_EQ(file.ReadCommonUIText("ButtonCancel", "取消", "Cancel"), "Cancel");
  EXPECT_EQ(file.ReadDownloadDialogText("info1", "无法绑定帐号", "Unable to bind account"), "Unable to bind account");
  // The English default of "OverTime" has 64 characters: its full stop is cut.
  const std::string overTime = file.ReadText(lang::kOverTime);
  EXPECT_EQ(overTime, "Connecting with Lumen service failed, please check your network");
  EXPECT_TRUE(log.Has("rdini[SETTING_DIALOG], Key[GroupCaption], rst[Konten]:0"));
  EXPECT_TRUE(log.Has("rdini[Messages], Key[OverTime], rst[" + overTime + "]:2"));
}

TEST_F(LanguageFileTest, FileFollowsTheSystemLanguage) {
  struct Case {
    const char* locale;
    std::uint16_t id;
    const char* file;
  } cases[] = {
      {"zh_CN.UTF-8", 2052, "lang2052.ini"}, {"zh_CN", 2052, "lang2052.ini"},   {"zh", 2052, "lang2052.ini"},
      {"zh-Hans", 2052, "lang2052.ini"},     {"zh_TW.UTF-8", 1028, "lang1033.ini"},
      {"zh_HK", 3076, "lang1033.ini"},       {"zh_SG.GB2312", 4100, "lang1033.ini"},
      {"en_US.UTF-8", 1033, "lang1033.ini"}, {"de_DE@euro", 1031, "lang1033.ini"},
      {"C", 1033, "lang1033.ini"},           {"POSIX", 1033, "lang1033.ini"},
  };
  for (const auto& c : cases) {
    const std::uint16_t id = CPluginsPlatform::LanguageIdFromLocale(c.locale);
    EXPECT_EQ(id, c.id) << c.locale;
    EXPECT_STREQ(CLanguageInfoFile::FileNameFor(id), c.file) << c.locale;
  }
}

// The shipped files: UTF-16 with a byte-order mark, every key of the programs
// present with a text that fits the 63-character cut, Chinese in one file and
// English in the other.
TEST_F(LanguageFileTest, ShippedFilesHoldEveryKey) {
  for (const char* name : {"lang2052.ini", "lang1033.ini"}) {
    const std::string path = std::string(VELO_LANG_DIR) + "/" + name;
    const std::string bytes = velotest::Slurp(path);
    ASSERT_GE(bytes.size(), 2u) << path;
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << name;
    const bool chinese = std::string(name) == "lang2052.ini";
    int withChinese = 0;
    for (const LangText* text : lang::kAll) {
      bool found = false;
      const std::string value = os::Profile::Default().GetString(text->section, text->key, "", path, 4096, &found);
      EXPECT_TRUE(found) << name << " " << text->section << "/" << text->key;
      EXPECT_FALSE(value.empty()) << name << " " << text->key;
      EXPECT_LE(os::Utf16Length(value), 63u) << name << " " << text->key;
      bool hasCjk = false;
      for (char16_t c : os::Utf8ToUtf16Lossy(value)) hasCjk = hasCjk || (c >= 0x4E00 && c <= 0x9FFF);
      withChinese += hasCjk;
      if (!chinese) {
        EXPECT_FALSE(hasCjk) << name << " " << text->key;
      }
    }
    // Names such as "Orra Outlook Plugin" and "English" stay Latin.
    if (chinese) {
      EXPECT_GE(withChinese, static_cast<int>(std::size(lang::kAll)) - 3);
    }
  }
}

TEST_F(LanguageFileTest, KeysAreUniquePerSection) {
  std::set<std::string> seen;
  for (const LangText* text : lang::kAll)
    EXPECT_TRUE(seen.insert(os::ToLowerAscii(std::string(text->section) + "/" + text->key)).second) << text->key;
}

}  // namespace
