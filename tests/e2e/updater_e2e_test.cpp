// The updater program end to end: orra_bkupd.exe in a machine root with an
// installed release, against the update-server stand-in on loopback.

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "FileSystem.h"
#include "KernelObjects.h"
#include "LegacyScramble.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "SimUpdateServer.h"
#include "SystemRun.h"

namespace {

namespace fs = std::filesystem;
using velotest::Slurp;
using velotest::Spit;

// Registry key under the local machine hive where SetUp records InstallPath and where the signed
// tests put ReleasePublicKey; the updater's log lines name this same path.
constexpr const char* kOutlookKey = "SOFTWARE\\Tessel\\Orra-OutlookAddins";
// Four add-in library names. SetUp installs "old <name>" for each and the server ships "new
// <name>" under "<name>_2.0.0.1.dll". After a full update each base name holds the new bytes and
// no suffixed file is left, which is what the tests loop over this table to check.
const std::vector<std::string> kVariants = {"VeloPlugins", "VeloPlugins64", "VeloPlugins_user", "VeloPlugins64_user"};

// An installed release 1.0 for the console user "alice", the updater in its
// "Update" folder, and a server with release "Velo_2.0.0.1".
class UpdaterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console user is "alice", so SettingFile() resolves to alice's Setting.ini. The updater
    // itself runs as the fixture root's "SYSTEM" user, and its logs land under Users/SYSTEM.
    m_root.SetConsoleUser("alice");
    m_install = m_root.path() + "Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
    auto key = os::Registry::Default().CreateKey(os::Hive::LocalMachine, kOutlookKey);
    ASSERT_TRUE(key);
    key->SetString("InstallPath", m_install);

    Spit(m_install + "Config.xml", "<release version=\"1.0\"><file path=\"bin/VeloPlugins.dll\"/></release>");
    Spit(m_install + "RequestInterfaces.ini", "[version]\r\nSCLversion=fastness\r\nVersionNum=1.0\r\n");
    Spit(m_install + "LogConfig.xml", "<LogConfig><LogLevel>5</LogLevel><LogFolderSize>100000000</LogFolderSize></LogConfig>");
    for (const auto& v : kVariants) Spit(m_install + "bin/" + v + ".dll", "old " + v);
    // A 32-bit Outlook 2016.
    os::Registry::Default().CreateKey(os::Hive::LocalMachine, "Software\\Classes\\Word.Application\\CurVer")
        ->SetString("", "Word.Application.16");
    // Bitness sits under the 16.0 key because the CurVer value names version 16.
    // NewReleaseIsInstalled relies on this x86 answer when it expects only VeloPlugins_bak.dll as
    // a backup.
    os::Registry::Default().CreateKey(os::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook")
        ->SetString("Bitness", "x86");
    // helper.dat and keep.png are in the new release and get replaced. stale.png is not listed
    // there, so a completed update removes it while a failed one must leave it.
    Spit(m_install + "bin/helper.dat", "old helper");
    Spit(m_install + "Resources/keep.png", "old keep");
    Spit(m_install + "Resources/stale.png", "stale");
    m_updater = m_install + "Update/orra_bkupd.exe";
    std::error_code ec;
    fs::create_directories(m_install + "Update");
    // A hard link keeps the program current with the build. When linking fails, for example across
    // file systems, a copy is used instead; ec is reset by the successful copy, so the ASSERT only
    // trips when both fail.
    fs::create_hard_link(velotest::BinDir() + "orra_bkupd.exe", m_updater, ec);
    if (ec) fs::copy_file(velotest::BinDir() + "orra_bkupd.exe", m_updater, ec);
    ASSERT_FALSE(ec) << ec.message();

    m_release = m_root.path() + "server-release/";
    // The server's release file lists every shipped file and names version Velo_2.0.0.1. Because
    // that differs from the installed "1.0", a plain run downloads and installs it.
    std::string config = "<?xml version=\"1.0\"?>\n<release version=\"Velo_2.0.0.1\">\n";
    for (const auto& v : kVariants) {
      Spit(m_release + "bin/" + v + "_2.0.0.1.dll", "new " + v);
      config += "  <file path=\"bin/" + v + "_2.0.0.1.dll\"/>\n";
    }
    Spit(m_release + "bin/helper.dat", "new helper");
    Spit(m_release + "Resources/keep.png", "new keep");
    config += "  <file path=\"bin/helper.dat\"/>\n  <file path=\"Resources/keep.png\"/>\n</release>\n";
    Spit(m_release + "Config.xml", config);

    velosim::SimUpdateServerOptions options;
    options.releaseFolder = m_release;
    // Only the release folder is set, so compression and every fault keep the server's defaults
    // until a test calls SetFault.
    m_server = std::make_unique<velosim::SimUpdateServer>(options);
    ASSERT_TRUE(m_server->Start());
    WriteSettings(m_server->CheckUrl(), m_server->PackageUrl());
    // The snapshot must be taken after every file above is written; ExpectUntouched compares later
    // states against it, so any file SetUp adds afterwards would count as a change.
    m_installed = InstallFiles();
  }

