/*
 * Exercises the PluginLog file logger inside a temporary machine root: each test builds a log from
 * a sink, a per-file size limit, a total size limit and a level mask, opens it on a prefix and
 * folder, writes lines through WriteLog, then inspects what landed on disk. The fixture supplies a
 * folder two levels below the root and lists its regular files; OwnLogFiles narrows that list to
 * names shaped like the logger's own. Tests cover line layout, escaping, level filtering, rolling
 * to new files, deletion of the oldest own file over the total, code page conversion, permissions,
 * refusal of linked or foreign folders, truncation, threads and the process-wide log.
 */
#include "PluginLog.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "MachineRoot.h"
#include "Text.h"
#include "Time.h"

namespace fs = std::filesystem;

namespace {

// Shape of a name the logger makes for prefix "VeloPlugins": prefix, underscore, date, bracketed
// time with dashes, ".log". It checks digit counts only, so a name with month 13 would also match
// here, though the logger treats such names as not its own.
const char* const kNameRe = R"(VeloPlugins_\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}-\d{2}\]\.log)";

// Every path a test touches is built from root.path(), so files from one test never reach the real
// profile.
class PluginLogTest : public ::testing::Test {
 protected:
  // A folder two levels below the root, so that opening must create both.
  std::string Folder() const { return root.path() + "Users/tester/VeloPluginsLog/"; }

  // Regular files of the folder, sorted by name.
  std::vector<std::string> Files() const {
    // directory_iterator throws when the folder is missing, so Files and OwnLogFiles are only
    // called after Open created the folder or a test wrote into it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder()))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // Sorted by name, which for the timestamped names is also oldest first.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> OwnLogFiles() const {
    std::vector<std::string> own;
    for (const auto& n : Files())
      if (std::regex_match(n, std::regex(kNameRe))) own.push_back(n);
    return own;
  }

  // Only path() of the root is used here.
  velotest::MachineRoot root;
};

// File name of the local time `secondsFromNow` seconds from now.
std::string NameAt(const std::string& prefix, int secondsFromNow) {
  // Local time plus the offset, formatted like the logger's own names; at 10:00:00 an offset of 1
  // gives prefix + "_YYYY-MM-DD[10-00-01].log". localtime must match the logger's clock or the
  // names would never collide.
  std::time_t t = std::time(nullptr) + secondsFromNow;
  char buf[64];
  std::strftime(buf, sizeof buf, "_%Y-%m-%d[%H-%M-%S].log", std::localtime(&t));
  return prefix + buf;
}

TEST_F(PluginLogTest, LineCarriesTimeThreadLevelBareSourceNameAndLine) {
  // Mask 255 sets every level bit, so no line is filtered; the expected lines below show info as
  // 04, warning as 02 and error as 01.
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  EXPECT_TRUE(fs::is_directory(Folder()));

  // A POSIX path, a Windows path and a bare name must all be reduced to the file name alone in the
  // line.
  WriteLog(&log, "/home/build/src/addin/Connect.cpp", 42, PLUGINLOG_INFO, "OnConnection(%p) [%s] %d", nullptr,
           "a\xC3\xA9", -3);
  WriteLog(&log, "C:\\build\\src\\Dlg.cpp", 7, PLUGINLOG_ERROR, "%s", "second");
  WriteLog(&log, "Plain.cpp", 1, PLUGINLOG_WARNING, "third");

  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(kNameRe))) << files[0];
  EXPECT_EQ(log.currentFile(), Folder() + files[0]);

  char tid[16];
  // The id is formatted the same way the logger writes it, so the expectation agrees with the
  // logger only if both use "0x%08x".
  std::snprintf(tid, sizeof tid, "0x%08x", static_cast<unsigned>(os::CurrentThreadId()));
  const std::string time = R"(\d{2}:\d{2}:\d{2}\.\d{3},)";
  // A null %p is the C runtime's to spell: "(nil)" or zeros.
  const std::string expected = time + tid + R"(,04,Connect\.cpp\[42\]\tOnConnection\((\(nil\)|0+)\) \[a\xC3\xA9\] -3\r\n)" +
                               time + tid + R"(,01,Dlg\.cpp\[7\]\tsecond\r\n)" + time + tid +
                               R"(,02,Plain\.cpp\[1\]\tthird\r\n)";
  // Lines are stored in the ANSI code page (UTF-8 where the locale says so).
  const std::string text = os::AnsiToUtf8(velotest::Slurp(Folder() + files[0])).value_or("<not ANSI>");
  // regex_match covers the whole text, so an extra or missing line fails; each line is time with
  // milliseconds, thread id, two-digit level, name[line], a tab, the message and CR LF.
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

