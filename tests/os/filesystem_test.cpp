#include <gtest/gtest.h>

#include "FileSystem.h"
#include "MachineRoot.h"

namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root;
  std::string Path(const std::string& name) const { return root.path() + name; }
};

TEST_F(FileSystemTest, WriteReadAndList) {
  ASSERT_TRUE(os::CreateDirectories(Path("a/b/c/")));
  EXPECT_TRUE(os::IsDirectory(Path("a/b/c")));
  ASSERT_TRUE(os::WriteFileAtomic(Path("a/b/f.txt"), std::string("x\0y", 3)));
  EXPECT_EQ(*os::ReadFile(Path("a/b/f.txt")), std::string("x\0y", 3));
  EXPECT_EQ(*os::FileSize(Path("a/b/f.txt")), 3u);
  auto list = os::ListDirectory(Path("a/b"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) EXPECT_EQ(e.isDirectory, e.name == "c") << e.name;
  EXPECT_FALSE(os::ReadFile(Path("a/missing")));
  EXPECT_FALSE(os::ListDirectory(Path("a/missing")));
  EXPECT_FALSE(os::WriteFileAtomic(Path("nofolder/f.txt"), "x"));
  EXPECT_TRUE(os::RemoveTree(Path("a")));
  EXPECT_FALSE(os::FileExists(Path("a")));
}

TEST_F(FileSystemTest, AppendHoldsTheFileWithoutSharing) {
  const std::string log = Path("log.txt");
  ASSERT_TRUE(os::AppendToFile(log, "one\n"));
  ASSERT_TRUE(os::AppendToFile(log, "two\n"));
  EXPECT_EQ(*os::ReadFile(log), "one\ntwo\n");
  EXPECT_TRUE(os::CanOpenForWriting(log));
  EXPECT_FALSE(os::CanOpenForWriting(Path("missing.txt")));
}

// Places for secrets inside a folder of our own are made, written and
// checked without complaint (what they refuse is the POSIX tests' part).
TEST_F(FileSystemTest, OwnerOnlyPlacesOfOurOwnAreMade) {
  std::string why;
  ASSERT_TRUE(os::PrepareOwnerOnlyFolderBelow(root.path(), Path("data/velo"), &why)) << why;
  EXPECT_TRUE(os::IsDirectory(Path("data/velo")));
  ASSERT_TRUE(os::WriteFileAtomic(Path("data/velo/secret.ini"), "k=v", os::FileMode::OwnerOnly));
  ASSERT_TRUE(os::WriteFileAtomic(Path("data/velo/secret.ini"), "k=w", os::FileMode::OwnerOnly));
  EXPECT_EQ(*os::ReadFile(Path("data/velo/secret.ini")), "k=w");
  EXPECT_TRUE(os::CheckOwnEntry(Path("data/velo/secret.ini"), &why)) << why;
  EXPECT_TRUE(os::CheckOwnEntry(Path("data/velo/missing.ini"), &why)) << why;
  ASSERT_TRUE(os::PrepareOwnerOnlyFile(Path("data/velo/Setting.ini"), &why)) << why;
  EXPECT_EQ(*os::FileSize(Path("data/velo/Setting.ini")), 0u);
  std::uint64_t size = 0;
  EXPECT_TRUE(os::AppendToFile(Path("data/velo/log.txt"), "abc", os::FileMode::OwnerOnly, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(os::CreateNewFile(Path("data/velo/log.txt"), "x"), os::NewFileResult::Exists);
  EXPECT_EQ(os::CreateNewFile(Path("data/velo/new.txt"), "x", os::FileMode::OwnerOnly), os::NewFileResult::Created);
}

TEST_F(FileSystemTest, CopyRenameDelete) {
  ASSERT_TRUE(os::WriteFileAtomic(Path("a"), "data"));
  ASSERT_TRUE(os::CopyFile(Path("a"), Path("b")));
  ASSERT_TRUE(os::RenameFile(Path("b"), Path("c")));
  EXPECT_FALSE(os::FileExists(Path("b")));
  EXPECT_EQ(*os::ReadFile(Path("c")), "data");
  EXPECT_TRUE(os::DeleteFile(Path("c")));
  EXPECT_FALSE(os::DeleteFile(Path("c")));
  EXPECT_FALSE(os::CopyFile(Path("missing"), Path("d")));
}

TEST(PathHelpers, SplitOnEitherSeparator) {
  struct Case { const char* path; const char* base; const char* dir; };
  const Case cases[] = {{"/a/b/c.ini", "c.ini", "/a/b/"}, {"C:\\x\\y.exe", "y.exe", "C:\\x\\"}, {"plain", "plain", ""}, {"/dir/", "", "/dir/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(os::BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(os::DirName(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(os::WithTrailingSeparator("/a"), "/a/");
  EXPECT_EQ(os::WithTrailingSeparator("/a/"), "/a/");
}

}  // namespace
