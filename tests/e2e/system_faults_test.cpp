// The installed system under faults. Each test starts from a fresh machine
// root with the suite installed by its own installer (files, registry, the
// add-in registered for the console user, the update service running), the
// Orra client stand-in installed, and the meeting-service stand-in on
// loopback; the update server, the mail client (OUTLOOK.exe) and the updater
// come in where a test needs them. One thing is broken per case, and the
// installation and the add-in are checked to come through it. After every
// test no log file below the root holds the password or a session id.

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <functional>
#include <map>
#include <cstdio>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "INIFileHelper.h"
#include "Identity.h"
#include "MachineRoot.h"
#include "Process.h"
#include "SimMeetingServer.h"
#include "SimUpdateServer.h"
#include "SystemRun.h"
#include "Time.h"
#include "Window.h"

namespace {

namespace fs = std::filesystem;
using velotest::BinDir;
using velotest::Slurp;
using velotest::Spit;
using velotest::Step;
using velotest::JsonLines;
using velotest::WaitUntil;

constexpr const char* kAccount = "alice@tessel.example";
constexpr const char* kPassword = "Pw-of-alice-7731";
constexpr int kUserId = 4711;
constexpr const char* kInstallFolder = "Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
constexpr const char* kNewRelease = "Velo_2.0.0.1";
// What the new release appends to each of its files: the installed programs
// and libraries stay loadable, and each file tells which release it is.
constexpr const char* kNewMark = "\n[velo release 2.0.0.1]\n";
// The add-in library a machine-wide installation registers and the updater
// replaces first when the mail client's bitness is not known.
const std::string kMainVariant = "VeloPlugins64";

std::string AllFilesOf(const std::string& folder) {
  std::string all;
  if (auto entries = os::ListDirectory(folder))
    for (const auto& e : *entries) all += Slurp(folder + e.name);
  return all;
}

// Every file of a folder tree: relative path -> content fingerprint.
using Snapshot = std::map<std::string, std::size_t>;
Snapshot Take(const std::string& folder) {
  Snapshot out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out[it->path().string().substr(folder.size())] = std::hash<std::string>{}(Slurp(it->path().string()));
  return out;
}

// What differs between two snapshots, one line per file.
std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [file, hash] : before) {
    auto it = after.find(file);
    if (it == after.end()) out += "removed " + file + "\n";
    else if (it->second != hash) out += "changed " + file + "\n";
  }
  for (const auto& [file, hash] : after)
    if (!before.count(file)) out += "added " + file + "\n";
  return out;
}

class InstalledSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    velosim::SimServerOptions options;
    options.certsFolder = root.path() + "certs";
    meeting = std::make_unique<velosim::SimMeetingServer>(options);
    ASSERT_TRUE(meeting->Start());
    meeting->AddAccount(velosim::MakeAccount(kAccount, kPassword, kUserId));
    // The deployment's interfaces: the meeting service's lookup and its
    // authority, the Outlook edition.
    const std::string interfaces = root.path() + "deployment/RequestInterfaces.ini";
    ASSERT_TRUE(meeting->WriteRequestInterfaces(interfaces));
    Spit(interfaces, Slurp(interfaces) + "[version]\r\nSCLversion=fastness\r\nVersionNum=1.0.0.45\r\n");

    ASSERT_EQ(velotest::RunProgram(BinDir() + "velo_install",
                                   {"install", "--programs", BinDir(), "--languages",
                                    VELO_SOURCE_DIR "/src/platform/lang", "--interfaces", interfaces}),
              0);
    install = root.path() + kInstallFolder;
    ASSERT_TRUE(os::FileExists(install + "Update/orra_bkupd.exe"));
    ASSERT_EQ(velotest::RunProgram(BinDir() + "orra.exe", {"--install", OrraFolder(), "--version", "2.2.4.80"}), 0);
  }

  void TearDown() override {
    // Every client and updater a test started ends with it.
    auto& processes = os::Processes::Default();
    for (std::uint32_t pid : held) {
      processes.Terminate(pid);
      processes.WaitForExit(pid, 5000);
    }
    for (const Json::Value& r : JsonLines(OrraFolder() + "requests.jsonl")) {
      const auto pid = r["pid"].asUInt();
      if (!processes.WaitForExit(pid, 5000)) {
        processes.Terminate(pid);
        processes.WaitForExit(pid, 2000);
      }
    }
    const auto found = velotest::SecretsInLogs(root.path(), {kPassword, meeting->SessionOf(kAccount)});
    EXPECT_TRUE(found.empty()) << found.front();
  }

  std::string OrraFolder() const { return root.path() + "Program Files/Orra/"; }
  std::string DataFolder() const { return root.path() + "Users/tester/TesselOrraPlugins/"; }
  std::string PluginLog() const { return AllFilesOf(DataFolder() + "VeloPluginsLog/"); }
  std::string UpdateLog() const { return AllFilesOf(root.path() + "Users/SYSTEM/TesselOrraPlugins/UpdateLog/"); }

  // The console user's account, as the settings program leaves it.
  void BindAccount() {
    CSettingInfoFile settings;
    settings.SetFile(DataFolder() + "Setting.ini");
    ASSERT_TRUE(settings.SetAccount(kAccount, kPassword));
  }
  void OrraScript(const std::string& json) { Spit(OrraFolder() + "orra_script.json", json); }
  std::vector<Json::Value> OrraRequests() const { return JsonLines(OrraFolder() + "requests.jsonl"); }
  std::vector<Json::Value> OrraReplies() const { return JsonLines(OrraFolder() + "replies.jsonl"); }

  static Json::Value Scenario() {
    Json::Value s(Json::objectValue);
    s["version"] = 16;
    s["steps"] = Json::Value(Json::arrayValue);
    return s;
  }
  // Click "Schedule Meeting" and wait (bounded) for the client's reply to request `id`.
  static void ScheduleAndWaitReply(Json::Value& scenario, const std::string& folder, const std::string& id) {
    scenario["steps"].append(Step("click", "control", "CustomButton1"));
    Json::Value wait = Step("wait_file", "path", folder + "replies.jsonl");
    wait["contains"] = id;
    wait["timeout_ms"] = 40000;
    scenario["steps"].append(wait);
  }
  velotest::HostRun Play(const Json::Value& scenario) { return velotest::PlayOutlook(root.path(), scenario); }

  // The add-in was loaded and connected, its ribbon built without error.
  static void ExpectAddinLoaded(const velotest::HostRun& run) {
    ASSERT_EQ(run.report["addins"].size(), 1u) << run.report.toStyledString();
    const Json::Value& addin = run.report["addins"][0];
    EXPECT_TRUE(addin["loaded"].asBool()) << run.report.toStyledString();
    EXPECT_EQ(addin["onConnection"].asString(), "0x00000000");
    EXPECT_EQ(addin["getCustomUI"].asString(), "0x00000000");
    EXPECT_EQ(addin["customUIErrors"].size(), 0u);
    EXPECT_FALSE(addin.isMember("slowConnection"));
    EXPECT_FALSE(addin.isMember("slowDisconnection"));
  }

  // ---- updates ----

  // The update server with a newer release made of the installed files (each
  // marked), and the console user's settings pointing at it. Remembers the
  // installed and the new content of every file the release replaces.
  void StartUpdateServer() {
    release = root.path() + "server-release/";
    std::string config = std::string("<?xml version=\"1.0\"?>\n<release version=\"") + kNewRelease + "\">\n";
    auto add = [&](const std::string& installed, const std::string& shipped) {
      const std::string old = Slurp(install + installed);
      ASSERT_FALSE(old.empty()) << installed;
      Spit(release + shipped, old + kNewMark);
      config += "  <file path=\"" + shipped + "\"/>\n";
      oldFiles[installed] = std::hash<std::string>{}(old);
      newFiles[installed] = std::hash<std::string>{}(old + kNewMark);
    };
    // The language files first, then the library the mail client loads (the
    // machine's main variant); the other variants stay out to keep the
    // package small.
    add("lang1033.ini", "lang1033.ini");
    add("lang2052.ini", "lang2052.ini");
    add("bin/" + kMainVariant + ".dll", "bin/" + kMainVariant + "_2.0.0.1.dll");
    config += "</release>\n";
    Spit(release + "Config.xml", config);
    oldFiles["Config.xml"] = std::hash<std::string>{}(Slurp(install + "Config.xml"));
    newFiles["Config.xml"] = std::hash<std::string>{}(config);

    velosim::SimUpdateServerOptions options;
    options.releaseFolder = release;
    options.compressionLevel = 0;
    update = std::make_unique<velosim::SimUpdateServer>(options);
    ASSERT_TRUE(update->Start());
    CSettingInfoFile settings;
    settings.SetFile(DataFolder() + "Setting.ini");
    ASSERT_TRUE(settings.SetUpgradeCheckUrl(update->CheckUrl()));
    ASSERT_TRUE(settings.SetUpgradeDownUrl(update->PackageUrl()));
  }

  std::string Updater() const { return install + "Update/orra_bkupd.exe"; }
  std::string HoldFile() const { return root.path() + "updater-held"; }

  // The installed updater, as the update service runs it.
  std::optional<int> RunUpdater() {
    auto system = os::Identity::Default().ActAs("SYSTEM");
    return velotest::RunProgram(Updater(), {}, std::chrono::milliseconds(120000));
  }
  // An updater that stops at `point` of its install; 0 when it did not get there.
  std::uint32_t StartHeldUpdater(const std::string& point) {
    setenv("VELO_UPDATE_HOLD_AT", point.c_str(), 1);
    setenv("VELO_UPDATE_HOLD_FILE", HoldFile().c_str(), 1);
    std::uint32_t pid = 0;
    {
      auto system = os::Identity::Default().ActAs("SYSTEM");
      pid = os::Processes::Default().Start(Updater(), {}).pid;
    }
    unsetenv("VELO_UPDATE_HOLD_AT");
    unsetenv("VELO_UPDATE_HOLD_FILE");
    if (pid) held.push_back(pid);
    if (!pid || !WaitUntil([&] { return os::FileExists(HoldFile()); }, std::chrono::milliseconds(60000))) return 0;
    return pid;
  }

  enum class Release { Old, New, Mixed };
  // Which release each replaced file holds; Mixed names the files otherwise.
  Release Installed(std::string* detail = nullptr) const {
    int olds = 0, news = 0;
    for (const auto& [file, oldHash] : oldFiles) {
      const std::size_t now = std::hash<std::string>{}(Slurp(install + file));
      if (now == oldHash) ++olds;
      else if (now == newFiles.at(file)) ++news;
      else if (detail) *detail += file + " is neither release; ";
    }
    if (olds == static_cast<int>(oldFiles.size())) return Release::Old;
    if (news == static_cast<int>(oldFiles.size())) return Release::New;
    return Release::Mixed;
  }
  // Every replaced file is of one release or the other, none missing or cut.
  void ExpectEachFileOfARelease() const {
    std::string detail;
    Installed(&detail);
    EXPECT_TRUE(detail.empty()) << detail;
  }
  // The mail client loads the add-in of the installation and builds its ribbon.
  void ExpectInstallationLoads() {
    const velotest::HostRun run = Play(Scenario());
    EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
    ExpectAddinLoaded(run);
    EXPECT_EQ(run.report["addins"][0]["library"].asString(), install + "bin/" + kMainVariant + ".dll");
  }
  std::size_t PackageGets() const {
    std::size_t n = 0;
    for (const auto& r : update->Requests()) n += r.method == "GET" && r.path.rfind("/packages/", 0) == 0 ? 1 : 0;
    return n;
  }

  velotest::MachineRoot root{"tester", true};
  std::unique_ptr<velosim::SimMeetingServer> meeting;
  std::unique_ptr<velosim::SimUpdateServer> update;
  std::string release;
  std::map<std::string, std::size_t> oldFiles, newFiles;
  std::vector<std::uint32_t> held;
  std::string install;
};