// A logged value (a mail's UID, a reply field) cannot end its line and write
// lines of its own: controls in it are written escaped, whoever logs.
TEST_F(PluginLogTest, ControlCharactersOfALoggedValueAreWrittenEscaped) {
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  const struct {
    const char* value;
    const char* written;
  } cases[] = {
      {"uid\r\n12:00:00.000,0x00000001,04,Connect.cpp[1]\tforged",
       "uid\\r\\n12:00:00.000,0x00000001,04,Connect.cpp[1]\\tforged"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"bell\a esc\x1B del\x7F vt\x0B", "bell\\x07 esc\\x1B del\\x7F vt\\x0B"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"plain \xC3\xA9 C:\\path", "plain \xC3\xA9 C:\\path"},  // letters and backslashes stay
  };
  // Values go in through %s, so escaping must apply to arguments, not only to the format string.
  for (const auto& c : cases) WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "value[%s]", c.value);
  const std::string text = os::AnsiToUtf8(velotest::Slurp(log.currentFile())).value_or("<not ANSI>");
  std::vector<std::string> lines;
  // Splits on CR LF; a CR LF left unescaped inside a value would produce more pieces than cases,
  // caught by the size check after the loop.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the tail is compared because the head of each line carries the time and thread id.
    const std::string tail = std::string("]\tvalue[") + cases[i].written + "]";
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << i;
    // A lone CR or LF left inside a line would still break the file into extra lines when read
    // elsewhere.
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << i;
  }
}

TEST_F(PluginLogTest, LevelMaskSelectsLines) {
  struct Case {
    std::uint32_t mask;
    int level;
    bool written;
  } cases[] = {
      {255, PLUGINLOG_WARNING, true}, {5, PLUGINLOG_WARNING, false}, {5, PLUGINLOG_ERROR, true},
      {5, PLUGINLOG_INFO, true},      {0, PLUGINLOG_ERROR, false},
  };
  for (const Case& c : cases) {
    // A separate folder per case, so a file made by an earlier case cannot make a filtered line
    // look written.
    const std::string folder = Folder() + std::to_string(c.mask) + "-" + std::to_string(c.level) + "/";
    PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, c.mask);
    ASSERT_TRUE(log.Open("VeloPlugins", folder));
    WriteLog(&log, "a.cpp", 1, c.level, "line");
    // A filtered line must leave no file; with mask 5 (4|1) a warning (2) gives 5&2 = 0 and
    // nothing is written, while info and error pass; mask 0 passes nothing.
    EXPECT_EQ(fs::exists(log.currentFile()) && !log.currentFile().empty(), c.written)
        << "mask " << c.mask << " level " << c.level;
  }
}

