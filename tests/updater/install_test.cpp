// The install steps: path containment, extraction, file replacement, the
// add-in library variants, the cache removal.

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <zip.h>

#include "FileStream.h"
#include "FileSystem.h"
#include "Registry.h"
#include "ReleaseTrust.h"
#include "UpdHelpers.h"
#include "UpdateSteps.h"
#include "UpdaterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using velotest::Slurp;
using velotest::Spit;

// The table checks IsContainedPath case by case. Relative names pass with either separator, and so
// does a bare folder name such as "bin/". A name is refused if it is empty, steps to a parent,
// starts at a root, carries a drive letter, doubles a separator, has a "." segment, or holds a
// colon anywhere.
TEST(InstallPaths, ContainmentTable) {
  struct Case { const char* path; bool ok; } cases[] = {
      {"bin/VeloPlugins.dll", true},  {"bin\\VeloPlugins.dll", true}, {"Resources/a b.png", true},
      {"Config.xml", true},           {"bin/", true},                {"", false},
      {"../x.dll", false},            {"bin/../../x", false},        {"..\\x.dll", false},
      {"/etc/passwd", false},         {"\\x.dll", false},            {"C:/x.dll", false},
      {"c:x.dll", false},             {"bin//x.dll", false},         {"./x.dll", false},
      {"bin/..", false},              {"a/b:c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsContainedPath(c.path), c.ok) << c.path;
  // NormalisePath only turns backslashes into forward slashes here; it leaves the segments as they
  // are.
  EXPECT_EQ(NormalisePath("bin\\a\\b.dll"), "bin/a/b.dll");
}

// Each expected ReleaseEntry holds the normalised path, the path as written, and the hash, which
// is empty when the attribute is absent.
TEST(InstallPaths, ReleaseFileListsContainedPathsOnly) {
  struct Case {
    const char* text;
    bool readable;
    const char* version;
    std::vector<ReleaseEntry> files;
    const char* refused;
  };
  // In the second case the list stops at the empty path, so b.dll after it is not kept. In the
  // third case one uncontained path empties the whole list and is reported unchanged in refused. A
  // foreign root element is readable but gives no version. Truncated text is unreadable.
  const Case cases[] = {
      {R"(<release version="2.1"><file path="bin\VeloPlugins.dll" sha256="ab"/><file path="Config.xml"/></release>)",
       true, "2.1", {{"bin/VeloPlugins.dll", "bin\\VeloPlugins.dll", "ab"}, {"Config.xml", "Config.xml", ""}}, ""},
      {R"(<release version="2.1"><file path="a.dll"/><file path=""/><file path="b.dll"/></release>)", true, "2.1",
       {{"a.dll", "a.dll", ""}}, ""},
      {R"(<release version="2.1"><file path="a.dll"/><file path="..\..\x.dll"/></release>)", true, "2.1", {},
       "..\\..\\x.dll"},
      {R"(<other version="2.1"/>)", true, "", {}, ""},
      {"<release version=", false, "", {}, ""},
  };
  for (const auto& c : cases) {
    // The fields are compared one by one, so a failure shows which part of the parse went wrong.
    const ReleaseFile r = ParseReleaseFile(c.text);
    EXPECT_EQ(r.readable, c.readable) << c.text;
    EXPECT_EQ(r.version, c.version) << c.text;
    EXPECT_EQ(r.files, c.files) << c.text;
    EXPECT_EQ(r.refused, c.refused) << c.text;
  }
}

// ReadProductCode reads SCLversion from the folder's ini. The mapping depends on both the folder
// name and the value. Under the first folder name the four values give 4 to 7. Under the second,
// "unit" gives 1, "meet" gives 2 and the rest give 0. A value differing only in case ("Meet") or
// an empty value also gives 0.
TEST(InstallPaths, ProductCodeTable) {
  velotest::MachineRoot root;
  struct Case { const char* folder; const char* value; int code; } cases[] = {
      {"Outlook/", "fastness", 4}, {"Outlook/", "unit", 5}, {"Outlook/", "appoint", 6}, {"Outlook/", "meet", 7},
      {"Office/", "fastness", 0},  {"Office/", "unit", 1},  {"Office/", "meet", 2},     {"Office/", "appoint", 0},
      {"Outlook/", "Meet", 0},     {"Outlook/", "", 0},
  };
  for (const auto& c : cases) {
    const std::string folder = root.path() + c.folder;
    // The same ini is overwritten for each case with a [version] section and CRLF line endings, so
    // each row sees only its own value.
    Spit(folder + "RequestInterfaces.ini", std::string("[version]\r\nSCLversion=") + c.value + "\r\n");
    EXPECT_EQ(ReadProductCode(folder), c.code) << c.folder << c.value;
  }
  // A folder with no ini at all reads as 0.
  EXPECT_EQ(ReadProductCode(root.path() + "none/"), 0);
}

TEST(InstallPaths, VersionSuffixAndVariants) {
  // VersionSuffix keeps the text after the last underscore, so "a_b_3" gives "3". A string with no
  // underscore comes back whole.
  EXPECT_EQ(VersionSuffix("Velo_2.1.0.5"), "2.1.0.5");
  EXPECT_EQ(VersionSuffix("a_b_3"), "3");
  EXPECT_EQ(VersionSuffix("2.1.0.5"), "2.1.0.5");
  // The first variant for each flag pair matches the main library name the register test expects
  // for the same pair. The remaining entries use the lower-case "_user" spelling.
  EXPECT_EQ(AddinVariants(true, true).front(), "VeloPlugins_User");
  EXPECT_EQ(AddinVariants(true, false),
            (std::vector<std::string>{"VeloPlugins64_User", "VeloPlugins_user", "VeloPlugins", "VeloPlugins64"}));
  EXPECT_EQ(AddinVariants(false, true),
            (std::vector<std::string>{"VeloPlugins", "VeloPlugins_user", "VeloPlugins64_user", "VeloPlugins64"}));
  EXPECT_EQ(AddinVariants(false, false).front(), "VeloPlugins64");
}

// minizip stores each name exactly as given, so hostile names reach the archive unchanged. A name
// ending in a slash with no data becomes a folder entry. An ASSERT failure here only leaves this
// helper, not the calling test.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_TRUE(zf);
  for (const auto& [name, data] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0), ZIP_OK);
    zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zf);
  }
  zipClose(zf, nullptr);
}

