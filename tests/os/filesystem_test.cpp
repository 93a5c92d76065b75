/*
 * Tests the os file helpers inside a fresh MachineRoot per test. They cover folder creation,
 * atomic writes and reads that keep every byte, listing, appending, owner-only places, and copy,
 * rename and delete. They check that UTF-8 names reach the same file through system calls, stdio,
 * C++ streams and std::filesystem. Path helpers are then checked against each platform's idea of
 * an absolute path and against either separator.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "FileStream.h"
#include "FileSystem.h"
#include "MachineRoot.h"

namespace {

// Path joins names straight onto root.path(), so that path ends in a separator; every test gets
// its own root and leaves nothing for the next.
class FileSystemTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root;
  std::string Path(const std::string& name) const { return root.path() + name; }
};

TEST_F(FileSystemTest, WriteReadAndList) {
  ASSERT_TRUE(os::CreateDirectories(Path("a/b/c/")));
  EXPECT_TRUE(os::IsDirectory(Path("a/b/c")));
  // The length 3 keeps the embedded NUL; without it the string would be just "x", and the check
  // would miss a read or write that stops at the NUL.
  ASSERT_TRUE(os::WriteFileAtomic(Path("a/b/f.txt"), std::string("x\0y", 3)));
  EXPECT_EQ(*os::ReadFile(Path("a/b/f.txt")), std::string("x\0y", 3));
  EXPECT_EQ(*os::FileSize(Path("a/b/f.txt")), 3u);
  auto list = os::ListDirectory(Path("a/b"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Only "c" is a folder, so one loop checks both entries: "c" must say true and f.txt false.
  for (const auto& e : *list) EXPECT_EQ(e.isDirectory, e.name == "c") << e.name;
  EXPECT_FALSE(os::ReadFile(Path("a/missing")));
  EXPECT_FALSE(os::ListDirectory(Path("a/missing")));
  // An atomic write does not make its missing parent folder; it fails instead.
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
  // A missing file answers false, so the check does not create the file.
  EXPECT_FALSE(os::CanOpenForWriting(Path("missing.txt")));
}

// Places for secrets inside a folder of our own are made, written and
// checked without complaint (what they refuse is the POSIX tests' part).
TEST_F(FileSystemTest, OwnerOnlyPlacesOfOurOwnAreMade) {
  std::string why;
  // The base is the root itself, and the "data" step between base and target is made along the
  // way.
  ASSERT_TRUE(os::PrepareOwnerOnlyFolderBelow(root.path(), Path("data/velo"), &why)) << why;
  EXPECT_TRUE(os::IsDirectory(Path("data/velo")));
  ASSERT_TRUE(os::WriteFileAtomic(Path("data/velo/secret.ini"), "k=v", os::FileMode::OwnerOnly));
  // The second owner-only write replaces a file that now exists, and the read below proves the new
  // content won.
  ASSERT_TRUE(os::WriteFileAtomic(Path("data/velo/secret.ini"), "k=w", os::FileMode::OwnerOnly));
  EXPECT_EQ(*os::ReadFile(Path("data/velo/secret.ini")), "k=w");
  EXPECT_TRUE(os::CheckOwnEntry(Path("data/velo/secret.ini"), &why)) << why;
  // A missing entry passes the check; only an entry that exists can be refused.
  EXPECT_TRUE(os::CheckOwnEntry(Path("data/velo/missing.ini"), &why)) << why;
  ASSERT_TRUE(os::PrepareOwnerOnlyFile(Path("data/velo/Setting.ini"), &why)) << why;
  EXPECT_EQ(*os::FileSize(Path("data/velo/Setting.ini")), 0u);
  std::uint64_t size = 0;
  // log.txt did not exist before, so the size reported after appending "abc" is 3.
  EXPECT_TRUE(os::AppendToFile(Path("data/velo/log.txt"), "abc", os::FileMode::OwnerOnly, &size));
  EXPECT_EQ(size, 3u);
  // CreateNewFile never overwrites: on the existing log.txt it returns Exists.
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
  // The second delete finds nothing and reports failure.
  EXPECT_FALSE(os::DeleteFile(Path("c")));
  EXPECT_FALSE(os::CopyFile(Path("missing"), Path("d")));
}

// Names with characters that no single-byte code page holds: the standard
// library's narrow names could not open them on Windows.
TEST_F(FileSystemTest, FilesOpenByTheirUtf8Names) {
  const std::string folder = Path("Gr\xC3\xBC\xC3\x9F" "e \xE4\xBC\x9A\xE8\xAE\xAE/");
  const std::string name = folder + "\xE6\x97\xA5\xE5\xBF\x97 \xCE\xB1.log";
  ASSERT_TRUE(os::CreateDirectories(folder));
  {
    // "x" makes the open exclusive, so it fails if the file is already there; the inner scope
    // closes the file before it is read.
    os::UniqueFile f = os::OpenFile(name, "wbx");
    ASSERT_TRUE(f) << std::strerror(errno);
    EXPECT_EQ(std::fwrite("one\n", 1, 4, f.get()), 4u);
  }
  // The system sees the same name, and so do the standard streams and paths.
  EXPECT_EQ(os::ReadFile(name), "one\n");
  const auto list = os::ListDirectory(folder);
  ASSERT_TRUE(list && list->size() == 1u);
  // Joining the listed name to the folder must give back the exact bytes written, so listing
  // returns the UTF-8 name unchanged.
  EXPECT_EQ(folder + list->front().name, name);
  EXPECT_TRUE(std::filesystem::is_regular_file(os::FsPath(name)));
  EXPECT_EQ(os::FsPathText(std::filesystem::directory_iterator(os::FsPath(folder))->path().filename()),
            os::BaseName(name));
  {
    std::ifstream in = os::OpenInputStream(name);
    ASSERT_TRUE(in.is_open());
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "one");
  }
  {
    std::ofstream out = os::OpenOutputStream(name, std::ios::binary | std::ios::app);
    ASSERT_TRUE(out.is_open());
    out << "two\n";
  }
  {
    os::UniqueFile f = os::OpenFile(name, "ab");
    ASSERT_TRUE(f);
    // In binary mode "3\r\n" stays three bytes; a text mode on Windows would add another '\r'.
    EXPECT_EQ(std::fwrite("3\r\n", 1, 3, f.get()), 3u);  // binary: no line ends added
  }
  EXPECT_EQ(os::ReadFile(name), "one\ntwo\n3\r\n");

  // "x" never opens a file that exists; reading never creates one.
  errno = 0;
  EXPECT_FALSE(os::OpenFile(name, "wbx"));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(os::OpenFile(folder + "missing", "rb"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(os::FileExists(folder + "missing"));
  EXPECT_FALSE(os::OpenInputStream(folder + "missing").is_open());
  // "w" empties the file; the file stays usable by others while it is open.
  os::UniqueFile held = os::OpenFile(name, "wb");
  ASSERT_TRUE(held);
  EXPECT_EQ(os::ReadFile(name), "");
  // The rename must succeed while held is still open; held.reset() then closes the file before it
  // is deleted.
  EXPECT_TRUE(os::RenameFile(name, folder + "moved"));
  held.reset();
  EXPECT_TRUE(os::DeleteFile(folder + "moved"));
}

TEST(PathHelpers, AbsolutePathsOfEachSystem) {
  struct Case {
    const char* path;
    bool posix, windows;
  } cases[] = {
      {"/etc/x", true, true},         {"//server/share/x", true, true}, {"\\\\server\\share", false, true},
      {"\\x", false, true},           {"C:/x", false, true},            {"c:\\x", false, true},
      {"C:x", false, false},           {"C:", false, false},             {"certs/ca.pem", false, false},
      {"ca.pem", false, false},        {"", false, false},               {"1:/x", false, false},
      {"./x", false, false},
  };
  // Each case is checked against the running platform. "C:/x" counts as absolute only on Windows.
  // "C:x" is relative to a drive and absolute on neither platform. "/etc/x" is absolute on both.
  for (const auto& c : cases)
    EXPECT_EQ(os::IsAbsolutePath(c.path), velotest::IsWindows() ? c.windows : c.posix) << c.path;
}

TEST(PathHelpers, SplitOnEitherSeparator) {
  struct Case { const char* path; const char* base; const char* dir; };
  // The split is at the last '/' or '\\': "/dir/" gives an empty base and keeps the whole path as
  // the folder, and "plain" has an empty folder.
  const Case cases[] = {{"/a/b/c.ini", "c.ini", "/a/b/"}, {"C:\\x\\y.exe", "y.exe", "C:\\x\\"}, {"plain", "plain", ""}, {"/dir/", "", "/dir/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(os::BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(os::DirName(c.path), c.dir) << c.path;
  }
  // A separator is added only when the path lacks one, so "/a/" stays as it is.
  EXPECT_EQ(os::WithTrailingSeparator("/a"), "/a/");
  EXPECT_EQ(os::WithTrailingSeparator("/a/"), "/a/");
}

}  // namespace