TEST_F(PluginLogTest, FileLargerThanMaxIsNotContinued) {
  PluginLog log(PLUGINLOG_SINK_FILE, 100, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  // 36 bytes of prefix ("hh:mm:ss.mmm,0x%08x,04,S.cpp[1]\t") + 42 + "\r\n" = 80.
  const std::string msg(42, 'x');
  WriteLog(&log, "S.cpp", 1, PLUGINLOG_INFO, "%s", msg.c_str());
  const std::string first = log.currentFile();
  ASSERT_EQ(fs::file_size(first), 80u);

  WriteLog(&log, "S.cpp", 1, PLUGINLOG_INFO, "%s", msg.c_str());
  // A file rolls only when its size before the line already exceeds the max: 80 <= 100 keeps it,
  // and 160 > 100 makes the third line start a new file, so a file may end one line past the
  // limit.
  EXPECT_EQ(log.currentFile(), first) << "80 is not larger than 100";
  EXPECT_EQ(fs::file_size(first), 160u);

  WriteLog(&log, "S.cpp", 1, PLUGINLOG_INFO, "%s", msg.c_str());
  EXPECT_NE(log.currentFile(), first);
  EXPECT_EQ(fs::file_size(first), 160u);
  EXPECT_EQ(fs::file_size(log.currentFile()), 80u);
  // Exactly two own files: the full one and the new one.
  EXPECT_EQ(OwnLogFiles().size(), 2u);
}

TEST_F(PluginLogTest, NewProcessNeverContinuesAnExistingFile) {
  // Files of "other processes" for this second and the next ones.
  std::vector<std::string> taken;
  // Names for this second and the next two cover a test run that crosses a second boundary before
  // Open picks its name.
  for (int s = 0; s < 3; ++s) {
    taken.push_back(NameAt("VeloPlugins", s));
    velotest::Spit(Folder() + taken.back(), "other process\r\n");
  }
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "mine");

  for (const std::string& name : taken) {
    EXPECT_NE(log.currentFile(), Folder() + name);
    // Existing files keep their content byte for byte; nothing is appended.
    EXPECT_EQ(velotest::Slurp(Folder() + name), "other process\r\n");
  }
  EXPECT_TRUE(std::regex_match(fs::path(log.currentFile()).filename().string(), std::regex(kNameRe)));
  EXPECT_NE(velotest::Slurp(log.currentFile()).find("mine\r\n"), std::string::npos);

  // A second "process" with the same settings starts its own file too.
  PluginLog next(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  // A second instance opened in the same second must find the name the first one took and choose
  // another.
  ASSERT_TRUE(next.Open("VeloPlugins", Folder()));
  WriteLog(&next, "a.cpp", 1, PLUGINLOG_INFO, "next");
  EXPECT_NE(next.currentFile(), log.currentFile());
  EXPECT_EQ(velotest::Slurp(log.currentFile()).find("next"), std::string::npos);
}

TEST_F(PluginLogTest, OverTheTotalEachLineDeletesTheOldestOwnFile) {
  const std::string filler(500, 'z');
  // Each name differs from an own log file in one way: other prefix, invalid date, no date, other
  // extension or a longer prefix, so none of them may ever be deleted.
  const std::vector<std::string> untouchable = {
      "Setting_2019-01-01[00-00-00].log",       // the other program's
      "OtherPlugin_2019-01-01[00-00-00].log",   // a prefix as long as ours
      "VeloPlugins_2019-13-01[00-00-00].log",   // no valid time (month 13)
      "VeloPlugins_2019-02-30[00-00-00].log",   // no valid time (30 February)
      "VeloPlugins_old.log",                    // no time at all
      "VeloPlugins_2018-01-01[00-00-00].txt",   // not a log file
      "VeloPluginsX_2018-01-01[00-00-00].log",  // another prefix that starts alike
  };
  for (const auto& n : untouchable) velotest::Spit(Folder() + n, filler);
  velotest::Spit(Folder() + "VeloPlugins_2020-01-01[00-00-00].log", filler);
  velotest::Spit(Folder() + "VeloPlugins_2021-06-01[12-00-00].log", filler);
  // A directory carrying the oldest valid own name must be passed over, not counted or removed.
  fs::create_directories(Folder() + "VeloPlugins_2010-01-01[00-00-00].log");  // a folder is skipped

  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, 100, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));

  // The total stays over 100 after deleting 2020, yet 2021 survives: each line removes at most one
  // file, the oldest own one.
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "one");
  EXPECT_FALSE(fs::exists(Folder() + "VeloPlugins_2020-01-01[00-00-00].log"));
  EXPECT_TRUE(fs::exists(Folder() + "VeloPlugins_2021-06-01[12-00-00].log")) << "one file per line";

  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "two");
  EXPECT_FALSE(fs::exists(Folder() + "VeloPlugins_2021-06-01[12-00-00].log"));

  for (const auto& n : untouchable) EXPECT_EQ(velotest::Slurp(Folder() + n), filler) << n;
  EXPECT_TRUE(fs::is_directory(Folder() + "VeloPlugins_2010-01-01[00-00-00].log"));
  EXPECT_NE(velotest::Slurp(log.currentFile()).find("two\r\n"), std::string::npos);
}