  // Every file of the installation with its bytes (the update cache and the
  // updater's own program left out).
  std::map<std::string, std::string> InstallFiles() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(m_install, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), m_install, ec).generic_string();
      // Paths starting with update_cache and the updater's own program are skipped. The cache is
      // transient during a run, and the program is the hard-linked build output rather than part
      // of the release.
      if (rel.rfind("update_cache", 0) == 0 || rel == "Update/orra_bkupd.exe") continue;
      // Folders are recorded with a marker instead of bytes, so an added or removed empty folder
      // still shows as a difference in the map comparison.
      files[rel] = it->is_directory(ec) ? "<folder>" : Slurp(it->path().string());
    }
    return files;
  }

  void WriteSettings(const std::string& checkUrl, const std::string& downUrl) {
    // The whole file is rewritten each time, so keys a previous run added, such as LoginType, are
    // dropped. The password is scrambled with a default-constructed key, in the form the updater
    // reads.
    Spit(SettingFile(), "[Account]\r\nUpgradeCheckUrl=" + checkUrl + "\r\nUpgradeDownUrl=" + downUrl +
                            "\r\nAccountAccount=13812345678\r\nAccountPsw=" + LegacyScramble("pw", LegacyScrambleKey{}) +
                            "\r\nUserSite=meeting.orra.example\r\n[Deployment]\r\nDeploymentType=2\r\n");
  }
  std::string SettingFile() const { return m_root.path() + "Users/alice/TesselOrraPlugins/Setting.ini"; }

  // Runs the updater and waits (bounded) for its exit code.
  int Run(const std::string& program = {}, const std::string& timeLimitMs = {}) {
    // The variable is process-wide and inherited by the child, so it is cleared right after the
    // run. Otherwise a later Run() in the same test would still get the shortened limit.
    if (!timeLimitMs.empty()) setenv("VELO_UPDATE_TIME_LIMIT_MS", timeLimitMs.c_str(), 1);
    const auto code = velotest::RunProgram(program.empty() ? m_updater : program, {}, std::chrono::milliseconds(60000));
    unsetenv("VELO_UPDATE_TIME_LIMIT_MS");
    // An empty result means the program did not start or did not exit within 60 s. The failure is
    // recorded and -1 returned, so the calling assertions still report a mismatch instead of
    // dereferencing nothing.
    if (!code) {
      ADD_FAILURE() << "the updater did not start or did not end";
      return -1;
    }
    return *code;
  }

  std::vector<std::string> LogLines() const {
    const std::string folder = m_root.path() + "Users/SYSTEM/TesselOrraPlugins/UpdateLog/";
    std::vector<std::string> lines;
    auto entries = os::ListDirectory(folder);
    if (!entries) return lines;
    for (const auto& e : *entries) {
      std::istringstream in(Slurp(folder + e.name));
      std::string line;
      while (std::getline(in, line)) {
        // getline splits on '\n' only, so a record ending in CRLF would keep its '\r'. Exact
        // comparisons such as the header check in NewReleaseIsInstalled need it stripped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }
  bool LogHas(const std::string& text) const { return LogCount(text) > 0; }
  // Counts matching lines, not occurrences: a line containing the text twice adds one. The "said
  // once" check in NewReleaseIsInstalled depends on this.
  int LogCount(const std::string& text) const {
    int n = 0;
    for (const auto& l : LogLines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Each case of a table reads only the log of its own run.
  void ClearLog() {
    std::error_code ec;
    // The error_code overload makes a missing log folder a no-op instead of an exception, so
    // ClearLog can run before the first run of a test.
    fs::remove_all(m_root.path() + "Users/SYSTEM/TesselOrraPlugins/UpdateLog/", ec);
  }

  // The installation as it was before any run.
  void ExpectUntouched() {
    // The literal checks name the files that matter most. The final map comparison catches
    // anything else: an added file, a removed folder, or a changed byte anywhere outside the cache
    // and the updater program.
    EXPECT_EQ(Slurp(m_install + "Config.xml"), "<release version=\"1.0\"><file path=\"bin/VeloPlugins.dll\"/></release>");
    for (const auto& v : kVariants) EXPECT_EQ(Slurp(m_install + "bin/" + v + ".dll"), "old " + v) << v;
    EXPECT_EQ(Slurp(m_install + "bin/helper.dat"), "old helper");
    EXPECT_EQ(Slurp(m_install + "Resources/stale.png"), "stale");
    EXPECT_FALSE(os::FileExists(m_install + "Update/outlook"));
    EXPECT_FALSE(os::FileExists(m_install + "update_cache"));  // a failed run leaves no cache behind
    EXPECT_EQ(InstallFiles(), m_installed);
  }

  // Each test gets its own root, built for the "SYSTEM" name that the update log path below uses.
  velotest::MachineRoot m_root{"SYSTEM", true};
  std::string m_install, m_updater, m_release;
  std::unique_ptr<velosim::SimUpdateServer> m_server;
  std::map<std::string, std::string> m_installed;  // the installation before any run
};

TEST_F(UpdaterRun, NewReleaseIsInstalled) {
  bool created = false;
  // The event is created unset before the run. Only the updater setting it makes IsSet() true
  // afterwards; NoRunningAddinMeansNoRestartSignal creates no event and expects "update start
  // fail" instead.
  auto restart = os::KernelObjects::Default().CreateEvent("Global\\Orra_OutlookRestart", true, false);
  ASSERT_TRUE(restart);
  (void)created;
  ASSERT_EQ(Run(), 0);

  // The installed Config.xml becomes a byte copy of the server's, which is how the new release is
  // recorded; SameVersionChangesNothing relies on that copy matching.
  EXPECT_EQ(Slurp(m_install + "Config.xml"), Slurp(m_release + "Config.xml"));
  for (const auto& v : kVariants) {
    EXPECT_EQ(Slurp(m_install + "bin/" + v + ".dll"), "new " + v) << v;
    // The suffixed names are only how the package ships the libraries. After install they must be
    // gone, leaving the base names with the new bytes.
    EXPECT_FALSE(os::FileExists(m_install + "bin/" + v + "_2.0.0.1.dll")) << v;
  }
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins_bak.dll"), "old VeloPlugins");  // machine-wide, 32-bit Outlook
  EXPECT_EQ(Slurp(m_install + "bin/helper.dat"), "new helper");
  EXPECT_EQ(Slurp(m_install + "Resources/keep.png"), "new keep");
  EXPECT_FALSE(os::FileExists(m_install + "Resources/stale.png"));
  EXPECT_FALSE(os::FileExists(m_install + "update_cache"));
  EXPECT_TRUE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_TRUE(restart->IsSet());

  // The account keys of the console user.
  const std::string settings = Slurp(SettingFile());
  EXPECT_NE(settings.find("LoginType=1"), std::string::npos) << settings;

  // What the server saw.
  const auto requests = m_server->Requests();
  // At least the version check, the package POST and one more request. Only the first two are
  // pinned down, by path, query and method.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/update/Config.xml");
  EXPECT_EQ(requests[0].query, "yhy_p=d&a=10&s=1&sk=1");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/package/download");
  EXPECT_EQ(requests[1].query, "yhy_p=b");  // the deployment type 2 of alice's settings
  // The body starts with the first release entry as "path:version"; kVariants order puts
  // VeloPlugins_2.0.0.1.dll first in the server's release file.
  EXPECT_EQ(requests[1].body.rfind("f=bin/VeloPlugins_2.0.0.1.dll:Velo_2.0.0.1,", 0), 0u);

  // The update log, line by line.
  const auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "RecordDateTime,ModuleName,FileNameAndLineNum,LogLevel,Description");
  // Each record after the header must be hh:mm:ss:ms, module Brisk or Update, a quoted "file :
  // line", a level of 2, 4 or 5, and a description, all separated by " , ".
  const std::regex record(R"(^\d\d:\d\d:\d\d:\d{3} , (Brisk|Update) , "[^" ]+ : \d+" , [245] , .+$)");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], record)) << lines[i];
  // The missing update service was registered with the program every release carries.
  EXPECT_TRUE(LogHas("outlook need install service"));
  // With only query access the test reads back what the updater registered: the service must start
  // automatically and run the orra_bkupdserv.exe of this installation's Update folder.
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::Query);
  ASSERT_TRUE(manager);
  auto service = manager->Open("orra_bkupdservoutlook", os::ServiceAccess::Query);
  ASSERT_TRUE(service);
  auto config = service->QueryConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->programPath, m_install + "Update/orra_bkupdserv.exe");
  EXPECT_EQ(config->startType, os::ServiceStartType::Automatic);
  for (const char* step : {"begin DownloadXmlFileFunc", "begin DoDownload", "begin DoUpdate", "begin DoRegister",
                           "begin DeleteDirectoryEx", "succeed to finish update", "Succeed to write finish flag file",
                           "remote version is: Velo_2.0.0.1"})
    EXPECT_TRUE(LogHas(step)) << step;
  // No publisher's key: the release is installed unverified, said once, and
  // no signature is asked for.
  EXPECT_EQ(LogCount("releases are not verified: HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessel\\Orra-OutlookAddins has no "
                     "ReleasePublicKey"),
            1);
  // In unverified mode no path containing ".sig" may be requested. SignedReleaseIsInstalled shows
  // the signature would otherwise be the second request.
  for (const auto& r : requests) EXPECT_EQ(r.path.find(".sig"), std::string::npos) << r.path;
}

TEST_F(UpdaterRun, SameVersionChangesNothing) {
  // Copying the server's release file into the installation makes both versions equal, so the run
  // stops after the version check: exactly one request, no cache, no marker, no restart signal.
  Spit(m_install + "Config.xml", Slurp(m_release + "Config.xml"));
  const std::string local = Slurp(m_install + "Config.xml");
  auto restart = os::KernelObjects::Default().CreateEvent("Global\\Orra_OutlookRestart", true, false);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Slurp(m_install + "Config.xml"), local);
  for (const auto& v : kVariants) EXPECT_EQ(Slurp(m_install + "bin/" + v + ".dll"), "old " + v);
  EXPECT_FALSE(os::FileExists(m_install + "update_cache"));
  EXPECT_FALSE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_FALSE(restart->IsSet());
  EXPECT_TRUE(LogHas("the versions are same, no need to update, exit"));
  EXPECT_EQ(m_server->Requests().size(), 1u);
}

// Every case runs against the same installation, so one case that changes a file makes every later
// ExpectUntouched fail too; the SCOPED_TRACE names the case that broke first.
TEST_F(UpdaterRun, EveryFailingStepLeavesTheInstallationUntouched) {
  struct Case {
    const char* name;
    velosim::SimUpdateFault fault;
    std::string checkUrl, downUrl;
    const char* logged;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto setup, const char* logged) {
    // Each case starts from the server's working addresses and an empty fault; setup changes only
    // the field under test, so exactly one thing is broken per run.
    Case c{name, {}, m_server->CheckUrl(), m_server->PackageUrl(), logged};
    // The lambda takes the whole Case, so a setup may change the addresses, the fault, or both.
    setup(c);
    cases.push_back(c);
  };
  add("no version address", [](Case& c) { c.checkUrl = ""; }, "Do not get Update Version URL!");
  add("file: version address", [&](Case& c) { c.checkUrl = "file://" + m_release + "Config.xml"; },
      "only http:// and https:// are used");
  add("release file 404", [](Case& c) { c.fault.checkStatus = 404; }, "Failed to download xml from");
  add("damaged release file", [](Case& c) { c.fault.releaseOverride = "<release version=\"9\"><file path="; },
      "failed to find remote xml");
  add("release entry outside the folder",
      [](Case& c) { c.fault.releaseOverride = "<release version=\"9\"><file path=\"../../evil.dll\"/></release>"; },
      "refused the release file entry ../../evil.dll");
  add("no package address", [](Case& c) { c.downUrl = ""; }, "Do not get Download URL!");
  add("ftp package address", [](Case& c) { c.downUrl = "ftp://127.0.0.1/package"; }, "only http:// and https://");
  add("package request 500", [](Case& c) { c.fault.postStatus = 500; }, "failed to download files");
  add("three busy answers", [](Case& c) { c.fault.busy510 = 3; }, "failed to download files");
  add("truncated package", [](Case& c) { c.fault.truncate = true; }, "HttpOperator::RequestDownload exit with error");
  add("hostile package path", [](Case& c) { c.fault.filePathHeader = "//evil.example/p.zip"; },
      "refuses the package path");
  add("package longer than announced", [](Case& c) { c.fault.extraBytes = 100000; },
      "the package is larger than its X-Kelp-File-Size");
  add("negative package size", [](Case& c) { c.fault.sizeHeader = "-46956172"; },
      "X-Kelp-File-Size -46956172 is not a size.");
  add("archive entry with an over-long name", [](Case& c) { c.fault.hostileEntry = std::string(5000, 'n'); },
      "refused a package entry with a name of 5000 bytes");
  add("release version used as a path",
      [](Case& c) {
        c.fault.releaseOverride = "<release version=\"x_../../../../evil\"><file path=\"bin/helper.dat\"/></release>";
      },
      "not a plain version text");
  add("release names a file the package lacks",
      [](Case& c) {
        c.fault.releaseOverride = "<release version=\"9\"><file path=\"bin/helper.dat\"/><file path=\"bin/none.dll\"/></release>";
      },
      "failed to download files");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server->SetFault(c.fault);
    m_server->ClearRequests();
    // Settings are rewritten per case because the two address cases would otherwise carry their
    // empty or foreign URL into the next case.
    WriteSettings(c.checkUrl, c.downUrl);
    EXPECT_EQ(Run(), 0);
    ExpectUntouched();
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
  }
  // Checked once after all cases: no case may leave evil.dll in the Tessel folder that contains
  // the installation.
  EXPECT_FALSE(os::FileExists(m_root.path() + "Program Files (x86)/Tessel/evil.dll"));
}

