// Who the process and the thread act as, on every platform. Under Wine there
// is one user, who is an administrator and the console user, and every
// caller may have the console user's token: acting as ANOTHER user, and the
// locations, registry hive and programs that then follow that user, need a
// machine with several accounts (the POSIX tests with a machine root cover
// them there).

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "Identity.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Registry.h"
#include "Text.h"

namespace {

TEST(Identity, NamesAndAdministrators) {
  velotest::MachineRoot root("tester", true);
  auto& id = os::Identity::Default();
  const std::string user = id.ProcessUserName();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(id.CurrentUserName(), user);
  EXPECT_EQ(id.IsUserAdministrator(user), id.IsAdministrator());
  // The machine's own account, which services run as, is one.
  EXPECT_TRUE(id.IsUserAdministrator("SYSTEM"));
  EXPECT_FALSE(id.IsUserAdministrator("velo-no-such-user"));
  EXPECT_FALSE(id.IsUserAdministrator(""));
  // The root's user is listed as one; the Wine user is one. A real Windows
  // run depends on the account that runs it.
  if (!velotest::IsWindows() || velotest::UnderWine()) {
    EXPECT_TRUE(id.IsAdministrator());
  }
}

TEST(Identity, ActingAsTheConsoleUserAndBack) {
  velotest::MachineRoot root("tester", true);
  auto& id = os::Identity::Default();
  const std::optional<std::string> console = id.ConsoleUserName();
  ASSERT_TRUE(console);
  const std::string own = id.ProcessUserName();
  const std::string profile = os::Locations::Default().ProfileFolderOf(*console);
  ASSERT_FALSE(profile.empty());
  std::random_device random;
  const std::string key = "Software\\VeloIdentityTest-" + std::to_string(random());
  {
    std::string whyNot;
    auto as = id.ActAs(*console, &whyNot);
    ASSERT_TRUE(as) << whyNot;
    EXPECT_TRUE(os::EqualsNoCase(id.CurrentUserName(), *console));
    EXPECT_EQ(id.ProcessUserName(), own);
    EXPECT_EQ(os::Locations::Default().ProfileFolder(), profile);
    // The acting user's hive.
    auto k = os::Registry::Default().CreateKey(os::Hive::CurrentUser, key);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->SetString("who", *console), os::RegResult::Ok);
    std::string other;
    std::thread([&] { other = id.CurrentUserName(); }).join();
    EXPECT_EQ(other, own);  // this thread only
    {
      auto nested = id.ActAs(*console);
      ASSERT_TRUE(nested);
      EXPECT_TRUE(os::EqualsNoCase(id.CurrentUserName(), *console));
    }
    // The outer one still holds after the inner one has ended.
    EXPECT_TRUE(os::EqualsNoCase(id.CurrentUserName(), *console));
    EXPECT_EQ(os::Locations::Default().ProfileFolder(), profile);
  }
  EXPECT_EQ(id.CurrentUserName(), own);
  if (os::EqualsNoCase(own, *console)) {
    // One user (Wine, the root's console user): the same hive afterwards.
    auto k = os::Registry::Default().OpenKey(os::Hive::CurrentUser, key);
    ASSERT_TRUE(k);
    std::string who;
    EXPECT_EQ(k->QueryString("who", who), os::RegResult::Ok);
    EXPECT_EQ(who, *console);
  }
  {
    auto as = id.ActAs(*console);
    ASSERT_TRUE(as);
    EXPECT_EQ(os::Registry::Default().DeleteTree(os::Hive::CurrentUser, key), os::RegResult::Ok);
  }
}

// A program started while acting as a user runs as that user (on Windows in
// that user's session, with its environment). Under Wine and in a root whose
// console user is the process's own this is the same user; the POSIX process
// tests start programs as other users.
TEST(Identity, ProgramStartedWhileActingRunsAsTheActingUser) {
  velotest::MachineRoot root("tester", true);
  auto& id = os::Identity::Default();
  const std::optional<std::string> console = id.ConsoleUserName();
  ASSERT_TRUE(console);
  const std::string exe = velotest::IsWindows() ? ".exe" : "";
  const std::string program = root.path() + "acting/child service" + exe;
  std::filesystem::create_directories(root.path() + "acting");
  std::filesystem::copy_file(velotest::TestBinDir() + "os/child_service" + exe, program);
  velotest::Spit(root.path() + "acting/child_service.user", "");
  os::StartOptions options;
  options.wait = true;
  options.hidden = true;
  os::StartResult started;
  {
    std::string whyNot;
    auto as = id.ActAs(*console, &whyNot);
    ASSERT_TRUE(as) << whyNot;
    started = os::Processes::Default().Start(program, {}, options);
  }
  ASSERT_TRUE(started.started) << started.error;
  EXPECT_EQ(started.exitCode, 0);
  const std::string events = velotest::Slurp(root.path() + "acting/service-events.txt");
  EXPECT_EQ(events, "user " + *console + "\n");
}

// Only the machine's own account may have the console user's token; any
// other account may act only as users whose processes it may open.
TEST(Identity, TheConsoleUsersTokenIsTheMachineAccountsToHave) {
  if (!velotest::IsWindows()) GTEST_SKIP() << "the POSIX rule is covered by Identity.OrdinaryUserMayNotActAsAnother";
  if (velotest::UnderWine())
    GTEST_SKIP() << "Wine gives every caller the console user's token, runs services as its one user in session 1 "
                    "and has no second user";
  auto& id = os::Identity::Default();
  const std::optional<std::string> console = id.ConsoleUserName();
  if (!console) GTEST_SKIP() << "nobody is signed in at the console";
  const std::string own = id.ProcessUserName();
  std::string whyNot;
  auto as = id.ActAs(*console, &whyNot);
  if (os::EqualsNoCase(own, "SYSTEM")) {
    ASSERT_TRUE(as) << whyNot;
    EXPECT_TRUE(os::EqualsNoCase(id.CurrentUserName(), *console));
  } else if (!os::EqualsNoCase(own, *console) && !id.IsAdministrator()) {
    EXPECT_FALSE(as);
    EXPECT_NE(whyNot.find("WTSQueryUserToken"), std::string::npos) << whyNot;
  } else {
    GTEST_SKIP() << "run as the machine's account, or as an ordinary user beside another console user";
  }
}

TEST(Identity, RefusalsSayWhy) {
  velotest::MachineRoot root("alice", false);
  auto& id = os::Identity::Default();
  struct Case {
    const char* what;
    std::string user;
  };
  // Inside a POSIX root users are names and only administrators act as
  // others; on Windows an unknown account has no token at all.
  const std::vector<Case> cases = {{"no user", ""}, {"unknown or other user", "velo-no-such-user"}};
  for (const auto& c : cases) {
    std::string whyNot;
    EXPECT_EQ(id.ActAs(c.user, &whyNot), nullptr) << c.what;
    EXPECT_FALSE(whyNot.empty()) << c.what;
  }
  EXPECT_EQ(id.CurrentUserName(), id.ProcessUserName());
}

}  // namespace