TEST_F(PluginLogTest, UnderTheTotalNothingIsDeleted) {
  velotest::Spit(Folder() + "VeloPlugins_2020-01-01[00-00-00].log", std::string(500, 'z'));
  // The existing file alone is exactly 500; deletion starts only when the counted total is
  // strictly more than the limit.
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, 500, 255);  // equal is not over
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "one");
  EXPECT_TRUE(fs::exists(Folder() + "VeloPlugins_2020-01-01[00-00-00].log"));
}

// Only the 7-byte own file and the new lines count, staying under 200; counting the 5000-byte
// files would have deleted the own one.
TEST_F(PluginLogTest, TotalCountsOnlyOwnFilesWithAValidTime) {
  // Big files that are not this program's (or carry no valid time) do not
  // count: with them the total would be far over the limit.
  for (const char* n : {"Setting_2019-01-01[00-00-00].log", "VeloPlugins_2019-13-01[00-00-00].log",
                        "VeloPlugins_old.log", "VeloPluginsX_2018-01-01[00-00-00].log"})
    velotest::Spit(Folder() + n, std::string(5000, 'z'));
  velotest::Spit(Folder() + "VeloPlugins_2020-01-01[00-00-00].log", "small\r\n");
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, 200, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "one");
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "two");
  EXPECT_TRUE(fs::exists(Folder() + "VeloPlugins_2020-01-01[00-00-00].log"));
}

TEST_F(PluginLogTest, FilesAddedOrGrownBetweenLinesCountAtTheNextLines) {
  // The folder is not read again for every line: what changed in it since
  // the last line must still count.
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, 1000, 255);
  // A limit of 1000 leaves room for the first lines, so only later changes can push the total
  // over.
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "one");
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "two");
  ASSERT_EQ(OwnLogFiles().size(), 1u);

  // Another process's file of ours appears and takes the total over the limit.
  const std::string added = Folder() + "VeloPlugins_2020-01-01[00-00-00].log";
  // A file appearing after Open must enter the total at the next line, which then deletes it as
  // the oldest.
  velotest::Spit(added, std::string(2000, 'z'));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "three");
  EXPECT_FALSE(fs::exists(added));

  // An older file of ours that is already there grows past the limit.
  const std::string grown = Folder() + "VeloPlugins_2019-01-01[00-00-00].log";
  // Small at first, so the line after it deletes nothing and the file is already known to the
  // logger.
  velotest::Spit(grown, "small\r\n");
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "four");
  ASSERT_TRUE(fs::exists(grown));
  velotest::Spit(grown, std::string(2000, 'z'));
  // Seen at the latest a second later, when the last count is too old.
  const std::uint64_t end = os::MonotonicMillis() + 5000;
  // Growth of a file already counted is only picked up when the logger counts again; lines keep
  // coming for up to five seconds until the deletion is seen.
  while (fs::exists(grown) && os::MonotonicMillis() < end) {
    WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "more");
    os::SleepMillis(50);
  }
  EXPECT_FALSE(fs::exists(grown));
  // The current file is never the one deleted, so the line written before the deletions is still
  // there.
  EXPECT_NE(velotest::Slurp(log.currentFile()).find("four\r\n"), std::string::npos);
}

TEST_F(PluginLogTest, AFileStaysCurrentUntilItsOwnLinesPassTheMaxFileSize) {
  // The size is kept from the writes themselves; the result is the same as
  // measuring the file before each line.
  PluginLog log(PLUGINLOG_SINK_FILE, 200, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "%s", std::string(20, 'a').c_str());
  const std::string first = log.currentFile();
  std::uintmax_t size = fs::file_size(first);
  // Twenty-letter lines are added while the measured size is at most 200; each must stay in the
  // first file, proving the kept size matches the real one.
  while (size <= 200) {
    WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "%s", std::string(20, 'a').c_str());
    ASSERT_EQ(log.currentFile(), first);
    size = fs::file_size(first);
  }
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "next");
  EXPECT_NE(log.currentFile(), first);
  // The first file is left exactly as it was when the new one started.
  EXPECT_EQ(fs::file_size(first), size);
}