TEST_F(UpdaterRun, HostileArchiveEntryIsNotWrittenOutside) {
  velosim::SimUpdateFault fault;
  fault.hostileEntry = "../../../../evil.txt";
  m_server->SetFault(fault);
  ASSERT_EQ(Run(), 0);
  // The entry is both refused on its own and makes the whole package refused, so even the listed
  // files stay uninstalled, which ExpectUntouched confirms.
  EXPECT_TRUE(LogHas("refused the package entry ../../../../evil.txt"));
  // Such a package is not the server's release: none of it is installed.
  EXPECT_TRUE(LogHas("the package is refused: it holds entries outside the update cache"));
  ExpectUntouched();
  EXPECT_FALSE(os::FileExists(m_install + "update_cache"));
  // The entry climbs several levels, so the root and each folder on the way to the installation
  // are checked for the file.
  for (const char* place : {"evil.txt", "Program Files (x86)/evil.txt", "Program Files (x86)/Tessel/evil.txt"})
    EXPECT_FALSE(os::FileExists(m_root.path() + place)) << place;
}

TEST_F(UpdaterRun, AnInstallThatDidNotFinishIsDoneAgainThoughTheVersionsMatch) {
  // A run died inside its install: the release file is the new one already,
  // the libraries are not, the journal is still there.
  Spit(m_install + "Config.xml", Slurp(m_release + "Config.xml"));
  // The journal Update/installing holds the version being installed. Its presence makes the
  // updater reinstall even though the release files already match, and a finished reinstall
  // removes it.
  Spit(m_install + "Update/installing", "Velo_2.0.0.1");
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(LogHas("the update to Velo_2.0.0.1 did not finish; it is installed again"));
  for (const auto& v : kVariants) EXPECT_EQ(Slurp(m_install + "bin/" + v + ".dll"), "new " + v) << v;
  EXPECT_FALSE(os::FileExists(m_install + "Update/installing"));
  // Without a journal the same version is left alone.
  m_server->ClearRequests();
  ASSERT_EQ(Run(), 0);
  // With the journal gone and versions equal, only the version check reaches the server.
  EXPECT_EQ(m_server->Requests().size(), 1u);
}