// One archive mixes a normal entry with parent steps, an absolute path, a backslash parent and a
// drive letter. The bad entries are refused one by one while the good ones are unpacked, and
// ExtractArchive still returns true.
TEST(InstallExtract, HostileEntriesAreRefused) {
  updtest::UpdaterRoot root;
  const std::string cache = root.path() + "inst/update_cache/";
  os::CreateDirectories(cache);
  WriteZip(cache + "tmp.zip", {{"bin/a.dll", "A"},
                               {"../evil1.txt", "x"},
                               {"bin/../../evil2.txt", "x"},
                               {"/tmp/velo-evil3.txt", "x"},
                               {"..\\evil4.txt", "x"},
                               {"C:/evil5.txt", "x"},
                               {"Resources/", ""},
                               {"Resources\\r.png", "R"}});
  ASSERT_TRUE(ExtractArchive(cache + "tmp.zip", cache));
  EXPECT_EQ(Slurp(cache + "bin/a.dll"), "A");
  // The backslash name "Resources\r.png" lands at Resources/r.png.
  EXPECT_EQ(Slurp(cache + "Resources/r.png"), "R");
  // Seen from the cache, "../evil1.txt" would land at inst/evil1.txt and "bin/../../evil2.txt" at
  // inst/evil2.txt, so both the install folder and the root are checked.
  for (const char* evil : {"inst/evil1.txt", "evil2.txt", "inst/evil2.txt", "inst/evil4.txt", "evil5.txt"})
    EXPECT_FALSE(os::FileExists(root.path() + evil)) << evil;
  EXPECT_FALSE(os::FileExists("/tmp/velo-evil3.txt"));
  EXPECT_TRUE(root.LogHas("refused the package entry ../evil1.txt"));
  // Cache files are the owner's alone (on Windows by their access lists,
  // which only a real Windows machine shows).
  if (!velotest::IsWindows()) {
    // On POSIX the extracted file must have no read bit for others.
    EXPECT_EQ(fs::status(cache + "bin/a.dll").permissions() & fs::perms::others_read, fs::perms::none);
  }

  // Bytes that only start like an archive make ExtractArchive fail as a whole.
  Spit(cache + "broken.zip", "PK not really");
  EXPECT_FALSE(ExtractArchive(cache + "broken.zip", cache));
}