TEST_F(PluginLogTest, OldestFileHeldByAnotherWriterIsSkippedNotDeleted) {
  const std::string oldest = Folder() + "VeloPlugins_2020-01-01[00-00-00].log";
  const std::string next = Folder() + "VeloPlugins_2021-01-01[00-00-00].log";
  velotest::Spit(oldest, std::string(500, 'z'));
  velotest::Spit(next, std::string(500, 'z'));
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, 100, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  {
    // Held open, the oldest file cannot be deleted; the next-oldest must still survive, as only
    // the oldest is tried.
    const velotest::HeldFile held(oldest);
    ASSERT_TRUE(held.held());
    WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "one");
    EXPECT_TRUE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(next)) << "only the oldest file is ever a candidate";
  }
  // Once released, the following line deletes the oldest as usual.
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "two");
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(next));
}

TEST_F(PluginLogTest, LinesAreStoredInANonUtf8CodePageWithQuestionMarks) {
  // The locale chooses the page on POSIX; Windows has the system's page
  // (Western European on these test machines).
  const char* old = std::getenv("LC_ALL");
  // The old LC_ALL is kept so the change can be undone after the write.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (velotest::IsWindows()) {
    // On Windows the page cannot be chosen, so the test runs only where it is the Western European
    // one.
    if (os::AnsiCodePage() != "CP1252") GTEST_SKIP() << "needs the Western European ANSI code page, not " << os::AnsiCodePage();
  } else {
    velotest::SetEnv("LC_ALL", "en_US.ISO-8859-1");
  }
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  // e acute is in the page; a CJK letter and an emoji (two UTF-16 units) are not.
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "caf\xC3\xA9 \xE4\xBC\x9A \xF0\x9F\x98\x80 [%s]", "\xC3\xBC");
  // Restored right after the write; reading the file no longer depends on the locale.
  if (!velotest::IsWindows()) velotest::SetEnv("LC_ALL", saved);
  const std::string text = velotest::Slurp(log.currentFile());
  // Expected bytes in the single-byte page: e acute as one byte, the CJK letter as one '?', the
  // emoji as two, one per UTF-16 unit; the argument is converted the same way.
  EXPECT_NE(text.find("\tcaf\xE9 ? ?? [\xFC]\r\n"), std::string::npos) << text;
}

TEST_F(PluginLogTest, LineLostWhenTheFileCannotBeOpenedTheNextOneTriesAgain) {
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "first");
  const std::string file = log.currentFile();
  // A read-only file makes the next open for appending fail.
  fs::permissions(file, fs::perms::owner_read);
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "lost");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // With write access back, the same file is opened again rather than a new one.
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "third");
  EXPECT_EQ(log.currentFile(), file);
  const std::string text = velotest::Slurp(file);
  EXPECT_NE(text.find("first\r\n"), std::string::npos);
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("third\r\n"), std::string::npos);
  // A failed open drops the line without rolling to a new file.
  EXPECT_EQ(OwnLogFiles().size(), 1u);
}

