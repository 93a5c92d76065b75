// The update log: configuration, record format byte for byte, levels, locks,
// file names, closing and the folder trimming.

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "FileSystem.h"
#include "Identity.h"
#include "KernelObjects.h"
#include "MachineRoot.h"
#include "Registry.h"
#include "UpdateLog.h"
#include "UpdaterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using velotest::Slurp;
using velotest::Spit;

TEST(UpdateLogFormat, CsvQuoteTable) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvQuote(c.in), c.out) << c.in;
}

TEST(UpdateLogFormat, RecordIsByteForByte) {
  os::LocalTime t;
  t.hour = 9; t.minute = 5; t.second = 7; t.millisecond = 41;
  EXPECT_EQ(FormatLogRecord(t, "Brisk", "C:\\src\\UpdateDriver.cpp", 88, 4, "begin DoDownload"),
            "09:05:07:041 , Brisk , \"\\UpdateDriver.cpp : 88\" , 4 , \"begin DoDownload\"\r\n");
  EXPECT_EQ(FormatLogRecord(t, "Update", "/x/Http.cpp", 3, 2, "Error 0x80004005."),
            "09:05:07:041 , Update , \"/Http.cpp : 3\" , 2 , \"Error 0x80004005.\"\r\n");
  // Line breaks become blanks, so a record stays on one line.
  EXPECT_EQ(FormatLogRecord(t, "Brisk", "plain.cpp", 1, 5, "a\r\nb,\"c\""),
            "09:05:07:041 , Brisk , \"plain.cpp : 1\" , 5 , \"a  b,\"\"c\"\"\"\r\n");
}