TEST_F(UpdaterRun, SecondInstanceSkips) {
  // Holding the named mutex in the test process makes the updater see another instance. It skips
  // before contacting the server, so no requests and no change.
  auto held = os::KernelObjects::Default().CreateMutex("Global\\ORRA_BRISK_PLUGIN_UPDATE_OL", false);
  ASSERT_TRUE(held);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(LogHas("One instance is already running, skip..."));
  EXPECT_TRUE(m_server->Requests().empty());
  ExpectUntouched();
}

TEST_F(UpdaterRun, TimeLimitEndsTheRunWithExitCodeOne) {
  // A large package delivered slowly: the worker is still downloading at the limit.
  std::string noise(400000, '\0');
  std::uint32_t x = 7;
  // A linear congruential step seeded with 7 fills the file with its top 8 bits per byte, which is
  // repeatable and hardly shrinks if compressed. At 20000 bytes/s the 400000 bytes take about 20
  // s, far past the 2000 ms limit.
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  Spit(m_release + "bin/helper.dat", noise);
  velosim::SimUpdateFault fault;
  fault.slowBytesPerSecond = 20000;
  m_server->SetFault(fault);
  // Exit code 1, unlike 0 for every failure the other tests cause, marks a run ended by the time
  // limit.
  EXPECT_EQ(Run({}, "2000"), 1);
  // As in the blocked-library test, the interrupted run leaves no Config.xml and no finish marker,
  // while every library still holds its old bytes.
  EXPECT_FALSE(os::FileExists(m_install + "Config.xml"));
  for (const auto& v : kVariants) EXPECT_EQ(Slurp(m_install + "bin/" + v + ".dll"), "old " + v);
  EXPECT_FALSE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_TRUE(LogHas("DoUpdateFunc timeout!"));
}

