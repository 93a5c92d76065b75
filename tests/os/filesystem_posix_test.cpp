// Files and folders on POSIX: permission bits, FIFOs and links planted under
// a name, and owner-only places walked without following links.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "MachineRoot.h"

namespace {

class FileSystemPosixTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root;
  std::string Path(const std::string& name) const { return root.path() + name; }
};

int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(FileSystemPosixTest, AtomicWriteModes) {
  const std::string secret = Path("secret.ini");
  ASSERT_TRUE(os::WriteFileAtomic(secret, "k=v", os::FileMode::OwnerOnly));
  EXPECT_EQ(ModeOf(secret), 0600);
  ASSERT_TRUE(os::CreateDirectories(Path("private/inner"), os::FileMode::OwnerOnly));
  EXPECT_EQ(ModeOf(Path("private/inner")), 0700);
  // A replaced file keeps its permission bits.
  const std::string shared = Path("shared.ini");
  ASSERT_TRUE(os::WriteFileAtomic(shared, "1"));
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  ASSERT_TRUE(os::WriteFileAtomic(shared, "2"));
  EXPECT_EQ(ModeOf(shared), 0640);
  EXPECT_EQ(*os::ReadFile(shared), "2");
  // No temporary file stays behind.
  EXPECT_EQ(os::ListDirectory(root.path())->size(), 4u);  // etc, secret.ini, private, shared.ini
}

// Reads take regular files only, without blocking, and within a bound.
TEST_F(FileSystemPosixTest, ReadsRefusePlantedFilesAndStayBounded) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(os::ReadFile(Path("fifo")));  // would block for ever on open
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  EXPECT_FALSE(os::ReadFile(Path("zero")));  // would grow without end
  EXPECT_FALSE(os::ReadFile(root.path()));
  ASSERT_TRUE(os::WriteFileAtomic(Path("big"), std::string(1000, 'x')));
  EXPECT_FALSE(os::ReadFile(Path("big"), 999));
  EXPECT_EQ(os::ReadFile(Path("big"), 1000)->size(), 1000u);
  EXPECT_FALSE(os::CopyFile(Path("fifo"), Path("copy")));
}

// Owner-only files and folders are never reached through a link, and another
// user's are refused rather than tightened.
TEST_F(FileSystemPosixTest, OwnerOnlyPlacesRefuseLinksAndOtherUsers) {
  const std::string target = Path("target/");
  ASSERT_TRUE(os::CreateDirectories(target));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_TRUE(os::WriteFileAtomic(target + "victim", "keep"));
  ASSERT_EQ(::symlink(target.c_str(), Path("linked").c_str()), 0);
  std::string why;
  EXPECT_FALSE(os::PrepareOwnerOnlyFolder(Path("linked/"), &why));
  EXPECT_NE(why.find("link"), std::string::npos) << why;
  EXPECT_FALSE(os::PrepareOwnerOnlyFile(Path("linked/cookie.txt")));
  EXPECT_FALSE(os::SetOwnerOnly(Path("linked")));
  EXPECT_EQ(ModeOf(target), 0755);

  ASSERT_TRUE(os::PrepareOwnerOnlyFolder(Path("data/")));
  EXPECT_EQ(ModeOf(Path("data")), 0700);
  ASSERT_EQ(::symlink((target + "victim").c_str(), Path("data/cookie.txt").c_str()), 0);
  EXPECT_FALSE(os::PrepareOwnerOnlyFile(Path("data/cookie.txt"), &why));
  EXPECT_FALSE(os::CheckOwnEntry(Path("data/cookie.txt")));
  EXPECT_FALSE(os::AppendToFile(Path("data/cookie.txt"), "x", os::FileMode::OwnerOnly));
  EXPECT_EQ(os::ReadFile(target + "victim"), "keep");
  EXPECT_EQ(ModeOf(target + "victim"), 0644);
  ASSERT_EQ(::unlink(Path("data/cookie.txt").c_str()), 0);
  ASSERT_TRUE(os::PrepareOwnerOnlyFile(Path("data/cookie.txt")));
  EXPECT_EQ(ModeOf(Path("data/cookie.txt")), 0600);
  EXPECT_TRUE(os::CheckOwnEntry(Path("data/cookie.txt")));
  EXPECT_TRUE(os::CheckOwnEntry(Path("data/missing")));

  if (::geteuid() != 0) return;  // handing a file to another user needs root
  ASSERT_TRUE(os::CreateDirectories(Path("foreign/")));
  ASSERT_EQ(::chown(Path("foreign").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(os::PrepareOwnerOnlyFolder(Path("foreign/"), &why));
  EXPECT_NE(why.find("another user"), std::string::npos) << why;
  EXPECT_EQ(ModeOf(Path("foreign")), 0755);
  ASSERT_EQ(::chown((target + "victim").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(os::SetOwnerOnly(target + "victim"));
  EXPECT_FALSE(os::CheckOwnEntry(target + "victim"));
}

// Inside the profile folder every step down to an owner-only folder is
// walked: a link one level up is refused as the folder itself would be. The
// same walk tells an administrator's process whether a folder of a user is
// plain.
TEST_F(FileSystemPosixTest, StepsBelowTheProfileFolderAreWalkedWithoutLinks) {
  const std::string profile = root.path() + "Users/" + root.user() + "/";
  const std::string target = Path("target/");
  ASSERT_TRUE(os::CreateDirectories(target));
  ASSERT_TRUE(os::CreateDirectories(profile));
  ASSERT_EQ(::symlink(target.c_str(), (profile + "TesselOrraPlugins").c_str()), 0);
  std::string why;
  EXPECT_FALSE(os::PrepareOwnerOnlyFolder(profile + "TesselOrraPlugins/VeloPluginsLog/", &why));
  EXPECT_NE(why.find("link"), std::string::npos) << why;
  EXPECT_FALSE(os::FileExists(target + "VeloPluginsLog"));
  EXPECT_FALSE(os::IsPlainFolderOfUser(profile + "TesselOrraPlugins/", root.user()));

  ASSERT_EQ(::unlink((profile + "TesselOrraPlugins").c_str()), 0);
  ASSERT_TRUE(os::PrepareOwnerOnlyFolder(profile + "TesselOrraPlugins/VeloPluginsLog/", &why)) << why;
  EXPECT_EQ(ModeOf(profile + "TesselOrraPlugins"), 0700);
  EXPECT_EQ(ModeOf(profile + "TesselOrraPlugins/VeloPluginsLog"), 0700);

  struct Case { std::string folder; std::string user; bool plain; };
  const Case cases[] = {
      {profile + "TesselOrraPlugins/VeloPluginsLog/", root.user(), true},
      {profile, root.user(), true},
      {profile + "TesselOrraPlugins/missing/", root.user(), false},
      {profile + "TesselOrraPlugins/../TesselOrraPlugins/", root.user(), false},
      {profile + "TesselOrraPlugins/", "someone-else", false},
      {target, root.user(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(os::IsPlainFolderOfUser(c.folder, c.user), c.plain) << c.folder;
}

}  // namespace