TEST_F(PluginLogTest, FolderAndFilesAreTheOwnersOnly) {
  VELO_SKIP_ON_WINDOWS("owner-only is an access list on Windows, which Wine does not enforce or show");
  fs::create_directories(Folder());
  // Group and others may read the folder before Open; Open must narrow it to the owner.
  fs::permissions(Folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);  // as an earlier version left it
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "account[alice]");
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log.currentFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A fresh root lets Open make the folders itself; the last folder made must be owner-only too.
  velotest::MachineRoot fresh;
  const std::string made = fresh.path() + "a/b/";
  PluginLog second(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(second.Open("VeloPlugins", made));
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The data folder above the log folder, or the log folder itself, replaced
// by a link or made by another user: nothing is written or tightened there.
TEST_F(PluginLogTest, LinkedOrForeignDataFolderGetsNoLines) {
  VELO_SKIP_ON_WINDOWS("links are reparse points on Windows, which Wine does not make; another user's folder needs a second account");
  const std::string profile = root.path() + "Users/tester/";
  const std::string target = root.path() + "elsewhere/";
  struct Case {
    const char* name;
    const char* link;     // made a link to `target`, relative to the profile
    const char* foreign;  // made a folder of uid 65534, relative to the profile
  };
  const Case cases[] = {
      {"linked data folder", "TesselOrraPlugins", nullptr},
      {"linked log folder", "TesselOrraPlugins/VeloPluginsLog", nullptr},
      {"foreign data folder", nullptr, "TesselOrraPlugins"},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (c.foreign) continue;  // another user's folder needs a second account: a real Windows machine
#else
    // Giving a folder to another uid needs root, so that case is skipped otherwise.
    if (c.foreign && ::geteuid() != 0) continue;  // handing a folder to another user needs root
#endif
    // Each case rebuilds the profile and the target so links or owners from the last case do not
    // carry over.
    fs::remove_all(profile);
    fs::remove_all(target);
    fs::create_directories(target);
    // The target gets every permission, so any tightening by the logger shows up in the check
    // below.
    fs::permissions(target, fs::perms::all);
    fs::create_directories(profile + "TesselOrraPlugins");
    if (c.link) {
      fs::remove_all(profile + c.link);
      fs::create_directory_symlink(target, profile + c.link);
    }
#ifndef _WIN32
    if (c.foreign) {
      ASSERT_EQ(::chown((profile + c.foreign).c_str(), 65534, 65534), 0) << c.name;
    }
#endif

    PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
    // Open must refuse the folder, and WriteLog after a refused Open must write nothing.
    EXPECT_FALSE(log.Open("VeloPlugins", profile + "TesselOrraPlugins/VeloPluginsLog/")) << c.name;
    WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "account[alice]");
    // Empty target and unchanged permissions show that nothing reached the place the link points
    // to.
    EXPECT_TRUE(fs::is_empty(target)) << c.name;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::all) << c.name;
  }
}