TEST_F(UpdaterRun, ProgramOutsideAnUpdateFolderTouchesNothing) {
  // Same program, same settings and registry, but the folder holding it is not named "Update": the
  // run must refuse before any request.
  const std::string elsewhere = m_root.path() + "AutoUpdate2/orra_bkupd.exe";
  std::error_code ec;
  fs::create_directories(fs::path(elsewhere).parent_path());
  fs::create_hard_link(velotest::BinDir() + "orra_bkupd.exe", elsewhere, ec);
  if (ec) fs::copy_file(velotest::BinDir() + "orra_bkupd.exe", elsewhere, ec);
  EXPECT_EQ(Run(elsewhere), 0);
  EXPECT_TRUE(LogHas("the updater does not lie in the \"\"Update\"\" folder"));  // quotes doubled in the record
  EXPECT_TRUE(m_server->Requests().empty());
  ExpectUntouched();
}

TEST_F(UpdaterRun, LegacyAccountFilesOfTheServiceAccountAreMigrated) {
  const std::string folder = m_root.path() + "Users/SYSTEM/TesselOrraPlugins/";
  const LegacyScrambleKey key;
  // A pre-Setting.ini account file of the service account, its password scrambled with the default
  // key.
  Spit(folder + "OutlookAccount.ini",
       "[Account]\r\nAccountAccount=bob\r\nAccountPsw=" + LegacyScramble("pw", key) + "\r\n");
  // Versions are made equal so no update happens; the migration into Setting.ini is expected
  // anyway, and the old file is removed.
  Spit(m_install + "Config.xml", Slurp(m_release + "Config.xml"));
  EXPECT_EQ(Run(), 0);
  EXPECT_NE(Slurp(folder + "Setting.ini").find("AccountAccount=bob"), std::string::npos);
  EXPECT_FALSE(os::FileExists(folder + "OutlookAccount.ini"));
}

