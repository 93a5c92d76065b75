// Host programs started from a test: arguments, exit codes, failures, and no
// process left behind when the test stops them or dies.

#include "HostProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MachineRoot.h"
#include "Process.h"

namespace {

using namespace std::chrono_literals;

// Each test gets its own MachineRoot, and file names are appended directly to its path(). SetUp
// either skips the test or fails it before the body runs, so a body only runs where host programs
// can be started.
class HostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On Windows the host programs are Linux programs, and they can only be reached through Wine;
    // native Windows has nothing to start.
    if (velotest::IsWindows() && !velotest::UnderWine()) GTEST_SKIP() << "the Linux stand-ins are reached only under Wine";
    std::string why;
    // Both builds' test runs set it up; a missing piece is a broken run.
    ASSERT_TRUE(velotest::CanStartHostPrograms(&why)) << why;
  }
  velotest::MachineRoot m_root;
};

TEST_F(HostProgramTest, ArgumentsArriveUnchanged) {
  const std::string out = m_root.path() + "args.txt";
  // Each argument tests a quoting rule: spaces, an embedded quote, a lone backslash, a trailing
  // backslash, an empty argument, a backslash before a quote, and non-ASCII bytes.
  const std::vector<std::string> args = {"plain", "two words", "q\"uote", "back\\slash", "tail\\", "", "x\\\"y",
                                         "\xC3\xBC" "ber"};
  // In `sh -c`, the first word after the script becomes $0 (the output file, as a host path), and
  // the rest become the positional parameters that `for a` walks. The brackets keep empty
  // arguments and edge spaces visible in the file.
  std::vector<std::string> call = {"-c", "for a; do printf '[%s]\\n' \"$a\"; done > \"$0\"", velotest::HostPath(out)};
  call.insert(call.end(), args.begin(), args.end());
  velotest::HostProgram sh;
  std::string error;
  ASSERT_TRUE(sh.Start("/bin/sh", call, &error)) << error;
  // WaitForExit returns the program's exit code, and 0 means the script ran to its end.
  ASSERT_EQ(sh.WaitForExit(30s), 0);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(velotest::Slurp(out), expected);
  EXPECT_FALSE(sh.Running());
}

TEST_F(HostProgramTest, ReportsItsExitCodeAndWhatDidNotStart) {
  velotest::HostProgram exits;
  std::string error;
  ASSERT_TRUE(exits.Start("/bin/sh", {"-c", "exit 7"}, &error)) << error;
  EXPECT_EQ(exits.WaitForExit(30s), 7);
  // Stop on a program that has already exited does not fail; it reports the same code, 7.
  EXPECT_EQ(exits.Stop(), 7);

  // The loop tries one absolute path and one bare name that is not found. In both cases Start must
  // fail, name the program in its error text, and leave nothing running.
  for (const std::string missing : {"/nonexistent/velo-none", "velo-no-such-stand-in"}) {
    velotest::HostProgram none;
    EXPECT_FALSE(none.Start(missing, {}, &error)) << missing;
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(none.Running());
  }
}

TEST_F(HostProgramTest, StopEndsTheProgramAndWhatItStarted) {
  const std::string pidFile = m_root.path() + "sleeper.pid";
  velotest::HostProgram sh;
  std::string error;
  // The shell starts sleep in the background, writes that child's pid into the file ($0), and then
  // waits. The shell therefore stays alive with a child of its own that Stop must also end.
  ASSERT_TRUE(sh.Start("/bin/sh", {"-c", "sleep 600 & echo $! > \"$0\"; wait", velotest::HostPath(pidFile)}, &error))
      << error;
  // The pid file is written asynchronously, so the test polls until it has content before parsing
  // it.
  ASSERT_TRUE(velotest::WaitUntil([&] { return !velotest::Slurp(pidFile).empty(); }));
  const long sleeper = std::stol(velotest::Slurp(pidFile));
  EXPECT_TRUE(sh.Running());
  EXPECT_TRUE(velotest::HostProcessAlive(sh.Pid()));
  EXPECT_TRUE(velotest::HostProcessAlive(sleeper));

  // The shell is expected to be ended by signal 15 and reported as 128 + 15 = 143.
  EXPECT_EQ(sh.Stop(), 128 + 15);  // SIGTERM
  EXPECT_FALSE(sh.Running());
  EXPECT_TRUE(velotest::WaitUntil([&] { return !velotest::HostProcessAlive(sh.Pid()); }));
  // The grandchild is checked separately, because ending only the shell would leave the sleeper
  // running.
  EXPECT_TRUE(velotest::WaitUntil([&] { return !velotest::HostProcessAlive(sleeper); }));
}

TEST_F(HostProgramTest, EndsWithTheTestThatStartedIt) {
  // The test process killed outright: nothing of it runs any more to stop
  // the host program.
  const std::string pidFile = m_root.path() + "host.pid";
  auto& processes = os::Processes::Default();
  // child_host is a helper test program. It starts a host program itself and writes that program's
  // pid into pidFile.
  const auto child = processes.Start(velotest::TestBinDir() + "support/child_host", {pidFile});
  ASSERT_TRUE(child.started) << child.error;
  ASSERT_TRUE(velotest::WaitUntil([&] { return !velotest::Slurp(pidFile).empty(); }, 30s))
      << "child_host did not start its host program";
  const long host = std::stol(velotest::Slurp(pidFile));
  EXPECT_TRUE(velotest::HostProcessAlive(host));

  // The 30000 passed to WaitForExit is in milliseconds, matching the 30s waits around it.
  ASSERT_TRUE(processes.Terminate(child.pid));
  EXPECT_TRUE(processes.WaitForExit(child.pid, 30000).has_value());
  EXPECT_TRUE(velotest::WaitUntil([&] { return !velotest::HostProcessAlive(host); }, 30s));
}

}  // namespace
