/*
 * Tests os::Profile, which reads and writes sectioned key=value files. A table of read cases
 * covers section and key matching, line ends, quotes, buffer sizes, defaults and byte-order marks.
 * A table of write cases checks the exact bytes on POSIX and the read-back value everywhere.
 * Further tests cover refused writes that must leave the file untouched, DeleteKey, the locale's
 * character set, concurrent writers, and WriteStrings, which applies several entries as one
 * replacement. Every test gets a fresh root folder but shares Profile::Default().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "Profile.h"
#include "Text.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root;
  os::Profile& profile = os::Profile::Default();
  std::string File(const std::string& name = "Setting.ini") const { return root.path() + name; }
};

// buffer is a size in characters that includes the terminator: 4 keeps "abc", and 1 or 0 keeps
// nothing. found says whether the key exists, and the default is returned when it does not.
struct ReadCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  const char* def;
  std::size_t buffer;
  std::string expected;
  bool found;
};

// clang-format off
const ReadCase kReadCases[] = {
  {"plain",                 "[A]\r\nk=v\r\n",                    "A", "k", "d", 64, "v", true},
  {"section case",          "[Account]\r\nUser=x\r\n",           "aCCOUNT", "user", "d", 64, "x", true},
  {"blanks trimmed",        "  [A]  \r\n\t k \t=  v w \t\r\n",  "A", "k", "d", 64, "v w", true},
  {"blanks in brackets dropped", "[ A ]\r\nk=v\r\n",             "A", "k", "d", 64, "v", true},
  {"padded section name",   "[ Padded Section ]\r\nk=v\r\n",   "Padded Section", "k", "d", 64, "v", true},
  {"lookup names trimmed",  "[A]\r\nk=v\r\n",                    " A ", " k\t", "d", 64, "v", true},
  {"ctrl-z is a blank, cr cr lf two ends", "[A]\r\nk=v\x1A\r\r\n", "A", "k", "d", 64, "v", true},
  {"lf only",               "[A]\nk=v\n",                        "A", "k", "d", 64, "v", true},
  {"cr alone ends a line",  "[A]\rk=v\r",                        "A", "k", "d", 64, "v", true},
  {"mixed line ends",       "[A]\rx=1\nk=v\r\n[B]\rk=b",          "A", "k", "d", 64, "v", true},
  {"cr-only later section", "[A]\rk=a\r[B]\rk=b\r",              "B", "k", "d", 64, "b", true},
  {"no final newline",      "[A]\r\nk=v",                        "A", "k", "d", 64, "v", true},
  {"empty value",           "[A]\r\nk=\r\n",                     "A", "k", "d", 64, "", true},
  {"no equals gives default", "[A]\r\nk\r\nk=late\r\n",          "A", "k", "d", 64, "d", false},
  {"first key wins",        "[A]\r\nk=1\r\nK=2\r\n",              "A", "k", "d", 64, "1", true},
  {"value keeps later =",   "[A]\r\nk=a=b\r\n",                  "A", "k", "d", 64, "a=b", true},
  {"missing key",           "[A]\r\nk=v\r\n",                    "A", "x", "d", 64, "d", false},
  {"missing section",       "[A]\r\nk=v\r\n",                    "B", "k", "d", 64, "d", false},
  {"before any section",    "k=v\r\n[A]\r\n",                    "", "k", "d", 64, "d", false},
  {"key in other section",  "[B]\r\nk=v\r\n[A]\r\nj=1\r\n",      "A", "k", "d", 64, "d", false},
  {"only the first section counts", "[A]\r\nx=1\r\n[B]\r\nk=b\r\n[a]\r\nk=2\r\nx=3\r\n", "A", "k", "d", 64, "d", false},
  {"duplicate section first wins", "[A]\r\nx=1\r\n[a]\r\nx=3\r\n", "A", "x", "d", 64, "1", true},
  {"last bracket ends name", "[A]b]\r\nk=v\r\n",                 "A]b", "k", "d", 64, "v", true},
  {"text after bracket",    "[A] tail\r\nk=v\r\n",               "A", "k", "d", 64, "v", true},
  {"unclosed header is an entry", "[A]\r\n[B\r\nk=v\r\n",       "A", "k", "d", 64, "v", true},
  {"unclosed header found as key", "[A]\r\n[B=1\r\n",            "A", "[B", "d", 64, "1", true},
  {"semicolon not comment", "[A]\r\n;k=v\r\n",                   "A", ";k", "d", 64, "v", true},
  {"double quotes",         "[A]\r\nk=\"q v\"\r\n",              "A", "k", "d", 64, "q v", true},
  {"single quotes",         "[A]\r\nk='q'\r\n",                  "A", "k", "d", 64, "q", true},
  {"mismatched quotes",     "[A]\r\nk=\"q'\r\n",                 "A", "k", "d", 64, "\"q'", true},
  {"lone quote",            "[A]\r\nk=\"\r\n",                   "A", "k", "d", 64, "\"", true},
  {"empty quotes",          "[A]\r\nk=\"\"\r\n",                 "A", "k", "d", 64, "", true},
  {"inner quotes kept",     "[A]\r\nk=a\"b\"\r\n",               "A", "k", "d", 64, "a\"b\"", true},
  {"buffer cuts",           "[A]\r\nk=abcdef\r\n",               "A", "k", "d", 4, "abc", true},
  {"buffer cuts quoted",    "[A]\r\nk=\"abcdef\"\r\n",           "A", "k", "d", 4, "abc", true},
  {"quoted just fits",      "[A]\r\nk=\"abcdef\"\r\n",           "A", "k", "d", 8, "abcdef", true},
  {"quoted one short",      "[A]\r\nk=\"abcdef\"\r\n",           "A", "k", "d", 7, "abcde", true},
  {"empty key name",        "[A]\r\n=v\r\n",                   "A", "", "d", 64, "", false},
  {"buffer one",            "[A]\r\nk=abc\r\n",                  "A", "k", "d", 1, "", true},
  {"buffer zero",           "[A]\r\nk=abc\r\n",                  "A", "k", "d", 0, "", true},
  {"buffer counts utf16",   "[A]\r\nk=\xE4\xBC\x9A\xE8\xAE\xAE\xF0\x9F\x98\x80\r\n", "A", "k", "d", 4, "\xE4\xBC\x9A\xE8\xAE\xAE", true},
  {"default trailing spaces", "[A]\r\n",                         "A", "k", " d  ", 64, " d", false},
  {"default keeps tab",     "[A]\r\n",                           "A", "k", "d\t", 64, "d\t", false},
  {"default quoted",        "",                                  "A", "k", "'dq'  ", 64, "dq", false},
  {"default cut",           "",                                  "A", "k", "default", 4, "def", false},
  {"empty default",         "",                                  "A", "k", "", 64, "", false},
  {"utf8 bom",              "\xEF\xBB\xBF[A]\r\nk=\xE4\xBC\x9A\r\n", "A", "k", "d", 64, "\xE4\xBC\x9A", true},
  {"utf16le bom",           std::string("\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0\x1A\x4F\r\0\n\0", 22), "A", "k", "d", 64, "\xE4\xBC\x9A", true},
  {"utf16be bom",           std::string("\xFE\xFF\0[\0A\0]\0\n\0k\0=\0v", 16), "A", "k", "d", 64, "v", true},
};
// clang-format on

// Whether the file reads the same whatever the ANSI code page: a file
// without a byte-order mark is read in that page.
bool ReadsAlike(const std::string& content) {
  // rfind(prefix, 0) == 0 tests whether the content starts with one of the three byte-order marks.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0 || content.rfind("\xFF\xFE", 0) == 0 || content.rfind("\xFE\xFF", 0) == 0)
    return true;
  // Without a mark, any byte of 0x80 or above is read in the current code page, so the result
  // depends on it.
  for (unsigned char c : content)
    if (c >= 0x80) return false;
  return true;
}

TEST_F(ProfileTest, ReadRules) {
  for (const auto& c : kReadCases) {
    // Non-ASCII cases without a mark are skipped unless the code page is UTF-8.
    if (!ReadsAlike(c.content) && os::AnsiCodePage() != "UTF-8") continue;  // written for a UTF-8 page
    velotest::Spit(File(), c.content);
    // found starts as the opposite of the expected result, which proves that GetString sets it.
    bool found = !c.found;
    EXPECT_EQ(profile.GetString(c.section, c.key, c.def, File(), c.buffer, &found), c.expected) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST_F(ProfileTest, MissingFileGivesDefault) {
  bool found = true;
  EXPECT_EQ(profile.GetString("A", "k", "dflt", File("none.ini"), 64, &found), "dflt");
  EXPECT_FALSE(found);
}

struct WriteCase {
  const char* name;
  std::string before;  // "<none>" when the file is missing
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

// clang-format off
const WriteCase kWriteCases[] = {
  {"new file",              "<none>",                     "A", "k", "v", "[A]\r\nk=v\r\n"},
  {"new section",           "[A]\r\nk=v\r\n",             "B", "j", "w", "[A]\r\nk=v\r\n[B]\r\nj=w\r\n"},
  {"new section after blank", "[A]\r\nk=v\r\n\r\n",       "B", "j", "w", "[A]\r\nk=v\r\n\r\n[B]\r\nj=w\r\n"},
  {"new section no newline", "[A]\r\nk=v",                "B", "j", "w", "[A]\r\nk=v\r\n[B]\r\nj=w\r\n"},
  {"padded section reused", "[ Padded Section ]\r\nk=v\r\n", "Padded Section", "k", "w", "[ Padded Section ]\r\nk=w\r\n"},
  {"cr-only file replaced in place", "[A]\rk=old\rz=1\r",   "A", "k", "new", "[A]\rk=new\rz=1\r"},
  {"replace keeps case",    "[a]\r\n  KEY = old \r\nz=1\n", "A", "key", "new", "[a]\r\nKEY=new\r\nz=1\n"},
  {"replace keeps lf",      "[A]\nk=old\nz=1\n",          "A", "k", "new", "[A]\nk=new\nz=1\n"},
  {"replace no equals",     "[A]\r\nk\r\n",               "A", "k", "v", "[A]\r\nk=v\r\n"},
  {"new key after last line", "[A]\r\nk=v\r\n\r\n[B]\r\nx=1\r\n", "A", "j", "w", "[A]\r\nk=v\r\nj=w\r\n\r\n[B]\r\nx=1\r\n"},
  {"new key file end",      "[A]\r\nk=v",                 "A", "j", "w", "[A]\r\nk=v\r\nj=w\r\n"},
  {"new key first of dup",  "[A]\r\nx=1\r\n[A]\r\ny=2\r\n", "A", "j", "w", "[A]\r\nx=1\r\nj=w\r\n[A]\r\ny=2\r\n"},
  {"key only in later dup",  "[A]\r\nx=1\r\n[a]\r\nk=2\r\n", "A", "k", "3", "[A]\r\nx=1\r\nk=3\r\n[a]\r\nk=2\r\n"},
  {"cr at file end",        "[A]\r\nk=v\r",               "A", "j", "w", "[A]\r\nk=v\rj=w\r\n"},
  {"empty value",           "[A]\r\nk=v\r\n",             "A", "k", "", "[A]\r\nk=\r\n"},
  {"utf16 stays utf16",     std::string("\xFF\xFE[\0A\0]\0\r\0\n\0", 12), "A", "k", "\xE4\xBC\x9A",
                            std::string("\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0\x1A\x4F\r\0\n\0", 22)},
  {"utf8 bom kept",         "\xEF\xBB\xBF[A]\r\n",        "A", "k", "v", "\xEF\xBB\xBF[A]\r\nk=v\r\n"},
};
// clang-format on

TEST_F(ProfileTest, WriteRules) {
  for (const auto& c : kWriteCases) {
    // The file is deleted first, so each case starts from its own `before`.
    os::DeleteFile(File());
    if (c.before != "<none>") velotest::Spit(File(), c.before);
    EXPECT_TRUE(profile.WriteString(c.section, c.key, c.value, File())) << c.name;
    // On Windows the system writes the file, in its own layout (Wine's
    // rewrites every line); what reads back is the same everywhere.
    if (!velotest::IsWindows()) {
      EXPECT_EQ(velotest::Slurp(File()), c.after) << c.name;
    }
    // A buffer of 256 is larger than any value in the table.
    EXPECT_EQ(profile.GetString(c.section, c.key, "d", File(), 256), c.value) << c.name;
  }
}

TEST_F(ProfileTest, ValuesAreStoredWithoutLeadingBlanks) {
  ASSERT_TRUE(profile.WriteString("A", "k", " \t v w ", File()));
  // Leading blanks are dropped when writing, trailing ones are stored, and reading trims them.
  EXPECT_EQ(velotest::Slurp(File()), "[A]\r\nk=v w \r\n");
  EXPECT_EQ(profile.GetString("A", "k", "d", File(), 64), "v w");
}

TEST_F(ProfileTest, RefusedWritesLeaveTheFileAlone) {
  const std::string before = "[A]\r\nk=v\r\n";
  struct Case { const char* section; const char* key; const char* value; };
  // Refused: line breaks anywhere, '=' or a leading '[' in a key, ']' in a section, and an empty
  // key or section.
  const Case refused[] = {
      {"A", "k", "x\r\ny=1"}, {"A", "k", "x\n"}, {"A\n", "k", "v"}, {"A", "k\r", "v"},
      {"A", "k=j", "v"}, {"A", "[k", "v"}, {"A]", "k", "v"}, {"A", "", "v"}, {"", "k", "v"},
  };
  for (const auto& c : refused) {
    velotest::Spit(File(), before);
    EXPECT_FALSE(profile.WriteString(c.section, c.key, c.value, File())) << c.section << "/" << c.key << "/" << c.value;
    EXPECT_EQ(velotest::Slurp(File()), before);
  }
  // A missing folder is not created.
  EXPECT_FALSE(profile.WriteString("A", "k", "v", root.path() + "missing/Setting.ini"));

  // A read-only file keeps its values even for root, who could replace it.
  velotest::Spit(File(), before);
  // root could write despite mode 0444, so the refusal must come from the profile code honouring
  // the mode.
  ASSERT_EQ(::chmod(File().c_str(), 0444), 0);
  EXPECT_FALSE(profile.WriteString("A", "k", "new", File()));
  EXPECT_FALSE(profile.DeleteKey("A", "k", File()));
  EXPECT_FALSE(os::CanOpenForWriting(File()));
  EXPECT_EQ(velotest::Slurp(File()), before);
}

TEST_F(ProfileTest, DeleteKeyRemovesOneLine) {
  velotest::Spit(File(), "[A]\r\nk=v\r\nj=w\r\n");
  // Names match without regard to case. Deleting a missing key still succeeds and leaves the file
  // unchanged.
  EXPECT_TRUE(profile.DeleteKey("a", "K", File()));
  EXPECT_EQ(velotest::Slurp(File()), "[A]\r\nj=w\r\n");
  EXPECT_TRUE(profile.DeleteKey("A", "missing", File()));
  EXPECT_EQ(velotest::Slurp(File()), "[A]\r\nj=w\r\n");
}

TEST_F(ProfileTest, AnsiFilesUseTheLocalesCharacterSet) {
  VELO_SKIP_ON_WINDOWS("the ANSI code page follows the locale on POSIX only");
  const char* old = std::getenv("LC_ALL");
  // LC_ALL is saved as an optional so that an unset variable is unset again at the end.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  velotest::SetEnv("LC_ALL", "zh_CN.GB18030");
  velotest::Spit(File(), "[\xD5\xCB\xBB\xA7]\r\nName=\xBB\xE1\xD2\xE9\r\n");  // [U+8D26 U+6237] Name=U+4F1A U+8BAE
  EXPECT_EQ(profile.GetString("\xE8\xB4\xA6\xE6\x88\xB7", "name", "", File(), 64), "\xE4\xBC\x9A\xE8\xAE\xAE");
  // A buffer of 2 keeps one character and the terminator.
  EXPECT_EQ(profile.GetString("\xE8\xB4\xA6\xE6\x88\xB7", "name", "", File(), 2), "\xE4\xBC\x9A");
  EXPECT_TRUE(profile.WriteString("\xE8\xB4\xA6\xE6\x88\xB7", "Name", "\xE8\xAE\xAE", File()));
  // The written value is converted back into the file's character set.
  EXPECT_EQ(velotest::Slurp(File()), "[\xD5\xCB\xBB\xA7]\r\nName=\xD2\xE9\r\n");
  // A text the character set cannot hold is refused rather than mangled.
  velotest::SetEnv("LC_ALL", "de_DE.ISO-8859-1");
  // A character the set can hold is stored as its single byte, while the next write is refused and
  // the old value remains.
  EXPECT_TRUE(profile.WriteString("A", "k", "\xC3\xA4", File("latin.ini")));
  EXPECT_EQ(velotest::Slurp(File("latin.ini")), "[A]\r\nk=\xE4\r\n");
  EXPECT_FALSE(profile.WriteString("A", "k", "\xE4\xBC\x9A", File("latin.ini")));
  EXPECT_EQ(profile.GetString("A", "k", "", File("latin.ini"), 64), "\xC3\xA4");
  velotest::SetEnv("LC_ALL", saved);
}

TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
  // 4 threads write 25 keys each across 3 sections, 100 keys in all. Each write rewrites the whole
  // file, so a write that raced another could drop that writer's key, and all 100 must survive.
  constexpr int kThreads = 4, kKeys = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        if (!profile.WriteString("S" + std::to_string(k % 3), key, std::to_string(t * 1000 + k), File())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
      EXPECT_EQ(profile.GetString("S" + std::to_string(k % 3), key, "missing", File(), 64), std::to_string(t * 1000 + k));
    }
}

TEST_F(ProfileTest, WriteStringsChangesSeveralKeysInOneReplacement) {
  velotest::Spit(File(), "[A]\r\nold=1\r\nkeep=2\r\n");
  // A nullopt value deletes the key, and the leading blanks of "  2" are dropped. New keys go at
  // the ends of their sections, and section B is created.
  ASSERT_TRUE(profile.WriteStrings({{"A", "x", "1"}, {"B", "y", "  2"}, {"A", "old", std::nullopt}}, File()));
  EXPECT_EQ(velotest::Slurp(File()), "[A]\r\nkeep=2\r\nx=1\r\n[B]\r\ny=2\r\n");
}

TEST_F(ProfileTest, WriteStringsRefusesAllWhenOneEntryIsRefused) {
  velotest::Spit(File(), "[A]\r\nx=old\r\n");
  // One bad entry refuses the whole batch, so the valid x=new is not applied either.
  const std::vector<std::vector<os::ProfileEntry>> refused = {
      {{"A", "x", "new"}, {"A", "y", "line\nbreak"}},
      {{"A", "x", "new"}, {"A", "k=v", "1"}},
      {{"A", "x", "new"}, {"", "y", "1"}},
  };
  for (const auto& entries : refused) {
    EXPECT_FALSE(profile.WriteStrings(entries, File()));
    EXPECT_EQ(velotest::Slurp(File()), "[A]\r\nx=old\r\n");
  }
  ::chmod(File().c_str(), 0444);
  // A read-only file refuses the batch, and x keeps its old value.
  EXPECT_FALSE(profile.WriteStrings({{"A", "x", "new"}}, File()));
  EXPECT_EQ(profile.GetString("A", "x", "", File(), 64), "old");
}

// Values written together are never seen apart, by a reader of the file or
// by another writer's final result.
TEST_F(ProfileTest, ValuesWrittenTogetherAreNeverSeenApart) {
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, failures{0};
  // The reader keeps reading the whole file and compares the a= and b= values up to '\r'. A
  // difference would show a half-applied batch.
  std::thread reader([&] {
    while (!stop) {
      const std::string text = velotest::Slurp(File());
      const auto a = text.find("a="), b = text.find("b=");
      // The file may not exist yet, or may lack a key before the first write.
      if (a == std::string::npos || b == std::string::npos) continue;
      if (text.substr(a + 2, text.find('\r', a) - a - 2) != text.substr(b + 2, text.find('\r', b) - b - 2)) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string v = std::to_string(t) + "-" + std::to_string(i);
        if (!profile.WriteStrings({{"S", "a", v}, {"S", "b", v}}, File())) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  // Whichever writer finished last, its a and b values agree.
  EXPECT_EQ(profile.GetString("S", "a", "", File(), 64), profile.GetString("S", "b", "", File(), 64));
}

}  // namespace