// The check every test above ends with finds a secret in any of the
// system's logs, and only there.
TEST(SecretsInLogs, FindsASecretInEachKindOfLogAndNowhereElse) {
  velotest::MachineRoot root;
  const std::string plugin = root.path() + "Users/tester/TesselOrraPlugins/VeloPluginsLog/VeloPlugins_x.log";
  const std::string update = root.path() + "Users/SYSTEM/TesselOrraPlugins/UpdateLog/orra_bkupd_x.log";
  const std::string supervisor = root.path() + "services/supervisor.log";
  Spit(plugin, "pwd[******] Session[******]\n");
  Spit(update, "nothing secret\n");
  Spit(supervisor, "started\n");
  Spit(root.path() + "Program Files/Orra/requests.jsonl", "{\"password\":\"pw-1\"}\n");  // the client's own record
  EXPECT_TRUE(velotest::SecretsInLogs(root.path(), {"pw-1", "sess-9", ""}).empty());
  for (const std::string& log : {plugin, update, supervisor}) {
    SCOPED_TRACE(log);
    const std::string kept = Slurp(log);
    Spit(log, kept + "Session[sess-9]\n");
    const auto found = velotest::SecretsInLogs(root.path(), {"pw-1", "sess-9"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], log + ": sess-9");
    Spit(log, kept);
  }
}