// An installation below a folder whose name no single-byte code page holds
// (a user's profile, a translated "Program Files"): the package is read,
// unpacked, checked and removed by those names.
TEST(InstallExtract, FoldersWithNamesBeyondTheCodePage) {
  // The install and resource names are passed as raw byte strings. The reads go through
  // os::ReadFile and the hash helpers, so the test checks that those helpers handle such names.
  updtest::UpdaterRoot root;
  const std::string install = root.path() + "Tessel \xE4\xBC\x9A\xE8\xAE\xAE Gr\xC3\xBC\xC3\x9F" "e/";
  const std::string cache = install + "update_cache/";
  ASSERT_TRUE(os::CreateDirectories(cache));
  // The test's own zip writer takes plain names only.
  WriteZip(root.path() + "tmp.zip", {{"bin/a.dll", "A"}, {"Resources/\xE5\x9B\xBE.png", "R"}});
  ASSERT_TRUE(os::RenameFile(root.path() + "tmp.zip", cache + "tmp.zip"));
  ASSERT_TRUE(ExtractArchive(cache + "tmp.zip", cache + "package/"));
  EXPECT_EQ(os::ReadFile(cache + "package/bin/a.dll"), "A");
  EXPECT_EQ(os::ReadFile(cache + "package/Resources/\xE5\x9B\xBE.png"), "R");
  // The hash of the extracted file must equal the hash of its known content. This shows the file
  // was read back through the same name it was written under.
  EXPECT_EQ(trust::Sha256FileHex(cache + "package/bin/a.dll"), trust::Sha256Hex("A"));
  // Removing the cache must leave the install folder above it in place.
  EXPECT_TRUE(DeleteDirectoryEx(cache));
  EXPECT_FALSE(os::FileExists(cache));
  EXPECT_TRUE(os::IsDirectory(install));
}

// The 4096-byte and 9004-byte ("bin/" plus 9000) names are refused and logged with their lengths.
// The refused flag is set, yet the call succeeds and the normal entry is still unpacked.
TEST(InstallExtract, EntryNamesLongerThanTheLimitAreRefused) {
  updtest::UpdaterRoot root;
  const std::string cache = root.path() + "inst/update_cache/";
  os::CreateDirectories(cache);
  // Names around the size of the reader's name buffer and far beyond it.
  const std::string longest(kMaxEntryNameBytes, 'n');
  WriteZip(cache + "tmp.zip", {{std::string(4096, 'a'), "x"},
                               {"bin/" + std::string(9000, 'b'), "x"},
                               {longest, "fits"},
                               {"bin/a.dll", "A"}});
  bool refused = false;
  ASSERT_TRUE(ExtractArchive(cache + "tmp.zip", cache, &refused));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(root.LogHas("refused a package entry with a name of 4096 bytes"));
  EXPECT_TRUE(root.LogHas("refused a package entry with a name of 9004 bytes"));
  // No refusal is logged for a name of 4095 bytes.
  EXPECT_FALSE(root.LogHas("name of 4095 bytes"));
  EXPECT_EQ(Slurp(cache + "bin/a.dll"), "A");
  // A name that fits is not cut: the file system refuses it whole, nothing else appears.
  const auto entries = os::ListDirectory(cache);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    EXPECT_TRUE(e.name == "tmp.zip" || e.name == "bin") << e.name.substr(0, 40);
}