TEST_F(PluginLogTest, OpenFailsWhenTheFolderCannotBeMadeOrThePrefixIsTooLong) {
  velotest::Spit(root.path() + "plainfile", "x");
  PluginLog blocked(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  // The folder cannot exist under a regular file, so Open fails and leaves no folder behind.
  EXPECT_FALSE(blocked.Open("VeloPlugins", root.path() + "plainfile/logs/"));
  EXPECT_FALSE(fs::exists(root.path() + "plainfile/logs"));

  PluginLog longPrefix(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  // A 261-character prefix is refused while 200 is accepted.
  EXPECT_FALSE(longPrefix.Open(std::string(261, 'p'), Folder()));
  PluginLog okPrefix(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  EXPECT_TRUE(okPrefix.Open(std::string(200, 'p'), Folder()));

  // Without the file sink nothing on disk matters.
  PluginLog consoleOnly(PLUGINLOG_SINK_CONSOLE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  // With only the console sink, Open succeeds even where the folder cannot be made.
  EXPECT_TRUE(consoleOnly.Open("VeloPlugins", root.path() + "plainfile/logs/"));
}

TEST_F(PluginLogTest, WithoutFolderThePrefixIsTheFile) {
  const std::string path = root.path() + "a/b/plugin.txt";
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  // With an empty folder the prefix is the full file path, used without any timestamp.
  ASSERT_TRUE(log.Open(path, ""));
  EXPECT_TRUE(fs::is_directory(root.path() + "a/b"));
  // Open creates the parent folders but not the file; the first line creates it.
  EXPECT_FALSE(fs::exists(path)) << "the file itself is not made a folder";
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "hello");
  EXPECT_EQ(log.currentFile(), path);
  EXPECT_NE(velotest::Slurp(path).find("hello\r\n"), std::string::npos);
}

TEST_F(PluginLogTest, TooLongMessageIsCutToTheLineBufferOnACharacterBoundary) {
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  const std::string ascii(10000, 'a');
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "%s", ascii.c_str());
  std::string text = velotest::Slurp(log.currentFile());
  // The single line fills the buffer exactly, and its last bytes are still "a\r\n": the message is
  // cut, not the line ending.
  EXPECT_EQ(text.size(), PluginLog::kLineBufferSize);
  EXPECT_EQ(text.substr(text.size() - 3), "a\r\n");

  std::string accents;
  // 5000 two-byte letters exceed the buffer whether the page uses one or two bytes per letter.
  for (int i = 0; i < 5000; ++i) accents += "\xC3\xA9";  // over the buffer in any page
  WriteLog(&log, "a.cpp", 1, PLUGINLOG_INFO, "%s", accents.c_str());
  // The cut is made on the line as written, in the ANSI code page (one byte
  // per letter in a Western page, two in UTF-8).
  const std::string written = velotest::Slurp(log.currentFile()).substr(PluginLog::kLineBufferSize);
  const std::string letter = os::Utf8ToAnsi("\xC3\xA9").value_or("?");
  ASSERT_LE(written.size(), PluginLog::kLineBufferSize);
  // The line may be shorter than the buffer by less than one letter: with a two-byte letter,
  // kLineBufferSize - 1 or kLineBufferSize bytes; with a one-byte letter, exactly kLineBufferSize.
  EXPECT_GE(written.size(), PluginLog::kLineBufferSize + 1 - letter.size());
  EXPECT_EQ(written.substr(written.size() - letter.size() - 2), letter + "\r\n") << "no character split";
}

TEST_F(PluginLogTest, LinesOfConcurrentThreadsNeverInterleave) {
  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, 255);
  ASSERT_TRUE(log.Open("VeloPlugins", Folder()));
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      // The source line number is the thread index, so a line whose [n] differs from "thread n"
      // shows text of two threads mixed.
      for (int i = 0; i < kLines; ++i) WriteLog(&log, "t.cpp", t, PLUGINLOG_INFO, "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();

  const std::string text = velotest::Slurp(log.currentFile());
  const std::regex line(R"(\d{2}:\d{2}:\d{2}\.\d{3},0x[0-9a-f]{8},04,t\.cpp\[(\d)\]\tthread (\d) line \d+\r\n)");
  int count = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // As many line feeds as matched lines: no fragments outside whole lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
}

// The process-wide object can be made only once, so one test covers it.
TEST_F(PluginLogTest, ProcessWideLogIsCreatedOnce) {
  // No process-wide log exists before CreatePluginLog succeeds.
  EXPECT_EQ(GetPluginLog(), nullptr);
  // With no log, the macros write nothing and do not fail.
  LOG_INFO("nobody hears %d", 1);  // no log: skipped

  velotest::Spit(root.path() + "plainfile", "x");
  EXPECT_FALSE(CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", root.path() + "plainfile/logs/",
                               kPluginLogMaxFileSize, kPluginLogMaxTotalSize, kPluginLogLevelMask));
  // A failed create leaves no log, so a later create can still succeed.
  EXPECT_EQ(GetPluginLog(), nullptr);

  ASSERT_TRUE(CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", Folder(), kPluginLogMaxFileSize,
                              kPluginLogMaxTotalSize, kPluginLogLevelMask));
  PluginLog* log = GetPluginLog();
  ASSERT_NE(log, nullptr);
  // A second create reports success but keeps the first log, its folder and settings; its own
  // folder is never made.
  EXPECT_TRUE(CreatePluginLog(PLUGINLOG_SINK_FILE, "Setting", Folder() + "other/", 1, 1, 0));
  EXPECT_EQ(GetPluginLog(), log);
  EXPECT_EQ(log->folder(), Folder());

  LOG_INFO("info %s", "i");
  LOG_WARN("warn %d", 2);
  LOG_ERROR("error");
  const std::string text = velotest::Slurp(log->currentFile());
  // The macros pass this file's bare name and line, and each level keeps its two-digit code.
  EXPECT_NE(text.find(",04,PluginLog_test.cpp["), std::string::npos) << text;
  EXPECT_NE(text.find("]\tinfo i\r\n"), std::string::npos);
  EXPECT_NE(text.find(",02,PluginLog_test.cpp["), std::string::npos);
  EXPECT_NE(text.find(",01,PluginLog_test.cpp["), std::string::npos);
  EXPECT_EQ(text.find("nobody"), std::string::npos);
  EXPECT_FALSE(fs::exists(Folder() + "other"));
}

}  // namespace
