/*
 * Tests os::Processes with the helper program child_args. The helper writes a report to the file
 * named by VELO_ARGS_OUT, with length-prefixed argument lines and lines about its state, and
 * VELO_CHILD_EXIT, VELO_CHILD_SLEEP_MS and VELO_USER steer it. ProcessTest creates a machine root
 * whose user alice is an administrator and points the report into it. It records every process
 * started without waiting and ends those in TearDown. ScopedEnv changes variables in the process
 * environment, so children inherit them, and puts each one back afterwards. A separate test checks
 * how /proc's mount options decide whether other users' command lines are hidden.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "Identity.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Time.h"
#include "posix/ProcessDetail.h"

namespace {

// Sets environment variables for one test (children inherit them).
class ScopedEnv {
 public:
  // Only the first Set of a name saves the old value. After Set("X","1") and then Set("X","2"),
  // the value X had before the test is restored, not "1".
  void Set(const char* name, const std::string& value) {
    if (!m_saved.count(name)) {
      const char* old = std::getenv(name);
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    // Goes through Set first so the previous value is saved before the variable is removed.
    Set(name, "");
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : m_saved) {
      if (old) setenv(name.c_str(), old->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

class ProcessTest : public ::testing::Test {
 protected:
  // Each test's child writes its report inside this test's own root.
  void SetUp() override { env.Set("VELO_ARGS_OUT", Report()); }
  void TearDown() override {
    // A pid is terminated only if it is still alive, and the bounded wait reaps it either way.
    for (auto pid : started) {
      if (procs.IsAlive(pid)) procs.Terminate(pid);
      procs.WaitForExit(pid, 5000);
    }
  }
  std::string Child() const { return velotest::TestBinDir() + "os/child_args"; }
  std::string Report() const { return root.path() + "report.txt"; }
  // Waits (bounded) for the child's report.
  std::string WaitForReport() const {
    // At most 500 × 10 ms, about five seconds. The file is read even if the wait ran out.
    for (int i = 0; i < 500 && !os::FileExists(Report()); ++i) os::SleepMillis(10);
    return velotest::Slurp(Report());
  }
  os::StartResult Start(const std::string& program, const std::vector<std::string>& args, os::StartOptions o = {}) {
    auto r = procs.Start(program, args, o);
    // Only starts that did not wait are recorded, since a waited start has already exited.
    if (r.started && !o.wait) started.push_back(r.pid);
    return r;
  }

  // root is declared before env, so env is destroyed first and puts back variables such as
  // VELO_MACHINE_ROOT before root is torn down.
  velotest::MachineRoot root{"alice", true};
  ScopedEnv env;
  os::Processes& procs = os::Processes::Default();
  std::vector<std::uint32_t> started;
};

// The arguments in the child's report ("arg <length>:<bytes>" lines).
std::vector<std::string> ArgsOf(const std::string& report) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  // Stops at the first line that does not begin with "arg ". The length prefix lets an argument
  // hold newlines or colons. For example, "arg 3:a:b\narg 0:\n" gives {"a:b", ""}: the first colon
  // is at 5, the length is 3, and the next line starts at 6 + 3 + 1 = 10.
  while (report.compare(pos, 4, "arg ") == 0) {
    const std::size_t colon = report.find(':', pos);
    if (colon == std::string::npos) break;
    const std::size_t len = std::stoul(report.substr(pos + 4, colon - pos - 4));
    args.push_back(report.substr(colon + 1, len));
    // Skips the argument bytes and the newline that follows them.
    pos = colon + 1 + len + 1;
  }
  return args;
}

TEST_F(ProcessTest, ArgumentsArriveByteForByte) {
  // Blanks, quotes, a newline, JSON, an empty string, backslashes, shell syntax and non-ASCII
  // bytes must all arrive unchanged.
  const std::vector<std::string> args = {
      "with blank", "\"quoted\"", "line1\nline2", "{\"request\": [1, \"two words\"], \"x\": \"\\\"\"}",
      "", "back\\slash\\\"", "$(touch nope) ; `id` | *", "\xE4\xBC\x9A\xE8\xAE\xAE",
  };
  os::StartOptions o;
  o.wait = true;
  auto r = Start(Child(), args, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  // The child reports its own program path as the first argument.
  std::vector<std::string> expected{Child()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(ArgsOf(velotest::Slurp(Report())), expected);
  // "nope" is relative to the working folder. It would exist if the $(touch nope) argument had
  // been run by a shell.
  EXPECT_FALSE(os::FileExists("nope"));
}

TEST_F(ProcessTest, HiddenAndWorkingFolder) {
  os::CreateDirectories(root.path() + "work");
  os::StartOptions o;
  o.wait = true;
  o.hidden = true;
  o.workingFolder = root.path() + "work";
  ASSERT_TRUE(Start(Child(), {}, o).started);
  const std::string report = velotest::Slurp(Report());
  // A hidden child gets null standard input and output and reports the hidden flag. The run
  // without hiding reports that flag as empty.
  EXPECT_NE(report.find("stdin-null 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("output-null 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("hidden 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("cwd " + root.path() + "work\n"), std::string::npos) << report;

  os::DeleteFile(Report());
  o.hidden = false;
  o.workingFolder.clear();
  ASSERT_TRUE(Start(Child(), {}, o).started);
  EXPECT_NE(velotest::Slurp(Report()).find("hidden \n"), std::string::npos);
}

TEST_F(ProcessTest, ExitCodesWithAndWithoutWaiting) {
  env.Set("VELO_CHILD_EXIT", "7");
  os::StartOptions o;
  o.wait = true;
  EXPECT_EQ(Start(Child(), {}, o).exitCode, 7);

  env.Set("VELO_CHILD_EXIT", "3");
  env.Set("VELO_CHILD_SLEEP_MS", "200");
  auto r = Start(Child(), {});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(procs.IsAlive(r.pid));
  // A 10 ms wait times out while the child still sleeps for 200 ms. The longer wait returns its
  // exit code 3.
  EXPECT_EQ(procs.WaitForExit(r.pid, 10), std::nullopt);
  EXPECT_EQ(procs.WaitForExit(r.pid, 10000), std::optional<int>(3));
  EXPECT_FALSE(procs.IsAlive(r.pid));
  // Reaped: no zombie stays in the process table.
  for (int i = 0; i < 200 && os::FileExists("/proc/" + std::to_string(r.pid)); ++i) os::SleepMillis(10);
  EXPECT_FALSE(os::FileExists("/proc/" + std::to_string(r.pid)));
}

TEST_F(ProcessTest, ProgramThatCannotStartGivesTheSystemsErrorNumber) {
  const std::string notExecutable = root.path() + "plain.exe";
  velotest::Spit(notExecutable, "not a program");
  ::chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string program;
    int systemError;
  };
  const std::vector<Case> cases = {
      {root.path() + "missing.exe", ENOENT},
      {"velo-no-such-program", ENOENT},
      {"", EINVAL},
      {notExecutable, EACCES},
  };
  for (const auto& c : cases) {
    auto r = Start(c.program, {"x"});
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_FALSE(r.error.empty()) << c.program;
    EXPECT_EQ(r.systemError, c.systemError) << c.program;
  }
}

TEST_F(ProcessTest, ElevatedNeedsAnAdministrator) {
  os::StartOptions o;
  o.wait = true;
  o.elevated = true;
  EXPECT_TRUE(Start(Child(), {}, o).started);
  // With no administrators left, alice can no longer start elevated programs.
  root.SetAdministrators({});
  auto r = Start(Child(), {}, o);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(ProcessTest, ListFindsImageNamesAndUsers) {
  // A copy under a product-like name; the exact case matters unless asked not to.
  const std::string image = root.path() + "VeloOsProbe.exe";
  ASSERT_TRUE(os::CopyFile(Child(), image));
  env.Set("VELO_CHILD_SLEEP_MS", "20000");
  // With VELO_USER set to carol, the listing reports carol as this process's user.
  env.Set("VELO_USER", "carol");
  auto r = Start(image, {});
  ASSERT_TRUE(r.started) << r.error;
  // Waiting for the report makes sure the child is running before the list is taken.
  WaitForReport();
  EXPECT_TRUE(procs.IsRunning("VeloOsProbe.exe"));
  // IsRunning compares names exactly unless its second argument is false.
  EXPECT_FALSE(procs.IsRunning("veloosprobe.exe"));
  EXPECT_TRUE(procs.IsRunning("veloosprobe.exe", false));
  bool listed = false;
  for (const auto& p : procs.List()) {
    if (p.pid != r.pid) continue;
    listed = true;
    EXPECT_EQ(p.imageName, "VeloOsProbe.exe");
    EXPECT_EQ(p.user, "carol");
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(procs.Terminate(r.pid));
  // After Terminate, the exit code is 128 plus 9.
  EXPECT_EQ(procs.WaitForExit(r.pid, 10000), std::optional<int>(128 + 9));
  EXPECT_FALSE(procs.IsRunning("VeloOsProbe.exe"));
}

TEST_F(ProcessTest, ScriptProgramIsListedUnderItsOwnName) {
  // A program that is a "#!" script runs as its interpreter; it must still be
  // found by its own file name (first 15 characters are what the kernel keeps).
  const std::string script = root.path() + "OrraScriptProbeLong.exe";
  velotest::Spit(script, "#!/bin/sh\nwhile :; do sleep 0.1; done\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  auto r = Start(script, {});
  ASSERT_TRUE(r.started) << r.error;
  bool found = false;
  // Polls for up to two seconds, since the script may not show up in the list right after it
  // starts.
  for (int i = 0; i < 200 && !found; ++i) {
    found = procs.IsRunning("OrraScriptProbeLong.exe");
    if (!found) os::SleepMillis(10);
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(procs.IsRunning("orrascriptprobelong.exe"));
  EXPECT_TRUE(procs.Terminate(r.pid));
  procs.WaitForExit(r.pid, 10000);
}

TEST_F(ProcessTest, ProgramStartedWhileActingAsAUserRunsAsThatUser) {
  const std::string image = root.path() + "VeloOsActAs.exe";
  ASSERT_TRUE(os::CopyFile(Child(), image));
  env.Set("VELO_CHILD_SLEEP_MS", "20000");
  std::uint32_t pid = 0;
  {
    // Inside a root, the administrator alice may act as dave. The child keeps dave as its user
    // after the scope ends.
    auto as = os::Identity::Default().ActAs("dave");
    ASSERT_TRUE(as);
    auto r = Start(image, {});
    ASSERT_TRUE(r.started) << r.error;
    pid = r.pid;
  }
  WaitForReport();
  std::string user;
  for (const auto& p : procs.List())
    if (p.pid == pid) user = p.user;
  EXPECT_EQ(user, "dave");
}

// Inside a machine root the process list is that root's: a process of another
// root (another test run, the demo) or of the real machine is not there, as
// another machine's processes would not be. Outside a root every process is.
TEST_F(ProcessTest, InsideAMachineRootOnlyItsOwnProcessesAreListed) {
  const std::string image = root.path() + "VeloRootProbe.exe";
  ASSERT_TRUE(os::CopyFile(Child(), image));
  env.Set("VELO_CHILD_SLEEP_MS", "20000");
  const auto mine = Start(image, {});
  ASSERT_TRUE(mine.started) << mine.error;
  auto listed = [&](std::uint32_t pid) {
    for (const auto& p : procs.List())
      if (p.pid == pid) return true;
    return false;
  };
  std::uint32_t theirs = 0;
  {
    // A nested root replaces the current one until it is destroyed. Its process stays recorded, so
    // TearDown still ends it.
    velotest::MachineRoot other("erin");
    const auto r = Start(image, {});
    ASSERT_TRUE(r.started) << r.error;
    theirs = r.pid;
    EXPECT_TRUE(listed(theirs));
    EXPECT_FALSE(listed(mine.pid));
  }
  EXPECT_TRUE(listed(mine.pid));
  EXPECT_FALSE(listed(theirs));
  EXPECT_TRUE(procs.IsRunning("VeloRootProbe.exe"));
  // Outside any root, every process is listed.
  env.Unset("VELO_MACHINE_ROOT");
  EXPECT_TRUE(listed(mine.pid));
  EXPECT_TRUE(listed(theirs));
}

// Outside a machine root users are real accounts: a program started by a
// thread that acts as another user gets that user's ids, home and name (only
// root may do so).
TEST_F(ProcessTest, ProgramStartedWhileActingAsARealUserTakesItsIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another real user";
  // Uses whatever account has uid 65534.
  struct passwd* pw = ::getpwuid(65534);
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name, home = pw->pw_dir;
  const std::string out = root.path() + "as-user/";
  ASSERT_TRUE(os::CreateDirectories(out));
  // The report folder is writable by all and the root folder is 0755, so the child running as that
  // account can reach it and write there.
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  env.Set("VELO_ARGS_OUT", out + "report.txt");
  env.Unset("VELO_MACHINE_ROOT");
  os::StartOptions o;
  o.wait = true;
  os::StartResult r;
  {
    auto as = os::Identity::Default().ActAs(user);
    ASSERT_TRUE(as);
    r = Start(Child(), {"x"}, o);
  }
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  const std::string report = velotest::Slurp(out + "report.txt");
  // The child's uid line carries 65534 twice.
  EXPECT_NE(report.find("uid 65534 65534\n"), std::string::npos) << report;
  EXPECT_NE(report.find("HOME " + home + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("USER " + user + "\n"), std::string::npos) << report;
  EXPECT_EQ(ArgsOf(report), (std::vector<std::string>{Child(), "x"}));
  // The thread's own programs run as the process again.
  os::DeleteFile(out + "report.txt");
  // The thread is no longer acting as that user, so the child runs with uid 0 again.
  ASSERT_TRUE(Start(Child(), {}, o).started);
  EXPECT_NE(velotest::Slurp(out + "report.txt").find("uid 0 0\n"), std::string::npos);
}

TEST_F(ProcessTest, OpenUrlUsesTheHandler) {
  env.Set("VELO_URL_HANDLER", Child());
  // A URL with blanks and '&' must reach the handler as one argument. A handler path that does not
  // exist makes OpenUrl return false.
  const std::string url = "https://example.invalid/download?a=1&b=two words";
  ASSERT_TRUE(procs.OpenUrl(url));
  EXPECT_EQ(ArgsOf(WaitForReport()), (std::vector<std::string>{Child(), url}));
  env.Set("VELO_URL_HANDLER", root.path() + "no-handler");
  EXPECT_FALSE(procs.OpenUrl(url));
}

// Only lines whose mount point is /proc and whose type after " - " is proc count, and the last
// such line decides. A hidepid value of 0 or off does not hide, while 1, 2 or invisible does. An
// empty table hides nothing.
TEST(ProcessVisibility, ProcMountedWithHidepidHidesOtherUsersCommandLines) {
  const struct {
    const char* name;
    const char* mountinfo;
    bool hides;
  } cases[] = {
      {"no hidepid", "22 1 0:5 / /proc rw,nosuid - proc proc rw\n", false},
      {"hidepid=2", "22 1 0:5 / /proc rw,nosuid shared:12 - proc proc rw,hidepid=2\n", true},
      {"hidepid=invisible", "22 1 0:5 / /proc rw - proc proc rw,hidepid=invisible,gid=4\n", true},
      {"hidepid=1", "22 1 0:5 / /proc rw - proc proc rw,hidepid=1\n", true},
      {"hidepid=0", "22 1 0:5 / /proc rw - proc proc rw,hidepid=0\n", false},
      {"hidepid=off", "22 1 0:5 / /proc rw - proc proc rw,hidepid=off\n", false},
      {"other mount point", "30 1 0:9 / /mnt/proc rw - proc proc rw,hidepid=2\n", false},
      {"not a proc file system", "30 1 0:9 / /proc rw - tmpfs tmpfs rw,hidepid=2\n", false},
      {"the later mount counts",
       "22 1 0:5 / /proc rw - proc proc rw,hidepid=2\n40 22 0:7 / /proc rw - proc proc rw\n", false},
      {"among other lines",
       "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n22 1 0:5 / /proc rw - proc proc rw,hidepid=2\n"
       "23 1 0:6 / /sys rw - sysfs sysfs rw", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::detail::MountInfoHidesProcesses(c.mountinfo), c.hides) << c.name;
  // This machine: the answer follows its own mount table.
  const std::optional<std::string> real = os::ReadFile("/proc/self/mountinfo");
  ASSERT_TRUE(real.has_value());
  // The result for this machine must be the inverse of what its own mount table parses to.
  EXPECT_EQ(os::CommandLinesReadableByOthers(), !os::detail::MountInfoHidesProcesses(*real));
}

}  // namespace