// With a wanted list, only listed entries are unpacked. "BIN/A.DLL" matches "bin/a.dll" without
// regard to case and is written under the list's spelling. Entries left off the list are logged
// but do not set the refused flag.
TEST(InstallExtract, OnlyListedEntriesAreUnpackedWithinTheLimit) {
  updtest::UpdaterRoot root;
  const std::string cache = root.path() + "inst/update_cache/";
  const std::string package = cache + "package/";
  os::CreateDirectories(package);
  Spit(cache + "Config.xml", "<release version=\"2.0\"/>");
  WriteZip(cache + "tmp.zip", {{"Config.xml", "<release version=\"9.9.9.9\"/>"},
                               {"BIN/A.DLL", "A"},
                               {"Resources/", ""},
                               {"Resources/r.png", "R"},
                               {"extra/zeros.bin", std::string(1 << 20, '\0')}});
  const std::vector<DownloadEntry> list = {{"bin/a.dll", "2.0"}, {"Resources/r.png", "2.0"}};
  ExtractOptions options;
  options.wanted = &list;
  bool refused = false;
  ASSERT_TRUE(ExtractArchive(cache + "tmp.zip", package, &refused, options));
  EXPECT_FALSE(refused);
  // Under the list's spelling of the name, the system's names knowing no case.
  EXPECT_EQ(Slurp(package + "bin/a.dll"), "A");
  EXPECT_EQ(Slurp(package + "Resources/r.png"), "R");
  // The archive's own Config.xml is unlisted, so neither the package copy nor the cache copy
  // beside it changes.
  EXPECT_FALSE(os::FileExists(package + "Config.xml"));
  EXPECT_FALSE(os::FileExists(package + "extra"));
  EXPECT_EQ(Slurp(cache + "Config.xml"), "<release version=\"2.0\"/>");
  EXPECT_TRUE(root.LogHas("the package entry extra/zeros.bin is not in the download list; it is not unpacked"));

  // Every entry, but no more bytes than the limit: the entry that passes it goes.
  fs::remove_all(package);
  // With no wanted list and a 100000-byte limit, the 1 MiB entry of zeros goes over it. The call
  // fails and leaves no partial file behind.
  ExtractOptions bounded;
  bounded.maxTotalBytes = 100000;
  EXPECT_FALSE(ExtractArchive(cache + "tmp.zip", package, &refused, bounded));
  EXPECT_FALSE(os::FileExists(package + "extra/zeros.bin"));
  EXPECT_TRUE(root.LogHas("the package unpacks to more than 100000 bytes; it is refused"));
  // UnpackLimitFor(0) is a 64 MiB floor. For 50 MiB (52428800 bytes) the limit is 1000 MiB
  // (1048576000 bytes), twenty times the input.
  EXPECT_EQ(UnpackLimitFor(0), std::uint64_t(64) << 20);
  EXPECT_EQ(UnpackLimitFor(std::uint64_t(50) << 20), std::uint64_t(1000) << 20);
}

// An install folder with a cache that holds a new release.
class InstallTest : public ::testing::Test {
 protected:
  // ResetUpdater clears the shared context first. installFolder is set before the cache and
  // package folders are read from the context. The cache holds a release file that differs from
  // the installed one, so the tests can tell whether it was copied.
  void SetUp() override {
    ResetUpdater();
    UpdaterContext& c = Updater();
    c.installFolder = m_root.path() + "inst/";
    c.remoteVersion = "Velo_2.0";
    m_install = c.installFolder;
    m_cache = c.CacheFolder();
    m_package = c.PackageFolder();
    Spit(m_install + "Config.xml", "<release version=\"1.0\"/>");
    Spit(m_cache + "Config.xml", "<release version=\"Velo_2.0\"/>");
  }
  // TearDown is defined after SetPerUser, which it calls.
  void TearDown() override;

  // The root exists before SetUp runs and lasts for the whole test.
  updtest::UpdaterRoot m_root;
  std::string m_install, m_cache, m_package;
};