TEST_F(UpdaterRun, NoRunningAddinMeansNoRestartSignal) {
  // No restart event exists in this test. The update still completes and writes its marker, and
  // the failed signal only shows up as a log line.
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_TRUE(LogHas("update start fail"));
}

TEST_F(UpdaterRun, FilesOfThePackageBesideTheListAreNotUnpacked) {
  struct Case {
    const char* name;
    std::string entry, data;
    std::uint64_t zeros;
  } cases[] = {
      {"a release file of its own", "Config.xml", "<release version=\"Velo_9.9.9.9\"/>", 0},
      {"256 MiB of zeros", "Resources/zeros.bin", "", std::uint64_t(256) << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installed release is reset to "1.0" each case so every run installs again; the log is
    // cleared so the check reads only this run.
    Spit(m_install + "Config.xml", "<release version=\"1.0\"/>");
    velosim::SimUpdateFault fault;
    fault.hostileEntry = c.entry;
    fault.hostileEntryData = c.data;
    fault.hostileEntryZeros = c.zeros;
    m_server->SetFault(fault);
    ClearLog();
    ASSERT_EQ(Run(), 0);
    // The release the server's release file names is the one recorded.
    EXPECT_EQ(Slurp(m_install + "Config.xml"), Slurp(m_release + "Config.xml"));
    EXPECT_TRUE(os::FileExists(m_install + "Update/outlook"));
    EXPECT_FALSE(os::FileExists(m_install + "Resources/zeros.bin"));
    EXPECT_TRUE(LogHas("the package entry " + c.entry + " is not in the download list; it is not unpacked"));
  }
}

TEST_F(UpdaterRun, OfficeEditionAsksWithItsCodesAndMarksTheOfficeFolder) {
  // The same installation as the Office edition, with the package address
  // as the meeting service gives it (a trailing "/").
  const std::string office = m_root.path() + "Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Office/";
  // The installation is moved and registered under the Office key; the Outlook key still points at
  // the old path, which no longer exists.
  fs::rename(m_install, office);
  os::Registry::Default().CreateKey(os::Hive::LocalMachine, "Software\\Tessel\\OfficeAddins")->SetString("InstallPath", office);
  WriteSettings(m_server->CheckUrl(), m_server->PackageUrl() + "/");
  for (const char* edition : {"fastness", "unit"}) {
    SCOPED_TRACE(edition);
    Spit(office + "RequestInterfaces.ini", std::string("[version]\r\nSCLversion=") + edition + "\r\n");
    Spit(office + "Config.xml", "<release version=\"1.0\"/>");
    // The Office marker is deleted before each edition so its creation by this run can be seen.
    os::DeleteFile(office + "Update/office");
    m_server->ClearRequests();
    ClearLog();
    ASSERT_EQ(Run(office + "Update/orra_bkupd.exe"), 0);
    const auto requests = m_server->Requests();
    ASSERT_GE(requests.size(), 3u);
    // The version check query differs from the Outlook edition's in NewReleaseIsInstalled; the
    // package address keeps its trailing "/" and still yields the /package/download path.
    EXPECT_EQ(requests[0].query, "yhy_p=d&a=8&s=1&sk=1");
    EXPECT_EQ(requests[1].path, "/package/download");
    EXPECT_EQ(Slurp(office + "Config.xml"), Slurp(m_release + "Config.xml"));
    EXPECT_TRUE(os::FileExists(office + "Update/office"));
    EXPECT_FALSE(os::FileExists(office + "Update/outlook"));
    EXPECT_TRUE(LogHas("create update file path = " + office + "Update/office"));
  }
}

TEST_F(UpdaterRun, ALibraryThatCannotBePutInPlaceIsTriedAgainByTheNextRun) {
  auto restart = os::KernelObjects::Default().CreateEvent("Global\\Orra_OutlookRestart", true, false);
  ASSERT_TRUE(restart);
  // A folder stands where the new main library would be written beside the old one.
  Spit(m_install + "bin/VeloPlugins.dll.velo-new/blocker", "x");
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(LogHas("the add-in library was not replaced; the next run tries again"));
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "old VeloPlugins");
  // No release recorded, no finish marker, no restart asked for.
  EXPECT_FALSE(os::FileExists(m_install + "Config.xml"));
  EXPECT_FALSE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_FALSE(restart->IsSet());
  EXPECT_FALSE(LogHas("succeed to finish update"));

  // Once the folder is gone, a second run with the same server completes everything the first run
  // held back: library, release file, marker and restart signal.
  fs::remove_all(m_install + "bin/VeloPlugins.dll.velo-new");
  ClearLog();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Slurp(m_install + "bin/VeloPlugins.dll"), "new VeloPlugins");
  EXPECT_EQ(Slurp(m_install + "Config.xml"), Slurp(m_release + "Config.xml"));
  EXPECT_TRUE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_TRUE(restart->IsSet());
}