// ---- the meeting service down during login ----

TEST_F(InstalledSystem, MeetingServiceDownDuringLoginFailsCleanlyAndTheAddinKeepsWorking) {
  BindAccount();
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::vector<const char*> logged;
  };
  const Case cases[] = {
      {"the account's service address does not answer",
       [&] { meeting->SetClusterUrl("https://127.0.0.1:1"); },
       {"CPluginsPlatform::Login():Login fail", "RequestLookup() Login FAILED -2"}},
      {"the lookup hangs past the mail client's stay",
       [&] {
         meeting->SetClusterUrl("");
         velosim::SimFault stall;
         stall.delayMs = 60000;
         meeting->SetFault(velosim::SimInterface::Lookup, stall);
       },
       {"CPluginsPlatform::ThreadCallbackFunc():login cancelled"}},
      {"nothing listens at the lookup", [&] { meeting->Stop(); },
       {"CPluginsPlatform::Login():Lookup fail", "RequestLookup() Login FAILED -1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DataFolder() + "VeloPluginsLog");
    fs::remove(OrraFolder() + "requests.jsonl");
    fs::remove(OrraFolder() + "replies.jsonl");
    c.breakIt();

    Json::Value scenario = Scenario();
    ScheduleAndWaitReply(scenario, OrraFolder(), "orlplug_1");
    const std::uint64_t started = os::MonotonicMillis();
    const velotest::HostRun run = Play(scenario);
    const std::uint64_t took = os::MonotonicMillis() - started;
    EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
    ExpectAddinLoaded(run);
    // No hang: the mail client ends at once, a login in flight is abandoned.
    EXPECT_LT(took, 30000u);

    const std::string log = PluginLog();
    for (const char* line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("onAfterLogin"), std::string::npos);
    // The add-in still asks the client to schedule with the bound account.
    const auto requests = OrraRequests();
    ASSERT_EQ(requests.size(), 1u);
    Json::Value sent;
    Json::Reader().parse(requests[0]["raw"].asString(), sent);
    EXPECT_EQ(sent["type"].asInt(), 1);
    EXPECT_EQ(sent["bindflag"].asInt(), 1);
    EXPECT_EQ(sent["account"].asString(), kAccount);
    EXPECT_NE(log.find("OnOperateFinish() create conference! "), std::string::npos) << log;
    EXPECT_EQ(meeting->CountOf(velosim::SimInterface::Login), 0u);
    EXPECT_EQ(meeting->SessionOf(kAccount), "");
  }
}

// ---- the add-in and its neighbours ----

TEST_F(InstalledSystem, ClientKilledMidRequestAndTheNextRequestWorks) {
  BindAccount();
  // The first request is never answered: the client hangs on to it.
  OrraScript(R"({"1": {"no_reply": true, "stay_running_ms": 60000}})");
  const std::string go = root.path() + "client-killed";
  Json::Value scenario = Scenario();
  scenario["steps"].append(Step("click", "control", "CustomButton1"));
  Json::Value wait = Step("wait_file", "path", go);
  wait["timeout_ms"] = 40000;
  scenario["steps"].append(wait);
  ScheduleAndWaitReply(scenario, OrraFolder(), "orlplug_2");

  const std::uint32_t host = velotest::StartOutlook(root.path(), scenario);
  ASSERT_NE(host, 0u);
  const bool asked = WaitUntil([&] { return !OrraRequests().empty(); }, std::chrono::milliseconds(40000));
  if (asked) {
    const auto pid = OrraRequests()[0]["pid"].asUInt();
    EXPECT_TRUE(os::Processes::Default().Terminate(pid));
    EXPECT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsAlive(pid); }));
  }
  OrraScript("{}");
  Spit(go, "");
  const velotest::HostRun run = velotest::FinishOutlook(host, root.path());
  ASSERT_TRUE(asked) << "the add-in did not start the client";
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  ExpectAddinLoaded(run);

  const auto requests = OrraRequests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    Json::Value sent;
    Json::Reader().parse(r["raw"].asString(), sent);
    EXPECT_EQ(sent["type"].asInt(), 1);
    EXPECT_EQ(sent["account"].asString(), kAccount);
  }
  const auto replies = OrraReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0]["sent"].asString().find("orlplug_2"), std::string::npos);
  const std::string log = PluginLog();
  EXPECT_NE(log.find("OnOperateFinish() create conference! "), std::string::npos) << log;
}