// DoUpdate copies each listed file from the package into the installation and creates new folders
// such as sub/ as needed. It removes resources that are not listed, keeps the permissions of the
// file it replaces, copies the release file last, and empties the download list on success.
TEST_F(InstallTest, ListedFilesReplacedResourcesCleanedReleaseFileLast) {
  Spit(m_install + "bin/a.dll", "old a");
  Spit(m_install + "Resources/old.png", "old");
  Spit(m_install + "Resources/KEEP.png", "old keep");
  Spit(m_package + "bin/a.dll", "new a");
  Spit(m_package + "Resources/keep.png", "new keep");
  Spit(m_package + "sub/new.txt", "new file in a new folder");
  fs::permissions(m_install + "bin/a.dll", fs::perms(0750));
  Updater().downloadList = {{"bin/a.dll", "Velo_2.0"}, {"Resources/keep.png", "Velo_2.0"}, {"sub/new.txt", "Velo_2.0"}};

  // A running program keeps the file it opened: the old one is renamed over, not cut.
  // (Opened as the system loads a program: others may rename it meanwhile.)
  os::UniqueFile running = os::OpenFile(m_install + "bin/a.dll", "rb");
  ASSERT_TRUE(running);
  ASSERT_TRUE(DoUpdate());
  char seen[16] = {};
  EXPECT_EQ(std::fread(seen, 1, sizeof seen, running.get()), 5u);
  EXPECT_STREQ(seen, "old a");

  EXPECT_EQ(Slurp(m_install + "bin/a.dll"), "new a");
  if (!velotest::IsWindows()) {
    EXPECT_EQ(fs::status(m_install + "bin/a.dll").permissions(), fs::perms(0750));
  }
  EXPECT_EQ(Slurp(m_install + "Resources/keep.png"), "new keep");
  EXPECT_FALSE(os::FileExists(m_install + "Resources/old.png"));
  EXPECT_EQ(Slurp(m_install + "sub/new.txt"), "new file in a new folder");
  EXPECT_EQ(Slurp(m_install + "Config.xml"), "<release version=\"Velo_2.0\"/>");
  EXPECT_TRUE(Updater().downloadList.empty());
  // The log must show both the library copy and the release file copy.
  EXPECT_TRUE(m_root.LogHas("复制文件 bin/a.dll"));
  EXPECT_TRUE(m_root.LogHas("复制文件成功：Config.xml"));
}

// The missing bin/b.dll is found before anything changes. The libraries, the resources and the
// release file all stay at 1.0.
TEST_F(InstallTest, AMissingListedFileLeavesTheInstallationUntouched) {
  Spit(m_install + "bin/a.dll", "old a");
  Spit(m_install + "Resources/old.png", "old");
  Spit(m_package + "bin/a.dll", "new a");
  Updater().downloadList = {{"bin/a.dll", "Velo_2.0"}, {"bin/b.dll", "Velo_2.0"}};
  EXPECT_FALSE(DoUpdate());
  EXPECT_EQ(Slurp(m_install + "bin/a.dll"), "old a");
  EXPECT_TRUE(os::FileExists(m_install + "Resources/old.png"));
  EXPECT_EQ(Slurp(m_install + "Config.xml"), "<release version=\"1.0\"/>");
  EXPECT_TRUE(m_root.LogHas("bin/b.dlldoesn't exist"));
}

// Both the target and its ".bak" name are non-empty folders, so the file can neither be renamed
// over nor moved aside. The update fails and the release file is not advanced.
TEST_F(InstallTest, AFileThatCannotBeReplacedFailsTheUpdate) {
  Spit(m_package + "bin/a.dll", "new a");
  // The target is a folder: neither a rename over it nor a move aside works.
  fs::create_directories(m_install + "bin/a.dll/inner");
  Spit(m_install + "bin/a.dll.bak/inner/x", "x");
  Updater().downloadList = {{"bin/a.dll", "Velo_2.0"}};
  EXPECT_FALSE(DoUpdate());
  EXPECT_EQ(Slurp(m_install + "Config.xml"), "<release version=\"1.0\"/>");
  EXPECT_TRUE(m_root.LogHas("failed to rename file a.dll"));
}

