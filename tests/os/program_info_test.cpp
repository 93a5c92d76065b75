// The running program's file and folder, and on Windows the system's known
// folders (the POSIX ones lie below the machine root: locations_test).

#include <gtest/gtest.h>

#include <string>

#include "FileSystem.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "ProgramInfo.h"

namespace {

TEST(ProgramInfo, ProgramPathNamesThisTestProgram) {
  const std::string path = os::ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(os::BaseName(path).rfind("test_os", 0), 0u) << path;
  EXPECT_TRUE(os::FileExists(path)) << path;
  EXPECT_EQ(os::Locations::Default().ProgramFolder(), os::DirName(path));
}

TEST(Locations, KnownFoldersOfTheSystem) {
  if (!velotest::IsWindows()) GTEST_SKIP() << "POSIX locations lie below the machine root";
  const os::Locations& loc = os::Locations::Default();
  EXPECT_EQ(loc.MachineRoot(), "");
  for (const std::string& folder : {loc.ProfileFolder(), loc.ProgramFilesFolder(), loc.ProgramFilesX86Folder()}) {
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/') << folder;
    EXPECT_EQ(folder.find('\\'), std::string::npos) << folder;
    EXPECT_TRUE(os::IsDirectory(folder)) << folder;
  }
  EXPECT_NE(loc.ProgramFilesFolder(), loc.ProgramFilesX86Folder()) << "a 64-bit program sees both";
  EXPECT_EQ(loc.UserDataFolder().rfind(loc.ProfileFolder(), 0), 0u) << "the user's data lies in the profile";
  // What only the POSIX side has stays empty.
  for (const std::string& folder : {loc.RuntimeFolder(), loc.RegistryFolder(), loc.ServicesFolder()})
    EXPECT_EQ(folder, "");
}

}  // namespace