TEST(UpdateLogFormat, LockAndFileNames) {
  EXPECT_EQ(UpdateLogMutexName("orra_bkupd.exe"), "Local\\Lumen_Kelp_Log_Mutex_For_update");
  EXPECT_EQ(UpdateLogMutexName("orra_bkupdserv.exe"), "Local\\Lumen_Kelp_Log_Mutex_For_update");
  EXPECT_EQ(UpdateLogMutexName("orra_RegBrisk.exe"), "Local\\Lumen_Kelp_Log_Mutex_For_update");
  EXPECT_EQ(UpdateLogMutexName("test_updater"), "Local\\Lumen_Kelp_Log_Mutex");
  os::LocalTime t{2026, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(UpdateLogFileName("orra_bkupd.exe", t), "orra_bkupd_2026-03-04[05-06-07-008].log");
}

TEST(UpdateLogConfig, DefaultsOfMissingFileAndMissingElements) {
  velotest::MachineRoot root;
  LogConfig missing = ReadLogConfig(root.path() + "none.xml");
  EXPECT_FALSE(missing.processSecurity);
  EXPECT_EQ(missing.logFolderSize, 100000000);
  EXPECT_DOUBLE_EQ(missing.logFolderCleanScale, 0.4);
  EXPECT_EQ(missing.logLevel, 4);

  Spit(root.path() + "damaged.xml", "<LogConfig><LogLevel>6</Log");
  EXPECT_EQ(ReadLogConfig(root.path() + "damaged.xml").logFolderSize, 100000000);

  Spit(root.path() + "partial.xml", "<Root><LogConfig><LogLevel>6</LogLevel></LogConfig></Root>");
  LogConfig partial = ReadLogConfig(root.path() + "partial.xml");
  EXPECT_EQ(partial.logFolderSize, 0);
  EXPECT_DOUBLE_EQ(partial.logFolderCleanScale, 0.0);
  EXPECT_EQ(partial.logLevel, 6);

  Spit(root.path() + "full.xml",
       "<?xml version=\"1.0\"?><x><LogConfig><ProcessSecurity>1</ProcessSecurity><LogFolderDir>C:\\x</LogFolderDir>"
       "<LogFolderSize>5000</LogFolderSize><LogFolderCleanScale>0.25</LogFolderCleanScale>"
       "<LogLevel>9</LogLevel></LogConfig></x>");
  LogConfig full = ReadLogConfig(root.path() + "full.xml");
  EXPECT_TRUE(full.processSecurity);
  EXPECT_EQ(full.logFolderSize, 5000);
  EXPECT_DOUBLE_EQ(full.logFolderCleanScale, 0.25);
  EXPECT_EQ(full.logLevel, 4);
  EXPECT_FALSE(full.levelValid);
}

// A program inside an installation's "Update" folder, with its LogConfig.xml.
struct InstalledProgram {
  explicit InstalledProgram(const velotest::MachineRoot& root, const std::string& config) {
    install = root.path() + "Program Files (x86)/Tessel/Install/";
    program = install + "Update/orra_bkupd.exe";
    if (!config.empty()) Spit(install + "LogConfig.xml", config);
  }
  std::string install, program;
};

// The profile folder whose log the process user writes: found by the log
// itself inside a machine root; on Windows, which has none, the root's
// folder of that user given by name, so that nothing lands in the real profile.
std::string ProcessProfile(const velotest::MachineRoot& root) {
  return velotest::IsWindows() ? root.path() + "Users/" + root.user() + "/" : std::string();
}

std::string Config(int level, int processSecurity = 0) {
  return "<LogConfig><ProcessSecurity>" + std::to_string(processSecurity) + "</ProcessSecurity><LogLevel>" +
         std::to_string(level) + "</LogLevel><LogFolderSize>1000000</LogFolderSize></LogConfig>";
}

TEST(UpdateLogFile, HeaderAndRecordsLineByLine) {
  velotest::MachineRoot root("SYSTEM", true);
  InstalledProgram prog(root, Config(4, 1));
  CUpdateLog log(prog.program, ProcessProfile(root));
  auto write = [&log](int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log.Write("Brisk", "/src/UpdateDriver.cpp", 42, level, fmt, args);
    va_end(args);
  };
  write(4, "begin %s", "DoUpdate");
  write(5, "detail not written at level 4");
  write(2, "failed, twice: \"%d\"", 2);
  log.WriteError(static_cast<std::int32_t>(0x80004005u), "Update", "C:\\Http.cpp", 7);

  const std::string file = log.currentFile();
  EXPECT_TRUE(std::regex_search(os::BaseName(file),
                                std::regex(R"(^orra_bkupd_\d{4}-\d\d-\d\d\[\d\d-\d\d-\d\d-\d{3}\]\.log$)")))
      << file;
  EXPECT_EQ(os::DirName(file), root.path() + "Users/SYSTEM/TesselOrraPlugins/UpdateLog/");
  const std::string text = Slurp(file);
  const std::regex line(R"(^\d\d:\d\d:\d\d:\d{3} , (Brisk|Update) , "[^"]+ : \d+" , \d , .*$)");
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "RecordDateTime,ModuleName,FileNameAndLineNum,LogLevel,Description");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
  EXPECT_NE(lines[1].find(" , Brisk , \"/UpdateDriver.cpp : 42\" , 4 , \"begin DoUpdate\""), std::string::npos);
  EXPECT_NE(lines[2].find(" , 2 , \"failed, twice: \"\"2\"\"\""), std::string::npos);
  EXPECT_NE(lines[3].find(" , Update , \"\\Http.cpp : 7\" , 2 , \"Error 0x80004005.\""), std::string::npos);
}

TEST(UpdateLogFile, LevelSixWritesEverythingAndCloseStartsANewFile) {
  velotest::MachineRoot root("SYSTEM", true);
  InstalledProgram prog(root, Config(6));
  CUpdateLog log(prog.program, ProcessProfile(root));
  auto write = [&log](int level, const char* text) {
    auto call = [&](const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      log.Write("Brisk", "a.cpp", 1, level, fmt, args);
      va_end(args);
    };
    call("%s", text);
  };
  write(5, "detail");
  write(6, "more detail");
  const std::string first = log.currentFile();
  EXPECT_NE(Slurp(first).find("more detail"), std::string::npos);
  log.CloseLog();
  EXPECT_FALSE(log.initialised());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write(4, "after close");
  EXPECT_NE(log.currentFile(), first);
  EXPECT_EQ(Slurp(first).find("after close"), std::string::npos);
  EXPECT_NE(Slurp(log.currentFile()).find("after close"), std::string::npos);
}

TEST(UpdateLogFile, LevelOutOfRangeOpensNoLog) {
  velotest::MachineRoot root("SYSTEM", true);
  InstalledProgram prog(root, Config(7));
  CUpdateLog log(prog.program, ProcessProfile(root));
  EXPECT_EQ(log.InitLog(), kLogInvalidArg);
  EXPECT_FALSE(log.initialised());
  EXPECT_TRUE(log.currentFile().empty());
}

TEST(UpdateLogFile, MissingConfigUsesDefaultsAndMachineInstallFolder) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  velotest::MachineRoot root("SYSTEM", true);
  // Outside an "Update" folder the configuration comes from HKLM only.
  const std::string install = root.path() + "Program Files (x86)/Tessel/Office/";
  Spit(install + "LogConfig.xml", Config(6));
  CUpdateLog log(root.path() + "elsewhere/tool.exe");
  ASSERT_EQ(log.InitLog(), kLogOk);
  EXPECT_EQ(log.config().logLevel, 4);
  EXPECT_EQ(log.config().logFolderSize, 100000000);
  log.CloseLog();

  auto key = os::Registry::Default().CreateKey(os::Hive::LocalMachine, "Software\\Tessel\\OfficeAddins");
  ASSERT_TRUE(key);
  key->SetString("InstallPath", install);
  CUpdateLog configured(root.path() + "elsewhere/tool.exe");
  ASSERT_EQ(configured.InitLog(), kLogOk);
  EXPECT_EQ(configured.config().logLevel, 6);
}