// Sets up a per-user or machine-wide installation as the console user sees it
// (the root's on POSIX, the machine's on Windows).
void SetPerUser(bool perUser) {
  const std::optional<std::string> user = os::Identity::Default().ConsoleUserName();
  ASSERT_TRUE(user);
  auto acting = os::Identity::Default().ActAs(*user);
  ASSERT_TRUE(acting);
  if (perUser) {
    auto k = os::Registry::Default().CreateKey(os::Hive::CurrentUser, kOutlookKey32);
    k->SetString("InstallPath", "/home/alice/addin/");
  } else {
    os::Registry::Default().DeleteTree(os::Hive::CurrentUser, kOutlookKey32);
  }
}

// Resets the shared context. On Windows it also removes the per-user key, because there the hive
// belongs to the machine.
void InstallTest::TearDown() {
  ResetUpdater();
  // The machine's own hive on Windows: nothing stays for the next test.
  if (velotest::IsWindows()) SetPerUser(false);
}

// Each case rebuilds bin with an old copy and a versioned _2.0 copy of all four libraries.
// DoRegister must move every versioned copy into place and leave no _2.0 files. Only the main
// variant is backed up. For example, the per-user 32-bit case backs up "old VeloPlugins_user" as
// VeloPlugins_User_bak.dll.
TEST_F(InstallTest, RegisterPutsTheVariantsInPlaceForEachInstallation) {
  struct Case {
    bool perUser, outlook32;
    const char* main;
  } cases[] = {{true, true, "VeloPlugins_User"}, {true, false, "VeloPlugins64_User"},
               {false, true, "VeloPlugins"}, {false, false, "VeloPlugins64"}};
  const std::vector<std::string> files = {"VeloPlugins", "VeloPlugins64", "VeloPlugins_user", "VeloPlugins64_user"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    fs::remove_all(m_install + "bin");
    for (const auto& f : files) {
      Spit(m_install + "bin/" + f + ".dll", "old " + f);
      Spit(m_install + "bin/" + f + "_2.0.dll", "new " + f);
    }
    SetPerUser(c.perUser);
    SetOutlookBitnessFlag(c.outlook32 ? 1 : 0);
    ASSERT_TRUE(DoRegister());
    // The main variant's old library moved to its backup; names match
    // without regard to case ("_User" is the "_user" file).
    const std::string main = c.main;
    std::string mainFile = main;
    if (main == "VeloPlugins_User") mainFile = "VeloPlugins_user";
    if (main == "VeloPlugins64_User") mainFile = "VeloPlugins64_user";
    EXPECT_EQ(Slurp(m_install + "bin/" + main + "_bak.dll"), "old " + mainFile);
    for (const auto& f : files) {
      EXPECT_EQ(Slurp(m_install + "bin/" + f + ".dll"), "new " + f) << f;
      EXPECT_FALSE(os::FileExists(m_install + "bin/" + f + "_2.0.dll")) << f;
    }
    EXPECT_TRUE(m_root.LogHas("chDllName="));
  }
  // Puts the bitness flag back to 1 for the tests that follow.
  SetOutlookBitnessFlag(1);
}

// With no versioned main library, the installed one stays and no backup is made. The 64-bit
// variant is still replaced, and DoRegister reports success.
TEST_F(InstallTest, RegisterWithoutTheMainVersionedFileKeepsTheInstalledLibrary) {
  SetPerUser(false);
  SetOutlookBitnessFlag(1);
  Spit(m_install + "bin/VeloPlugins.dll", "old main");
  Spit(m_install + "bin/VeloPlugins64.dll", "old 64");
  Spit(m_install + "bin/VeloPlugins64_2.0.dll", "new 64");
  EXPECT_TRUE(DoRegister());
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "old main");
  EXPECT_FALSE(os::FileExists(m_install + "bin/VeloPlugins_bak.dll"));
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins64.dll"), "new 64");

  // An old backup is replaced by the next backup.
  Spit(m_install + "bin/VeloPlugins_bak.dll", "older main");
  Spit(m_install + "bin/VeloPlugins_2.0.dll", "new main");
  EXPECT_TRUE(DoRegister());
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins_bak.dll"), "old main");
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "new main");
}