// The same installation with the publisher's key set by the administrator,
// and the server's release signed with the velo-sign tool.
class SignedUpdaterRun : public UpdaterRun {
 protected:
  void SetUp() override {
    UpdaterRun::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check stops the
    // signing steps from running on a half-built fixture.
    if (HasFatalFailure()) return;
    m_keys = m_root.path() + "publisher/";
    fs::create_directories(m_keys);
    ASSERT_EQ(Sign({"keygen", "--private", m_keys + "release.pem", "--public", m_keys + "release.pub"}), 0);
    // The "release" command signs the server's release in place, leaving Config.xml with per-file
    // digests and a Config.xml.sig. Both are saved so RestoreRelease can undo any case that
    // rewrites them.
    ASSERT_EQ(Sign({"release", "--key", m_keys + "release.pem", "--release", m_release}), 0);
    SetKey(Slurp(m_keys + "release.pub"));
    m_signedConfig = Slurp(m_release + "Config.xml");
    m_signature = Slurp(m_release + "Config.xml.sig");
  }

  // Runs velo-sign and waits (bounded) for its exit code.
  int Sign(const std::vector<std::string>& args) {
    const auto code = velotest::RunProgram(velotest::BinDir() + "velo-sign", args, std::chrono::seconds(30));
    EXPECT_TRUE(code) << "velo-sign did not start or did not end";
    // -1 stands for a velo-sign that did not start or end, which no caller's expected 0 matches.
    return code.value_or(-1);
  }
  void SetKey(const std::string& base64) {
    os::Registry::Default().CreateKey(os::Hive::LocalMachine, kOutlookKey)->SetString("ReleasePublicKey", base64);
  }
  // The server's release as velo-sign left it.
  void RestoreRelease() {
    Spit(m_release + "Config.xml", m_signedConfig);
    Spit(m_release + "Config.xml.sig", m_signature);
  }

  std::string m_keys, m_signedConfig, m_signature;
};