TEST_F(InstalledSystem, AnotherUsersProcessPostingToTheAddinsWindowIsRefused) {
  const std::string go = root.path() + "posted";
  Json::Value scenario = Scenario();
  Json::Value wait = Step("wait_file", "path", go);
  wait["timeout_ms"] = 40000;
  scenario["steps"].append(wait);
  scenario["steps"].append(Step("wait", "ms", 300));
  const std::uint32_t host = velotest::StartOutlook(root.path(), scenario);
  ASSERT_NE(host, 0u);

  auto& windows = os::WindowSystem::Default();
  os::WindowHandle addin;
  const bool found = WaitUntil([&] { return static_cast<bool>(addin = windows.FindWindow("OutlookPlugin", "VeloPlugins")); },
                               std::chrono::milliseconds(40000));
  std::optional<int> posted, raw;
  if (found) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(addin.value()));
    const std::string sock = root.path() + "run/windows/" + root.user() + "/" + hex + ".sock";
    // Open the folders to the other user, so that only the credential checks
    // stand between it and the window.
    for (std::string p = os::DirName(sock); p.size() >= root.path().size(); p = os::DirName(p.substr(0, p.size() - 1)))
      fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::permissions(sock, fs::perms::all, fs::perm_options::add);
    const std::string child = velotest::TestBinDir() + "os/child_window";
    // "Settings finished: operation 5 saved" through the window library, and
    // the same written straight into the window's socket.
    posted = velotest::RunProgram(child, {"post-as", "65534", hex}, std::chrono::milliseconds(20000));
    raw = velotest::RunProgram(child, {"raw-as", "65534", sock}, std::chrono::milliseconds(20000));
    // The same message from the user's own process is taken: the check is
    // about the sender, not the message.
    EXPECT_TRUE(windows.PostMessage(addin, 0x7E9, 0, 0));
  }
  Spit(go, "");
  const velotest::HostRun run = velotest::FinishOutlook(host, root.path());
  ASSERT_TRUE(found) << "the add-in's window did not appear";
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  ExpectAddinLoaded(run);
  if (posted == 30) GTEST_SKIP() << "this test needs to run a process as another user (root)";
  EXPECT_EQ(posted, static_cast<int>(os::SendStatus::Denied));
  EXPECT_EQ(raw, 10 + static_cast<int>(os::SendStatus::Denied));
  const std::string log = PluginLog();
  EXPECT_EQ(log.find("OnSettingFinish() wParam[0x5]"), std::string::npos) << log;
  EXPECT_EQ(log.find("OnSettingFinish() wParam[0x6]"), std::string::npos) << log;
  EXPECT_NE(log.find("OnSettingFinish() wParam[0x0],lparam[0x0]"), std::string::npos) << log;
}

// ---- updates that go wrong ----