// The new main library is first written to a ".velo-new" name beside the old one. A folder there
// makes that step fail: DoRegister returns false, and both the old library and the versioned file
// remain.
TEST_F(InstallTest, AFailedMainCopyKeepsTheVersionedFileAndTheOldLibrary) {
  SetPerUser(false);
  SetOutlookBitnessFlag(1);
  Spit(m_install + "bin/VeloPlugins.dll", "old main");
  Spit(m_install + "bin/VeloPlugins_2.0.dll", "new main");
  // A folder stands where the new library would be written beside the old one.
  Spit(m_install + "bin/VeloPlugins.dll.velo-new/blocker", "x");
  EXPECT_FALSE(DoRegister());
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "old main");
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins_2.0.dll"), "new main");
}

// DoRegister runs on another thread and pauses at the "DoRegister.main" point, creating the hold
// file. The environment is cleared as soon as that file appears, so no later point pauses.
// Deleting the file lets the run finish.
TEST_F(InstallTest, TheMainLibraryKeepsItsNameWhileItIsReplaced) {
  SetPerUser(false);
  SetOutlookBitnessFlag(1);
  Spit(m_install + "bin/VeloPlugins.dll", "old main");
  Spit(m_install + "bin/VeloPlugins_2.0.dll", "new main");
  // The run stops where a crash could end it: between the backup and the replacement.
  const std::string hold = m_install + "held";
  velotest::SetEnv("VELO_UPDATE_HOLD_AT", "DoRegister.main");
  velotest::SetEnv("VELO_UPDATE_HOLD_FILE", hold);
  std::future<bool> registered = std::async(std::launch::async, [] { return DoRegister(); });
  const bool held = velotest::WaitUntil([&] { return os::FileExists(hold); });
  velotest::SetEnv("VELO_UPDATE_HOLD_AT", std::nullopt);
  velotest::SetEnv("VELO_UPDATE_HOLD_FILE", std::nullopt);
  EXPECT_TRUE(held);
  // During the pause the backup already exists while the main name still holds the old library.
  // The main name is therefore never missing.
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "old main");
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins_bak.dll"), "old main");
  os::DeleteFile(hold);
  EXPECT_TRUE(registered.get());
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "new main");
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins_bak.dll"), "old main");
}

// DeleteDirectoryEx refuses the root, a folder directly under it, and an empty path. It treats a
// missing folder as success. It removes names starting with dots and the link itself, but not what
// the link points to.
TEST(InstallDelete, DeleteDirectoryEx) {
  velotest::MachineRoot root;
  EXPECT_FALSE(DeleteDirectoryEx("/"));
  EXPECT_FALSE(DeleteDirectoryEx("/a/"));
  EXPECT_FALSE(DeleteDirectoryEx(""));
  EXPECT_TRUE(DeleteDirectoryEx(root.path() + "missing/"));
  const std::string cache = root.path() + "inst/update_cache/";
  Spit(cache + ".hidden", "x");
  Spit(cache + "..odd", "x");
  Spit(cache + "bin/a.dll", "x");
  Spit(root.path() + "outside/keep.txt", "keep");
  std::error_code ec;
  fs::create_directory_symlink(root.path() + "outside", cache + "link", ec);
  // Wine makes no symbolic links; the rest of the removal still counts there.
  if (ec && !velotest::UnderWine()) ADD_FAILURE() << "no link made: " << ec.message();
  EXPECT_TRUE(DeleteDirectoryEx(cache));
  EXPECT_FALSE(os::FileExists(cache));
  EXPECT_EQ(Slurp(root.path() + "outside/keep.txt"), "keep");  // a link is not followed
}

}  // namespace
