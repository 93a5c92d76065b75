/*
 * Checks that os::Locations builds every folder from the machine root that velotest::MachineRoot
 * sets up, or from VELO_PREFIX with a fixed default when no root is set. It also checks that
 * os::detail::EnsurePrivateFolder accepts only a real directory owned by the process and narrows
 * it to mode 0700, and that os::Identity reads users and administrators from the root. ActAs
 * changes the acting user for the calling thread only, nests, and restores the previous user when
 * its result is destroyed. Several tests change VELO_MACHINE_ROOT or VELO_PREFIX for the whole
 * process and put them back before returning. Cases that need a second real account skip unless
 * the tests run as root and a "nobody" user exists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include "FileSystem.h"

#include "Identity.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "posix/UserDetail.h"

namespace {

// Each folder is the root path with a fixed relative part appended, so the expected strings hold
// only if root.path() ends with '/'. ProfileFolderOf takes any user name, not only the root's own
// user.
TEST(Locations, EverythingLiesBelowTheMachineRoot) {
  velotest::MachineRoot root("alice");
  auto& loc = os::Locations::Default();
  const std::string r = root.path();
  EXPECT_EQ(loc.MachineRoot(), r);
  EXPECT_EQ(loc.ProfileFolder(), r + "Users/alice/");
  EXPECT_EQ(loc.UserDataFolder(), r + "Users/alice/AppData/");
  EXPECT_EQ(loc.ProfileFolderOf("bob"), r + "Users/bob/");
  EXPECT_EQ(loc.ProgramFilesFolder(), r + "Program Files/");
  EXPECT_EQ(loc.ProgramFilesX86Folder(), r + "Program Files (x86)/");
  EXPECT_EQ(loc.RuntimeFolder(), r + "run/");
  EXPECT_EQ(loc.RegistryFolder(), r + "registry/");
  EXPECT_EQ(loc.ServicesFolder(), r + "services/");
  EXPECT_EQ(loc.MachineSettingsFolder(), r + "etc/");
}

// A nested root must show up at once in Default()'s results and must disappear again when it is
// destroyed, so the root cannot be read once and cached.
TEST(Locations, RootIsReadAtEveryCall) {
  velotest::MachineRoot first("alice");
  const std::string a = os::Locations::Default().RuntimeFolder();
  {
    velotest::MachineRoot second("alice");
    EXPECT_EQ(os::Locations::Default().RuntimeFolder(), second.path() + "run/");
  }
  // Once `second` is gone, the runtime folder equals the one taken under `first` again.
  EXPECT_EQ(os::Locations::Default().RuntimeFolder(), a);
}

TEST(Locations, ProgramFolderIsTheRunningProgramsFolder) {
  char buf[4096];
  // readlink does not add a terminating NUL and returns the byte count. One byte is left free in
  // the buffer, and the string is built from exactly n bytes.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<std::size_t>(n));
  // ProgramFolder keeps the trailing slash. For example, "/build/tests/test_os" gives
  // "/build/tests/".
  EXPECT_EQ(os::Locations::Default().ProgramFolder(), exe.substr(0, exe.rfind('/') + 1));
}

TEST(Locations, RealLocationsWithoutARoot) {
  // Only names are computed here; nothing is created outside a test root.
  std::optional<std::string> oldRoot, oldPrefix;
  if (const char* v = std::getenv("VELO_MACHINE_ROOT")) oldRoot = v;
  if (const char* v = std::getenv("VELO_PREFIX")) oldPrefix = v;
  unsetenv("VELO_MACHINE_ROOT");
  setenv("VELO_PREFIX", "/srv/velo", 1);
  auto& loc = os::Locations::Default();
  // Without VELO_MACHINE_ROOT, MachineRoot() is the empty string and the other folders use
  // absolute system paths.
  EXPECT_EQ(loc.MachineRoot(), "");
  EXPECT_EQ(loc.ProgramFilesFolder(), "/srv/velo/Program Files/");
  EXPECT_EQ(loc.ProgramFilesX86Folder(), "/srv/velo/Program Files (x86)/");
  unsetenv("VELO_PREFIX");
  // Once VELO_PREFIX is unset, the program folders fall back to /opt/velo.
  EXPECT_EQ(loc.ProgramFilesFolder(), "/opt/velo/Program Files/");
  // The registry path is checked only when running with effective uid 0. Nothing is asserted about
  // it otherwise.
  if (::geteuid() == 0) {
    EXPECT_EQ(loc.RegistryFolder(), "/var/lib/velo/registry/");
  }
  const std::string profile = loc.ProfileFolder();
  EXPECT_FALSE(profile.empty());
  EXPECT_EQ(profile.back(), '/');
  // Failed EXPECTs do not return early, so these restores always run.
  if (oldRoot) setenv("VELO_MACHINE_ROOT", oldRoot->c_str(), 1);
  if (oldPrefix) setenv("VELO_PREFIX", oldPrefix->c_str(), 1);
}

// The stand-in for a missing runtime or home folder lies where every user may
// create things (/tmp): only a folder of our own, closed to others, is used.
TEST(Locations, PrivateFolderMustBeOurOwn) {
  // No user is given: the root serves only as a temporary folder.
  velotest::MachineRoot root;
  const std::string mine = root.path() + "mine/";
  // A folder that does not exist yet is created, and the lstat below finds it as a directory with
  // mode 0700.
  ASSERT_TRUE(os::detail::EnsurePrivateFolder(mine));
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string loose = root.path() + "loose/";
  // mkdir is subject to the umask, so chmod sets 0777 explicitly before the call.
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  // A folder we already own is accepted even when it is open to others, and its mode is narrowed
  // to 0700.
  EXPECT_TRUE(os::detail::EnsurePrivateFolder(loose));
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "ours, so closed to others before use";

  const std::string link = root.path() + "link";
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  // The link points at a valid private folder and is still refused, so the check does not follow
  // symbolic links. A regular file is refused too.
  EXPECT_FALSE(os::detail::EnsurePrivateFolder(link + "/"));
  velotest::Spit(root.path() + "file", "x");
  EXPECT_FALSE(os::detail::EnsurePrivateFolder(root.path() + "file/"));

  const passwd* nobody = getpwnam("nobody");
  // Giving a folder to another user needs chown, which only root may do. Without root, everything
  // below is skipped.
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody for a folder of another user";
  const std::string theirs = root.path() + "theirs/";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // A folder owned by someone else is refused, and its owner is not changed.
  EXPECT_FALSE(os::detail::EnsurePrivateFolder(theirs));
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid) << "left as it was";

  // A thread acting as another user still makes it as the process's own.
  const std::string savedRoot = root.path();
  // Without a root, ActAs works on the real account "nobody".
  unsetenv("VELO_MACHINE_ROOT");
  const std::string made = root.path() + "made/";
  {
    auto as = os::Identity::Default().ActAs("nobody");
    ASSERT_TRUE(as);
    // The folder is created while acting as nobody, yet the stat below finds it owned by the
    // process's effective uid.
    EXPECT_TRUE(os::detail::EnsurePrivateFolder(made));
  }
  setenv("VELO_MACHINE_ROOT", savedRoot.c_str(), 1);
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(Identity, UsersAndAdministratorsInsideARoot) {
  // The second argument makes alice an administrator of the root.
  velotest::MachineRoot root("alice", true);
  auto& id = os::Identity::Default();
  EXPECT_EQ(id.ProcessUserName(), "alice");
  EXPECT_EQ(id.CurrentUserName(), "alice");
  EXPECT_TRUE(id.IsAdministrator());
  // User names are compared without regard to case, so "ALICE" matches.
  EXPECT_TRUE(id.IsUserAdministrator("ALICE"));
  EXPECT_FALSE(id.IsUserAdministrator("bob"));
  EXPECT_EQ(id.ConsoleUserName(), std::optional<std::string>("alice"));
  root.SetConsoleUser("");
  // With an empty console user set, ConsoleUserName gives nullopt rather than an empty string.
  EXPECT_EQ(id.ConsoleUserName(), std::nullopt);
}

TEST(Identity, ActAsChangesThisThreadOnly) {
  velotest::MachineRoot root("svc", true);
  auto& id = os::Identity::Default();
  {
    // The result of ActAs is truthy on success, and its destruction restores the previous user.
    auto as = id.ActAs("bob");
    ASSERT_TRUE(as);
    EXPECT_EQ(id.CurrentUserName(), "bob");
    EXPECT_EQ(id.ProcessUserName(), "svc");
    // IsAdministrator and ProfileFolder follow the acting user, bob, while ProcessUserName stays
    // svc.
    EXPECT_FALSE(id.IsAdministrator());
    EXPECT_EQ(os::Locations::Default().ProfileFolder(), root.path() + "Users/bob/");
    std::string other;
    // A fresh thread still sees svc, so the change applies to the calling thread only.
    std::thread([&] { other = id.CurrentUserName(); }).join();
    EXPECT_EQ(other, "svc");
    {
      auto nested = id.ActAs("carol");
      ASSERT_TRUE(nested);
      EXPECT_EQ(id.CurrentUserName(), "carol");
    }
    // Leaving the nested scope goes back to bob, not to the process user.
    EXPECT_EQ(id.CurrentUserName(), "bob");
  }
  EXPECT_EQ(id.CurrentUserName(), "svc");
}

TEST(Identity, OrdinaryUserMayNotActAsAnother) {
  velotest::MachineRoot root("alice", false);
  auto& id = os::Identity::Default();
  EXPECT_FALSE(id.IsAdministrator());
  // A non-administrator gets nullptr for another user but may act as itself.
  EXPECT_EQ(id.ActAs("bob"), nullptr);
  EXPECT_NE(id.ActAs("alice"), nullptr);
}

TEST(Identity, ActAsOutsideARootCreatesFilesAsThatUser) {
  if (::geteuid() != 0 || !getpwnam("nobody")) GTEST_SKIP() << "needs root and the user nobody";
  // No user is given: only the temporary folder is used.
  velotest::MachineRoot root;  // only for a temporary folder
  const std::string folder = root.path() + "shared/";
  ASSERT_TRUE(os::CreateDirectories(folder));
  // The shared folder is open to every user so that nobody can write its own file there.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // Mode 0711 on the root's folder lets nobody pass through to shared/, but not create entries in
  // the folder itself.
  ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
  const char* saved = std::getenv("VELO_MACHINE_ROOT");
  // The value is copied into a string before unsetenv, which may invalidate the pointer that
  // getenv returned.
  const std::string savedRoot = saved ? saved : "";
  unsetenv("VELO_MACHINE_ROOT");
  auto& id = os::Identity::Default();
  {
    auto as = id.ActAs("nobody");
    ASSERT_TRUE(as);
    EXPECT_EQ(id.CurrentUserName(), "nobody");
    EXPECT_FALSE(id.IsAdministrator());
    EXPECT_TRUE(os::WriteFileAtomic(folder + "mine.txt", "x"));
    // While acting as nobody, a write below etc/ fails. After the scope ends, the same kind of
    // write as the process succeeds.
    EXPECT_FALSE(os::WriteFileAtomic(root.path() + "etc/denied.txt", "x"));  // root's folder
  }
  EXPECT_EQ(id.CurrentUserName(), id.ProcessUserName());
  EXPECT_TRUE(os::WriteFileAtomic(root.path() + "etc/allowed.txt", "x"));
  setenv("VELO_MACHINE_ROOT", savedRoot.c_str(), 1);
  struct stat st;
  ASSERT_EQ(::stat((folder + "mine.txt").c_str(), &st), 0);
  // The file made while acting as nobody belongs to nobody's uid.
  EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
  // An account name that does not exist gives nullptr.
  EXPECT_EQ(id.ActAs("velo-no-such-user"), nullptr);
}

}  // namespace