TEST_F(InstalledSystem, UpdateServerFaultsLeaveTheInstallationAsItWas) {
  StartUpdateServer();
  struct Case {
    const char* name;
    velosim::SimUpdateFault fault;
    const char* logged;
    std::size_t packageGets;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto setup, const char* logged, std::size_t gets) {
    Case c{name, {}, logged, gets};
    setup(c.fault);
    cases.push_back(c);
  };
  // Two busy answers are waited out (see the last test); the third ends the run.
  add("the update server is busy (510) three times", [](auto& f) { f.busy510 = 3; }, "failed to download files", 3);
  add("the package is cut off halfway", [](auto& f) { f.truncate = true; },
      "HttpOperator::RequestDownload exit with error", 1);
  add("a package entry escapes the update cache", [](auto& f) { f.hostileEntry = "../../../../../evil.txt"; },
      "refused the package entry ../../../../../evil.txt", 1);

  const Snapshot before = Take(install);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update->SetFault(c.fault);
    update->ClearRequests();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_EQ(PackageGets(), c.packageGets);
    EXPECT_NE(UpdateLog().find(c.logged), std::string::npos) << c.logged;
    EXPECT_EQ(Differences(before, Take(install)), "");
    EXPECT_EQ(Installed(), Release::Old);
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root.path(), ec), end; !ec && it != end; it.increment(ec))
    EXPECT_NE(it->path().filename(), "evil.txt") << it->path();
  ExpectInstallationLoads();

  // The same installation takes the release once the server behaves (two
  // busy answers are within what the updater waits out).
  velosim::SimUpdateFault twoBusy;
  twoBusy.busy510 = 2;
  update->SetFault(twoBusy);
  update->ClearRequests();
  EXPECT_EQ(RunUpdater(), 0);
  EXPECT_EQ(PackageGets(), 3u);
  EXPECT_EQ(Installed(), Release::New);
  ExpectInstallationLoads();
}

// The updater killed at points of its install: the installation still loads
// (each file of the old or the new release, none missing or cut), and the
// next run completes the update.
TEST_F(InstalledSystem, UpdaterKilledMidInstallLeavesALoadableInstallationThatTheNextRunCompletes) {
  StartUpdateServer();
  const std::string pristine = root.path() + "pristine/";
  fs::copy(install, pristine, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  for (const char* point : {"DoUpdate.first", "DoUpdate.release", "DoRegister.begin", "DoRegister.main",
                            "DoUpdateFunc.registered"}) {
    SCOPED_TRACE(point);
    fs::remove_all(install);
    fs::copy(pristine, install, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    ASSERT_EQ(Installed(), Release::Old);

    const std::uint32_t pid = StartHeldUpdater(point);
    ASSERT_NE(pid, 0u) << "the updater did not reach " << point;
    ASSERT_TRUE(os::Processes::Default().Terminate(pid));
    os::Processes::Default().WaitForExit(pid, 10000);
    fs::remove(HoldFile());

    ExpectEachFileOfARelease();
    ExpectInstallationLoads();

    EXPECT_EQ(RunUpdater(), 0);
    std::string detail;
    EXPECT_EQ(Installed(&detail), Release::New) << detail;
    EXPECT_FALSE(os::FileExists(install + "bin/" + kMainVariant + "_2.0.0.1.dll"));
  }
  ExpectInstallationLoads();
}

TEST_F(InstalledSystem, OfTwoUpdatersAtOnceOneRunsAndTheOtherSkips) {
  StartUpdateServer();
  const std::uint32_t first = StartHeldUpdater("DoUpdate.first");
  ASSERT_NE(first, 0u);
  const std::size_t requests = update->Requests().size();
  EXPECT_EQ(RunUpdater(), 0);
  EXPECT_NE(UpdateLog().find("One instance is already running, skip..."), std::string::npos);
  EXPECT_EQ(update->Requests().size(), requests) << "the second updater asked the server";

  fs::remove(HoldFile());
  EXPECT_EQ(os::Processes::Default().WaitForExit(first, 60000), 0);
  std::string detail;
  EXPECT_EQ(Installed(&detail), Release::New) << detail;
  ExpectInstallationLoads();
}

}  // namespace