TEST(UpdateLogFile, ARecordWaitsForTheProcessLockNoLongerThanItsLimit) {
  velotest::MachineRoot root("SYSTEM", true);
  InstalledProgram prog(root, Config(4, 1));
  CUpdateLog log(prog.program, ProcessProfile(root));
  log.SetLockWaitLimitMs(300);
  auto write = [&log](const char* text) {
    auto call = [&](const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      log.Write("Brisk", "a.cpp", 1, 4, fmt, args);
      va_end(args);
    };
    call("%s", text);
  };
  write("before");
  ASSERT_TRUE(log.initialised());

  // Another thread holds the processes' mutex (as a stuck writer of another
  // process would) until this one is done, or for 20 s at most.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder([&] {
    auto mutex = os::KernelObjects::Default().CreateMutex(UpdateLogMutexName("orra_bkupd.exe"), false);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(5000), os::WaitResult::Signaled);
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    mutex->Release();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  write("dropped while the lock is held");
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  write("after");
  const std::string text = Slurp(log.currentFile());
  EXPECT_EQ(text.find("dropped while the lock is held"), std::string::npos);
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("after"), std::string::npos);
}

TEST(UpdateLogFile, AFailedStartIsTriedAgainOnlyUnderTheSameIdentity) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the root's users, profiles and fresh registry
  velotest::MachineRoot root("SYSTEM", true);
  InstalledProgram prog(root, Config(4));
  const std::string profile = root.path() + "Users/alice/";
  const std::string folder = profile + "TesselOrraPlugins/UpdateLog/";
  CUpdateLog log(prog.program, profile);
  auto write = [&log](const char* text) {
    auto call = [&](const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      log.Write("Brisk", "a.cpp", 1, 4, fmt, args);
      va_end(args);
    };
    call("%s", text);
  };
  // The user made the log folder a plain file: the start as that user fails.
  Spit(profile + "TesselOrraPlugins/UpdateLog", "not a folder");
  {
    auto alice = os::Identity::Default().ActAs("alice");
    ASSERT_TRUE(alice);
    write("as alice");
    EXPECT_FALSE(log.initialised());
  }
  // Whatever stands there now, a thread of the service's account does not try again.
  fs::remove(profile + "TesselOrraPlugins/UpdateLog");
  write("as the process's account");
  EXPECT_FALSE(log.initialised());
  EXPECT_FALSE(os::FileExists(folder));
  // The user's own identity does.
  {
    auto alice = os::Identity::Default().ActAs("alice");
    write("as alice again");
  }
  ASSERT_TRUE(log.initialised());
  EXPECT_EQ(os::DirName(log.currentFile()), folder);
  write("any thread once it is open");
  EXPECT_NE(Slurp(log.currentFile()).find("any thread once it is open"), std::string::npos);
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(UpdateLogTrim, OnlyFilesOlderOrNewerThanFourteenDaysGo) {
  velotest::MachineRoot root;
  const std::string folder = root.path() + "logs/";
  const std::string kb(1000, 'x');
  Spit(folder + "old1.log", kb);
  Spit(folder + "old2.log", kb);
  Spit(folder + "recent.log", kb);
  Spit(folder + "future.log", kb);
  fs::create_directories(folder + "sub");
  Spit(folder + "sub/inner.log", std::string(100000, 'y'));  // not counted, not entered
  SetAge(folder + "old1.log", std::chrono::hours(24 * 15));
  SetAge(folder + "old2.log", std::chrono::hours(24 * 20));
  SetAge(folder + "recent.log", std::chrono::hours(24 * 13));
  SetAge(folder + "future.log", -std::chrono::hours(24 * 15));

  // Under the limit: nothing happens.
  EXPECT_EQ(TrimLogFolder(folder, 4000, 0.4), kLogOk);
  EXPECT_TRUE(os::FileExists(folder + "old1.log"));

  // Over the limit (limit 0): every file far from now goes, the recent one stays.
  EXPECT_EQ(TrimLogFolder(folder, 0, 0.0), kLogOk);
  EXPECT_FALSE(os::FileExists(folder + "old1.log"));
  EXPECT_FALSE(os::FileExists(folder + "old2.log"));
  EXPECT_FALSE(os::FileExists(folder + "future.log"));
  EXPECT_TRUE(os::FileExists(folder + "recent.log"));
  EXPECT_TRUE(os::FileExists(folder + "sub/inner.log"));
}

TEST(UpdateLogTrim, StopsOnceBelowTheTarget) {
  velotest::MachineRoot root;
  const std::string folder = root.path() + "logs/";
  for (int i = 0; i < 5; ++i) {
    Spit(folder + "f" + std::to_string(i) + ".log", std::string(1000, 'x'));
    SetAge(folder + "f" + std::to_string(i) + ".log", std::chrono::hours(24 * 30));
  }
  // 5000 bytes, limit 4000, scale 0.5: target 2000; at 2000 it is not yet
  // below the target, so four files go.
  EXPECT_EQ(TrimLogFolder(folder, 4000, 0.5), kLogOk);
  EXPECT_EQ(os::ListDirectory(folder)->size(), 1u);
}

}  // namespace