TEST_F(SignedUpdaterRun, SignedReleaseIsInstalled) {
  // The publisher's private key is its owner's alone.
  EXPECT_EQ(fs::status(m_keys + "release.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A digest for each of the six files of the release.
  const std::regex digest("sha256=\"[0-9a-f]{64}\"");
  // Six digests: the four library variants plus helper.dat and keep.png, one for each file entry
  // the release file lists.
  EXPECT_EQ(std::distance(std::sregex_iterator(m_signedConfig.begin(), m_signedConfig.end(), digest),
                          std::sregex_iterator()),
            6);
  ASSERT_EQ(Run(), 0);

  EXPECT_EQ(Slurp(m_install + "Config.xml"), m_signedConfig);
  for (const auto& v : kVariants) EXPECT_EQ(Slurp(m_install + "bin/" + v + ".dll"), "new " + v) << v;
  EXPECT_EQ(Slurp(m_install + "bin/helper.dat"), "new helper");
  EXPECT_EQ(Slurp(m_install + "Resources/keep.png"), "new keep");
  EXPECT_TRUE(os::FileExists(m_install + "Update/outlook"));
  EXPECT_FALSE(os::FileExists(m_install + "update_cache"));
  EXPECT_TRUE(LogHas("release signature verified"));
  EXPECT_FALSE(LogHas("releases are not verified"));
  EXPECT_TRUE(LogHas("succeed to finish update"));

  // The signature comes from the version-check address with ".sig" after its path.
  const auto requests = m_server->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/update/Config.xml");
  EXPECT_EQ(requests[1].path, "/update/Config.xml.sig");
  // The signature request repeats the version check's query string unchanged.
  EXPECT_EQ(requests[1].query, requests[0].query);
}

TEST_F(SignedUpdaterRun, AnythingTheKeyDoesNotCoverInstallsNothing) {
  struct Case {
    const char* name;
    std::function<void(velosim::SimUpdateFault&)> setup;
    std::vector<std::string> logged;
    // Only the altered-file case reaches the package download: a bad signature or a missing digest
    // is found from the release file alone.
    bool packageFetched;  // the failure is found only after the download
  };
  const std::string otherKeys = m_root.path() + "intruder/";
  fs::create_directories(otherKeys + "release");
  const std::vector<Case> cases = {
      {"tampered release file",
       [&](velosim::SimUpdateFault& f) {
         // Replacing the version text inside the signed file changes its bytes, so the unchanged
         // signature no longer matches it.
         f.releaseOverride = std::regex_replace(m_signedConfig, std::regex("Velo_2\\.0\\.0\\.1"), "Velo_6.6.6.6");
       },
       {"does not sign this release file", "release signature invalid"}, false},
      {"signature that signs nothing", [](velosim::SimUpdateFault& f) { f.wrongSignature = true; },
       {"does not sign this release file", "release signature invalid"}, false},
      {"signature by another key",
       [&](velosim::SimUpdateFault&) {
         // The intruder key signs a byte-identical copy of the release file, and its signature
         // replaces the publisher's in the server folder; the fault stays empty.
         Spit(otherKeys + "release/Config.xml", m_signedConfig);
         ASSERT_EQ(Sign({"keygen", "--private", otherKeys + "k.pem", "--public", otherKeys + "k.pub"}), 0);
         ASSERT_EQ(Sign({"sign", "--key", otherKeys + "k.pem", "--release", otherKeys + "release"}), 0);
         Spit(m_release + "Config.xml.sig", Slurp(otherKeys + "release/Config.xml.sig"));
       },
       {"does not sign this release file", "release signature invalid"}, false},
      {"missing signature", [](velosim::SimUpdateFault& f) { f.noSignature = true; },
       {"failed to download the release signature from", "release signature invalid"}, false},
      {"file whose bytes differ from its hash", [](velosim::SimUpdateFault& f) { f.alteredFile = "bin/helper.dat"; },
       {"bin/helper.dat does not match its sha256 in the signed release file",
        "the package does not match the signed release; the installation is left as it is"},
       true},
      {"file without sha256",
       [&](velosim::SimUpdateFault&) {
         // Signed as it is: the publisher forgot a digest.
         Spit(m_release + "Config.xml",
              std::regex_replace(m_signedConfig, std::regex("(path=\"bin/helper.dat\") sha256=\"[0-9a-f]+\""), "$1"));
         // Re-signing after the digest is removed makes the signature valid again, so the refusal
         // comes only from the missing digest, logged after "release signature verified".
         ASSERT_EQ(Sign({"sign", "--key", m_keys + "release.pem", "--release", m_release}), 0);
       },
       {"release signature verified", "the release file entry bin/helper.dat carries no valid sha256; nothing is installed"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setups that rewrite the server's files are undone here, so every case starts from
    // velo-sign's output.
    RestoreRelease();
    velosim::SimUpdateFault fault;
    c.setup(fault);
    m_server->SetFault(fault);
    m_server->ClearRequests();
    ClearLog();
    EXPECT_EQ(Run(), 0);
    ExpectUntouched();
    for (const auto& text : c.logged) EXPECT_TRUE(LogHas(text)) << text;
    EXPECT_FALSE(LogHas("succeed to finish update"));
    bool fetched = false;
    // The package is fetched with a POST, as NewReleaseIsInstalled shows, so any POST means the
    // download happened.
    for (const auto& r : m_server->Requests()) fetched = fetched || r.method == "POST";
    EXPECT_EQ(fetched, c.packageFetched);
    // Nothing stays in the cache after a failed run.
    EXPECT_FALSE(os::FileExists(m_install + "update_cache"));
  }

  // And the same server, honest again, installs.
  RestoreRelease();
  // An empty fault and the restored files make the same fixture install the signed release after
  // all the refused runs.
  m_server->SetFault({});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Slurp(m_install + "Config.xml"), m_signedConfig);
  EXPECT_EQ(Slurp(m_install + "bin/helper.dat"), "new helper");
}

TEST_F(SignedUpdaterRun, UnusableKeyInstallsNothing) {
  std::string bytes31;  // base64 of 31 bytes
  // Ten groups of four characters give 10 × 3 = 30 bytes, and the padded last group adds 1, making
  // 31 bytes, one short of a key.
  for (int i = 0; i < 10; ++i) bytes31 += "a2tr";
  bytes31 += "aw==";
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"not base64", [&] { SetKey("not a key!"); }, "not base64 of a 32-byte Ed25519 public key"},
      {"31 bytes", [&] { SetKey(bytes31); }, "not base64 of a 32-byte Ed25519 public key"},
      {"empty text", [&] { SetKey(""); }, "not base64 of a 32-byte Ed25519 public key"},
      {"number value",
       [&] {
         // The same value name holding a number instead of text.
         os::Registry::Default().CreateKey(os::Hive::LocalMachine, kOutlookKey)->SetDword("ReleasePublicKey", 1);
       },
       "not a text value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    m_server->ClearRequests();
    ClearLog();
    EXPECT_EQ(Run(), 0);
    ExpectUntouched();
    EXPECT_TRUE(LogHas(std::string("ReleasePublicKey of HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessel\\Orra-OutlookAddins "
                                   "cannot be used (") + c.why + "); nothing is installed"));
    EXPECT_FALSE(LogHas("releases are not verified"));
    // A key that cannot be used stops the run before any request, so the server sees nothing at
    // all.
    EXPECT_TRUE(m_server->Requests().empty());
  }
}

}  // namespace
