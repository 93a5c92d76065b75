// The update service end to end: orra_bkupdserv.exe and orra_RegBrisk.exe run
// for real in a machine root with the services supervisor, the add-in's
// events are set from another user's process, a mail-client stand-in runs
// under the name the repair looks for.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "Identity.h"
#include "KernelObjects.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "Text.h"
#include "Time.h"

namespace {

namespace fs = std::filesystem;
using velotest::WaitUntil;

constexpr const char* kService = "orra_bkupdservoutlook";
constexpr const char* kAddinKey = "Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect";
constexpr const char* kDisabledKey = "Software\\Microsoft\\Office\\16.0\\Outlook\\Resiliency\\DisabledItems";
constexpr const char* kSlowListKey = "Software\\Microsoft\\Office\\16.0\\Outlook\\Resiliency\\DoNotDisableAddinList";
constexpr const char* kRepairLine = "Somthing Wrong! Need Repair Office Addin\"\r\n";

std::vector<std::uint8_t> Utf16Bytes(const std::string& text) {
  std::vector<std::uint8_t> out = {0x01, 0x00, 0x00, 0x00};  // some header of the mail client's own
  for (char16_t c : os::Utf8ToUtf16Lossy(text)) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Users, console user and services supervisor of a machine root; the
    // Windows run is SystemServiceTest below.
    VELO_SKIP_WITHOUT_MACHINE_ROOT();
    // 3 s becomes 600 ms, 500 ms becomes 100 ms.
    velotest::SetEnv("VELO_SERVICE_TIME_PERCENT", "20");
    root = std::make_unique<velotest::MachineRoot>("admin", true);
    root->SetConsoleUser("alice");
    install = root->path() + "Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
    update = install + "Update/";
    fs::create_directories(update);
    fs::create_directories(install + "bin");
    fs::copy_file(velotest::BinDir() + "orra_bkupdserv.exe", update + "orra_bkupdserv.exe");
    fs::copy_file(velotest::BinDir() + "orra_RegBrisk.exe", update + "orra_RegBrisk.exe");
    fs::copy_file(velotest::TestBinDir() + "service/child_updater", update + "orra_bkupd.exe");
    fs::copy_file(velotest::TestBinDir() + "service/libvelo_regbrisk_fixture.so", install + "bin/VeloPlugins.dll");
    auto& reg = os::Registry::Default();
    reg.CreateKey(os::Hive::LocalMachine, "SOFTWARE\\Tessel\\Orra-OutlookAddins")->SetString("InstallPath", install);
    reg.CreateKey(os::Hive::LocalMachine, "Software\\Classes\\Word.Application\\CurVer")
        ->SetString("", "Word.Application.16");
  }

  void TearDown() override {
    if (mailClient) os::Processes::Default().Terminate(mailClient);
    root.reset();
    velotest::SetEnv("VELO_SERVICE_TIME_PERCENT", std::nullopt);
  }

  // Runs the service program as `user` and waits for it (bounded).
  std::optional<int> RunService(const std::vector<std::string>& args, const std::string& user = "admin") {
    auto acting = os::Identity::Default().ActAs(user);
    const os::StartResult r = os::Processes::Default().Start(update + "orra_bkupdserv.exe", args);
    if (!r.started) return std::nullopt;
    return os::Processes::Default().WaitForExit(r.pid, 40000);
  }

  std::uint32_t StartAs(const std::string& program, const std::vector<std::string>& args, const std::string& user) {
    auto acting = os::Identity::Default().ActAs(user);
    return os::Processes::Default().Start(program, args).pid;
  }

  std::string Log(const std::string& user) {
    std::string all;
    const std::string folder = root->path() + "Users/" + user + "/TesselOrraPlugins/UpdateLog/";
    if (auto entries = os::ListDirectory(folder))
      for (const auto& e : *entries) all += velotest::Slurp(folder + e.name);
    return all;
  }

  std::unique_ptr<os::Service> OpenService(os::ServiceAccess access = os::ServiceAccess::Query) {
    auto manager = os::ServiceControl::Default().OpenManager(access);
    return manager ? manager->Open(kService, access) : nullptr;
  }

  bool ServiceRunning() {
    auto s = OpenService();
    auto status = s ? s->QueryStatus() : std::nullopt;
    return status && status->state == os::ServiceState::Running;
  }

  void InstallAndWaitRunning() {
    ASSERT_EQ(RunService({"-i", "installoutlook"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return ServiceRunning(); }));
    // Both workers are waiting.
    ASSERT_TRUE(WaitUntil([&] { return Log("alice").find("repair_outlookaddin_thread start") != std::string::npos; }));
  }

  // Sets a named event from a process of an ordinary user.
  bool SetEventAs(const std::string& name, const std::string& user, int count = 1) {
    auto acting = os::Identity::Default().ActAs(user);
    os::StartOptions o;
    o.wait = true;
    return os::Processes::Default().Start(velotest::TestBinDir() + "service/child_event", {name, std::to_string(count)}, o)
               .exitCode == 0;
  }

  void StartMailClient(const std::string& imageName = "outlook.EXE") {
    const std::string path = root->path() + "Office/" + imageName;
    fs::create_directories(root->path() + "Office");
    if (!fs::exists(path)) fs::copy_file(velotest::TestBinDir() + "service/child_mailclient", path);
    mailClient = StartAs(path, {}, "alice");
    ASSERT_NE(mailClient, 0u);
  }

  void StopMailClient() {
    os::Processes::Default().Terminate(mailClient);
    os::Processes::Default().WaitForExit(mailClient, 5000);
    mailClient = 0;
  }

  std::uint32_t AddinLoadBehavior(os::Hive hive, const std::string& user = "alice") {
    auto acting = os::Identity::Default().ActAs(user);
    auto key = os::Registry::Default().OpenKey(hive, kAddinKey);
    std::uint32_t v = 0;
    return key && key->QueryDword("LoadBehavior", v) == os::RegResult::Ok ? v : 0;
  }

  std::unique_ptr<velotest::MachineRoot> root;
  std::string install, update;
  std::uint32_t mailClient = 0;
};

TEST_F(UpdateServiceTest, InstallStartsTheServiceAndRemoveStopsAndDeletesIt) {
  InstallAndWaitRunning();
  auto service = OpenService();
  ASSERT_TRUE(service);
  auto config = service->QueryConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->programPath, update + "orra_bkupdserv.exe");  // blanks and all, one path
  EXPECT_EQ(config->displayName, kService);
  EXPECT_EQ(config->serviceType, os::kServiceSharedProcess);
  EXPECT_EQ(config->startType, os::ServiceStartType::Automatic);
  EXPECT_EQ(config->account, "");
  EXPECT_NE(config->description.find("Tessel Brisk Automatic Updates"), std::string::npos);
  auto status = service->QueryStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->serviceType, 0x30u);
  EXPECT_EQ(status->controlsAccepted, 5u);
  EXPECT_EQ(status->waitHintMs, 1000u);
  EXPECT_TRUE(os::Processes::Default().IsRunning("orra_bkupdserv.exe"));
  const std::string log = Log("alice");  // the service logs into the console user's profile
  EXPECT_NE(log.find("call Install(PT_OUTLOOK)"), std::string::npos);
  EXPECT_NE(log.find("service[orra_bkupdservoutlook] start"), std::string::npos);
  EXPECT_NE(log.find("CreateEvent for outlook update successful"), std::string::npos);

  // Stopped, then installed again: started, nothing created.
  auto control = OpenService(os::ServiceAccess::All);
  ASSERT_EQ(control->Control(os::ServiceControlCode::Stop), os::ServiceError::None);
  ASSERT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe"); }));
  ASSERT_EQ(RunService({"-i", "installoutlook"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return ServiceRunning(); }));
  EXPECT_EQ(Count(Log("alice"), "service[orra_bkupdservoutlook] start"), 2u);
  EXPECT_EQ(Count(Log("alice"), "CreateService failed"), 0u);

  // Removal: stopped, deleted.
  ASSERT_EQ(RunService({"-u", "installoutlook"}), 0);
  EXPECT_FALSE(OpenService());
  EXPECT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe"); }));
  const std::string after = Log("alice");
  EXPECT_NE(after.find("service[orra_bkupdservoutlook] is running."), std::string::npos);
  EXPECT_NE(after.find("service[orra_bkupdservoutlook] has been stopped."), std::string::npos);
  EXPECT_NE(after.find("delete service[orra_bkupdservoutlook] success."), std::string::npos);
}

TEST_F(UpdateServiceTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    bool installedBefore;
    const char* logLine;
    bool installedAfter;
  };
  const std::vector<Case> cases = {
      {{"-i", "installoutlook"}, false, "call Install(PT_OUTLOOK)", true},
      // A capital I is another first argument: the service is removed.
      {{"-I", "installoutlook"}, true, "argv[1]=-I, argv[2]=installoutlook , nothing to do!", false},
      {{"-i", "InstallOutlook"}, false, "argv[2]=InstallOutlook, nothing to do!", false},
      {{"-i", "other", "extra"}, true, "argv[2]=other, nothing to do!", true},
      // Without the service manager's start, service mode ends at once.
      {{"-i"}, false, "StartServiceCtrlDispatcher failed errcode = 1063", false},
      {{}, false, "StartServiceCtrlDispatcher failed errcode = 1063", false},
  };
  for (const auto& c : cases) {
    const std::string what = "args: " + std::to_string(c.args.size()) + (c.args.empty() ? "" : " " + c.args[0]);
    if (c.installedBefore && !OpenService()) {
      ASSERT_EQ(RunService({"-i", "installoutlook"}), 0) << what;
    }
    if (!c.installedBefore && OpenService()) {
      ASSERT_EQ(RunService({"-x", "installoutlook"}), 0) << what;
      // Its record goes once the stopped process has ended.
      ASSERT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe"); })) << what;
    }
    const std::size_t before = Count(Log("alice"), c.logLine);
    EXPECT_EQ(RunService(c.args), 0) << what;  // always 0
    EXPECT_EQ(Count(Log("alice"), c.logLine), before + 1) << what;
    EXPECT_EQ(OpenService() != nullptr, c.installedAfter) << what;
    if (!c.installedAfter) WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe"); });
  }
}

TEST_F(UpdateServiceTest, UpdateEventFromAnotherUserStartsTheUpdaterOnce) {
  InstallAndWaitRunning();
  ASSERT_TRUE(SetEventAs("Global\\Orra_OutlookUpdateForOutlook", "bob"));
  const std::string starts = root->path() + "updater-starts.txt";
  ASSERT_TRUE(WaitUntil([&] { return velotest::Slurp(starts) == "SYSTEM 0\n"; }));  // the service's account, no arguments
  os::SleepMillis(500);
  EXPECT_EQ(velotest::Slurp(starts), "SYSTEM 0\n");
  // The event was reset: a new request is a new start.
  ASSERT_TRUE(SetEventAs("Global\\Orra_OutlookUpdateForOutlook", "carol"));
  EXPECT_TRUE(WaitUntil([&] { return velotest::Slurp(starts) == "SYSTEM 0\nSYSTEM 0\n"; }));
  EXPECT_NE(Log("alice").find("CreateProcess successful : " + update + "orra_bkupd.exe"), std::string::npos);
}

TEST_F(UpdateServiceTest, MailClientWithoutTheAddinIsRepairedOncePerRun) {
  {
    auto acting = os::Identity::Default().ActAs("alice");
    auto key = os::Registry::Default().CreateKey(os::Hive::CurrentUser, kDisabledKey);
    ASSERT_TRUE(key);
    key->SetBinary("1f2e3d", Utf16Bytes("C:\\Program Files (x86)\\Tessel\\bin\\VeloPlugins.dll"));
    key->SetBinary("4a5b6c", Utf16Bytes("C:\\Other\\OtherAddin.dll"));
    key->SetBinary("7d8e9f", Utf16Bytes("C:\\Other\\NotVeloPlugins.dll"));
  }
  InstallAndWaitRunning();
  StartMailClient("outlook.EXE");  // any letter case
  ASSERT_TRUE(WaitUntil([&] { return Count(Log("alice"), kRepairLine) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return AddinLoadBehavior(os::Hive::CurrentUser) == 3; }));
  EXPECT_EQ(AddinLoadBehavior(os::Hive::LocalMachine), 3u);
  // The registration program ran for the console user.
  EXPECT_TRUE(WaitUntil([&] {
    return velotest::Slurp(root->path() + "dllinstall.txt") == "install=1 cmd=user user=alice\n";
  }));
  {
    auto acting = os::Identity::Default().ActAs("alice");
    auto disabled = os::Registry::Default().OpenKey(os::Hive::CurrentUser, kDisabledKey);
    ASSERT_TRUE(disabled);
    std::vector<os::RegValue> values;
    disabled->EnumValues(values);
    std::vector<std::string> names;
    for (const auto& v : values) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"4a5b6c", "7d8e9f"}));  // only this add-in's entry went
    auto slow = os::Registry::Default().OpenKey(os::Hive::CurrentUser, kSlowListKey);
    std::uint32_t v = 0;
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->QueryDword("VeloPlugins.Connect", v), os::RegResult::Ok);
    EXPECT_EQ(v, 1u);
    std::string description;
    os::Registry::Default().OpenKey(os::Hive::CurrentUser, kAddinKey)->QueryString("FriendlyName", description);
    EXPECT_EQ(description, "Orra-Outlook 插件");
  }
  // No second repair while this mail-client run goes on.
  os::SleepMillis(2000);
  EXPECT_EQ(Count(Log("alice"), kRepairLine), 1u);

  // A new run of the mail client that announces the add-in in time: no repair.
  StopMailClient();
  os::SleepMillis(3000);  // the worker sees it gone (a process list takes its time on a busy machine)
  ASSERT_TRUE(SetEventAs("Global\\Orra-OutlookRunning", "alice"));
  StartMailClient("OUTLOOK.exe");
  os::SleepMillis(2000);
  EXPECT_EQ(Count(Log("alice"), kRepairLine), 1u);

  // And one without it: repaired again.
  StopMailClient();
  os::SleepMillis(3000);
  StartMailClient("Outlook.exe");
  EXPECT_TRUE(WaitUntil([&] { return Count(Log("alice"), kRepairLine) == 2; }));
}

TEST_F(UpdateServiceTest, StopEndsBothWorkersPromptlyAndTrimsTheLogFolder) {
  velotest::Spit(install + "LogConfig.xml",
                 "<?xml version=\"1.0\"?><LogConfig><LogFolderSize>0</LogFolderSize><LogLevel>4</LogLevel></LogConfig>");
  const std::string logFolder = root->path() + "Users/alice/TesselOrraPlugins/UpdateLog/";
  fs::create_directories(logFolder);
  velotest::Spit(logFolder + "old.log", "old");
  fs::last_write_time(logFolder + "old.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 20));
  InstallAndWaitRunning();
  StartMailClient();  // the repair worker in its busiest state
  ASSERT_TRUE(WaitUntil([&] { return Count(Log("alice"), kRepairLine) == 1; }));

  auto control = OpenService(os::ServiceAccess::All);
  ASSERT_TRUE(control);
  const std::uint64_t start = os::MonotonicMillis();
  os::ServiceStatus after;
  ASSERT_EQ(control->Control(os::ServiceControlCode::Stop, &after), os::ServiceError::None);
  const std::uint64_t took = os::MonotonicMillis() - start;
  EXPECT_EQ(after.state, os::ServiceState::Stopped);
  EXPECT_LT(took, 1500u) << "stop took " << took << " ms";
  const std::string log = Log("alice");
  EXPECT_NE(log.find("OUTLOOK_SERVICE_CONTROL_STOP"), std::string::npos);
  EXPECT_NE(log.find("outlook_srv_core_thread exited"), std::string::npos);
  EXPECT_NE(log.find("repair_outlookaddin_thread exited"), std::string::npos);
  EXPECT_FALSE(fs::exists(logFolder + "old.log"));  // trimmed at the close
}

TEST_F(UpdateServiceTest, LogFolderThatIsALinkIsNotTrimmed) {
  velotest::Spit(install + "LogConfig.xml", "<LogConfig><LogFolderSize>0</LogFolderSize></LogConfig>");
  const std::string elsewhere = root->path() + "elsewhere/";
  fs::create_directories(elsewhere);
  velotest::Spit(elsewhere + "precious.dat", "keep");
  fs::last_write_time(elsewhere + "precious.dat", fs::file_time_type::clock::now() - std::chrono::hours(24 * 20));
  fs::create_directories(root->path() + "Users/alice/TesselOrraPlugins");
  fs::create_directory_symlink(elsewhere, root->path() + "Users/alice/TesselOrraPlugins/UpdateLog");
  InstallAndWaitRunning();
  auto control = OpenService(os::ServiceAccess::All);
  ASSERT_EQ(control->Control(os::ServiceControlCode::Stop), os::ServiceError::None);
  EXPECT_TRUE(fs::exists(elsewhere + "precious.dat"));
}

TEST_F(UpdateServiceTest, StandAloneModeForAnOrdinaryUser) {
  // Not an administrator: no service, the workers run in the program itself.
  const std::uint32_t first = StartAs(update + "orra_bkupdserv.exe", {"-i", "installoutlook"}, "bob");
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(WaitUntil([&] {
    return Log("bob").find("cmd: -i INSTALL_OUTLOOK, no admingroup, no running, so run orra_bkupd.exe!") !=
           std::string::npos;
  }));
  EXPECT_FALSE(OpenService());
  // A second start ends at once.
  EXPECT_EQ(RunService({"-i", "installoutlook"}, "bob"), 0);
  EXPECT_NE(Log("bob").find("hRunning != NULL"), std::string::npos);
  EXPECT_TRUE(os::Processes::Default().IsAlive(first));

  // Its update worker starts the updater as that user.
  ASSERT_TRUE(WaitUntil([&] { return Log("bob").find("outlook_srv_core_thread start") != std::string::npos; }));
  // Stand-alone mode keeps the default security: the user's own add-in may set its event, others may not.
  EXPECT_FALSE(SetEventAs("Global\\Orra_OutlookUpdateForOutlook", "carol"));
  ASSERT_TRUE(SetEventAs("Global\\Orra_OutlookUpdateForOutlook", "bob"));
  EXPECT_TRUE(WaitUntil([&] { return velotest::Slurp(root->path() + "updater-starts.txt") == "bob 0\n"; }));

  // Any other first argument with "installoutlook" ends it.
  EXPECT_EQ(RunService({"-x", "installoutlook"}, "bob"), 0);
  EXPECT_EQ(os::Processes::Default().WaitForExit(first, 10000), 0);
}

TEST_F(UpdateServiceTest, RegistrationProgramRegistersForTheConsoleUser) {
  struct Case {
    const char* user;
    std::vector<std::string> args;
    int exitCode;
    const char* recorded;
    std::string consoleUser;
  };
  const std::vector<Case> cases = {
      {"SYSTEM", {"outlook"}, 0, "install=1 cmd=user user=alice\n", "alice"},  // the service's account: acts as the console user
      {"bob", {"outlook"}, 0, "install=1 cmd=user user=bob\n", "alice"},       // stand-alone mode: registers its own user
      {"SYSTEM", {"office"}, 1, "", "alice"},
      {"SYSTEM", {}, 1, "", "alice"},
      // Nobody at the console: never the machine account's own keys.
      {"SYSTEM", {"outlook"}, 1, "", ""},
      {"bob", {"outlook"}, 0, "install=1 cmd=user user=bob\n", ""},
  };
  for (const auto& c : cases) {
    root->SetConsoleUser(c.consoleUser);
    fs::remove(root->path() + "dllinstall.txt");
    auto acting = os::Identity::Default().ActAs(c.user);
    os::StartOptions o;
    o.wait = true;
    const auto r = os::Processes::Default().Start(update + "orra_RegBrisk.exe", c.args, o);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.user;
    EXPECT_EQ(velotest::Slurp(root->path() + "dllinstall.txt"), c.recorded) << c.user;
  }
  EXPECT_NE(Log("alice").find("DllInstall(TRUE, user) of " + install + "bin/VeloPlugins.dll returned 0x00000000"),
            std::string::npos);
}

// A registration that does not end is stopped: the service's program waits
// for it within a bound (30 s, scaled down here to 6 s).
TEST_F(UpdateServiceTest, RegistrationThatHangsIsStoppedWithinItsBound) {
  velotest::Spit(root->path() + "dllinstall.hang", "");
  const std::uint32_t pid = StartAs(update + "orra_RegBrisk.exe", {"outlook"}, "SYSTEM");
  ASSERT_NE(pid, 0u);
  const std::optional<int> code = os::Processes::Default().WaitForExit(pid, 20000);
  fs::remove(root->path() + "dllinstall.hang");
  ASSERT_TRUE(code) << "the registration program waited past its bound";
  EXPECT_EQ(*code, 1);
  const std::string log = Log("SYSTEM") + Log("alice");
  EXPECT_NE(log.find("register for alice: no end within 6000 ms, stopped"), std::string::npos) << log;
}

// The updater that cannot be started: the log names the system's error number.
TEST_F(UpdateServiceTest, UpdaterThatCannotStartLogsTheSystemsError) {
  fs::permissions(update + "orra_bkupd.exe", fs::perms::owner_read | fs::perms::owner_write);
  InstallAndWaitRunning();
  ASSERT_TRUE(SetEventAs("Global\\Orra_OutlookUpdateForOutlook", "bob"));
  EXPECT_TRUE(WaitUntil([&] {
    return Log("alice").find("CreateProcess failed error = 13,cmdline = " + update + "orra_bkupd.exe") !=
           std::string::npos;
  })) << Log("alice");
}

// "-i installoutlook" from an administrator while the service runs changes
// nothing: the same service process goes on, nothing is created or started.
TEST_F(UpdateServiceTest, AnInstalledRunningServiceIsLeftAlone) {
  InstallAndWaitRunning();
  const auto servicePids = [] {
    std::vector<std::uint32_t> pids;
    for (const auto& p : os::Processes::Default().List())
      if (p.imageName == "orra_bkupdserv.exe") pids.push_back(p.pid);
    return pids;
  };
  const auto before = servicePids();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(RunService({"-i", "installoutlook"}), 0);
  EXPECT_TRUE(ServiceRunning());
  EXPECT_EQ(servicePids(), before);
  const std::string log = Log("alice");
  EXPECT_EQ(Count(log, "call Install(PT_OUTLOOK)"), 2u);
  EXPECT_EQ(Count(log, "service[orra_bkupdservoutlook] start"), 1u);
  EXPECT_EQ(Count(log, "CreateService"), 0u);
  EXPECT_EQ(Count(log, "change service state success."), 0u);
  EXPECT_EQ(Count(log, "start serviceerror."), 0u);
}

// A stop sent the moment the service accepts one: the workers it stops are
// the ones the service started, none starts after it, and the log is never
// reopened under the service's own account. (Each round sends its stop as
// early as it can; the window it aims at is short.)
TEST_F(UpdateServiceTest, StopRightAfterTheStartEndsEveryWorkerItStarted) {
  InstallAndWaitRunning();
  auto service = OpenService(os::ServiceAccess::All);
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop), os::ServiceError::None);
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe"); })) << round;
    // The supervisor learns of the end a moment later.
    ASSERT_TRUE(WaitUntil([&] { return service->Start() == os::ServiceError::None; })) << round;
    os::ServiceError e = os::ServiceError::NotActive;
    ASSERT_TRUE(WaitUntil([&] {
      e = service->Control(os::ServiceControlCode::Stop);
      return e == os::ServiceError::None;
    })) << round << ": " << static_cast<unsigned>(e);
    ASSERT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe"); })) << round;
    const std::string log = Log("alice");
    const std::size_t stop = log.rfind("OUTLOOK_SERVICE_CONTROL_STOP");
    ASSERT_NE(stop, std::string::npos) << round;
    // Whatever the service made, it made before the stop; a worker's own
    // first line may come later, but every worker ends.
    for (const char* line : {"CreateEvent for", "_beginthreadex for"})
      EXPECT_EQ(log.find(line, stop), std::string::npos) << round << ": " << line << " after the stop";
    for (const char* worker : {"outlook_srv_core_thread", "repair_outlookaddin_thread"})
      EXPECT_EQ(Count(log, std::string(worker) + " start"), Count(log, std::string(worker) + " exited")) << round;
    const std::string system = Log("SYSTEM");
    for (const char* line : {"CreateEvent for", "_thread"})
      EXPECT_EQ(system.find(line), std::string::npos) << round << ": " << line << " in the service account's log";
  }
}

// A stand-alone instance of an ordinary user runs when an administrator
// installs the service: the service takes the events over, so that every
// user's add-in can set them and one request starts one updater.
TEST_F(UpdateServiceTest, TheServiceTakesOverFromAStandAloneInstance) {
  const std::uint32_t standAlone = StartAs(update + "orra_bkupdserv.exe", {"-i", "installoutlook"}, "bob");
  ASSERT_NE(standAlone, 0u);
  ASSERT_TRUE(WaitUntil([&] { return Log("bob").find("outlook_srv_core_thread start") != std::string::npos; }));
  InstallAndWaitRunning();
  const std::optional<int> ended = os::Processes::Default().WaitForExit(standAlone, 10000);
  if (!ended) os::Processes::Default().Terminate(standAlone);
  ASSERT_EQ(ended, 0) << "the stand-alone instance went on";
  const std::string starts = root->path() + "updater-starts.txt";
  for (const char* user : {"carol", "bob"}) {
    fs::remove(starts);
    ASSERT_TRUE(SetEventAs("Global\\Orra_OutlookUpdateForOutlook", user)) << user;
    ASSERT_TRUE(WaitUntil([&] { return !velotest::Slurp(starts).empty(); })) << user;
    // The request was taken: any second start has happened by the time the event is reset.
    ASSERT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupd.exe"); }));
    EXPECT_EQ(velotest::Slurp(starts), "SYSTEM 0\n") << user;
  }
  EXPECT_TRUE(SetEventAs("Global\\Orra-OutlookRunning", "carol"));
}

// ---- under the system's service manager ------------------------------------
//
// On Windows the programs run for real: the service is installed, started,
// stopped and removed by its own command line through the system's manager,
// a client process sets its events, and the service starts the updater and
// the registration program. The service's name, its events and the product's
// install folder are fixed by the product, so these tests use the machine's
// own: they go ahead only where the product is absent (or left by a run of
// theirs, marked by a file of theirs) and remove all of it afterwards. The
// service gets the service manager's environment, not the test's: its waits
// keep their full length, and the stand-ins record beside their program.
// Under Wine the service runs as the user who runs the tests, in that user's
// session, and that user is the console user: what several users or the
// machine's own account in session 0 would show needs a real Windows machine.
class SystemServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kMarker = "velotest-owned";

  void SetUp() override {
    if (!velotest::IsWindows()) GTEST_SKIP() << "the POSIX run is UpdateServiceTest's, in a machine root";
    install = os::Locations::Default().ProgramFilesX86Folder() + "Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
    update = install + "Update/";
    logFolder = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/UpdateLog/";
    if (fs::exists(install) && !fs::exists(install + kMarker))
      GTEST_SKIP() << "the product is installed on this machine (" << install << "): not touched";
    if (auto service = OpenService()) {
      auto config = service->QueryConfig();
      if (!config || !os::EqualsNoCase(config->programPath, update + "orra_bkupdserv.exe"))
        GTEST_SKIP() << "a service " << kService << " of another installation exists: not touched";
    }
    RemoveEverything();  // what a run of these tests left behind
    owned = true;
    fs::create_directories(update);
    fs::create_directories(install + "bin");
    velotest::Spit(install + kMarker, "");
    fs::copy_file(velotest::BinDir() + "orra_bkupdserv.exe", update + "orra_bkupdserv.exe");
    fs::copy_file(velotest::BinDir() + "orra_RegBrisk.exe", update + "orra_RegBrisk.exe");
    fs::copy_file(velotest::TestBinDir() + "service/child_updater.exe", update + "orra_bkupd.exe");
    fs::copy_file(velotest::TestBinDir() + "service/libvelo_regbrisk_fixture.dll", install + "bin/VeloPlugins64.dll");
    // Only this run's part of the update log is looked at.
    if (auto entries = os::ListDirectory(logFolder))
      for (const auto& e : *entries) logSeen[e.name] = velotest::Slurp(logFolder + e.name).size();
  }

  void TearDown() override {
    if (!owned) return;
    if (mailClient) {
      os::Processes::Default().Terminate(mailClient);
      os::Processes::Default().WaitForExit(mailClient, 5000);
    }
    RemoveEverything();
    EXPECT_FALSE(OpenService()) << "the service is left installed";
    EXPECT_FALSE(fs::exists(install)) << "the install folder is left";
  }

  // Stops and deletes the service through the system's manager (not the
  // program: it may be what failed) and removes the install folder once its
  // programs have ended.
  void RemoveEverything() {
    if (auto service = OpenService(os::ServiceAccess::All)) {
      auto status = service->QueryStatus();
      if (status && status->state != os::ServiceState::Stopped) {
        service->Control(os::ServiceControlCode::Stop);
        velotest::WaitUntil([&] {
          auto s = service->QueryStatus();
          return !s || s->state == os::ServiceState::Stopped;
        });
      }
      service->Delete();
    }
    for (const char* image : {"orra_bkupdserv.exe", "orra_bkupd.exe", "orra_RegBrisk.exe"})
      velotest::WaitUntil([&] { return !os::Processes::Default().IsRunning(image, false); });
    std::error_code ec;
    velotest::WaitUntil([&] {
      fs::remove_all(install, ec);
      return !fs::exists(install);
    });
    fs::remove(fs::path(install).parent_path().parent_path(), ec);  // "Tessel", when empty
  }

  std::unique_ptr<os::Service> OpenService(os::ServiceAccess access = os::ServiceAccess::Query) {
    auto manager = os::ServiceControl::Default().OpenManager(access);
    return manager ? manager->Open(kService, access) : nullptr;
  }

  std::optional<os::ServiceState> State() {
    auto service = OpenService();
    auto status = service ? service->QueryStatus() : std::nullopt;
    if (!status) return std::nullopt;
    return status->state;
  }

  std::optional<int> Run(const std::string& program, const std::vector<std::string>& args) {
    os::StartOptions o;
    o.wait = true;
    const os::StartResult r = os::Processes::Default().Start(program, args, o);
    if (!r.started) return std::nullopt;
    return r.exitCode;
  }

  std::optional<int> RunService(const std::vector<std::string>& args) {
    return Run(update + "orra_bkupdserv.exe", args);
  }

  // The update log written since the test began.
  std::string Log() {
    std::string all;
    if (auto entries = os::ListDirectory(logFolder))
      for (const auto& e : *entries) {
        const std::string text = velotest::Slurp(logFolder + e.name);
        const std::size_t seen = logSeen.count(e.name) ? logSeen[e.name] : 0;
        if (text.size() > seen) all += text.substr(seen);
      }
    return all;
  }

  bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }

  void InstallAndWaitRunning() {
    ASSERT_EQ(RunService({"-i", "installoutlook"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return State() == os::ServiceState::Running; })) << Log();
    // Both workers wait on their events.
    ASSERT_TRUE(WaitUntil([&] { return Logged("repair_outlookaddin_thread start"); })) << Log();
    ASSERT_TRUE(WaitUntil([&] { return Logged("outlook_srv_core_thread start"); })) << Log();
  }

  std::string install, update, logFolder;
  std::map<std::string, std::size_t> logSeen;
  bool owned = false;
  std::uint32_t mailClient = 0;
};

TEST_F(SystemServiceTest, CommandLineInstallsStartsStopsAndRemovesTheService) {
  InstallAndWaitRunning();
  auto service = OpenService(os::ServiceAccess::All);
  ASSERT_TRUE(service);
  auto config = service->QueryConfig();
  ASSERT_TRUE(config);
  EXPECT_TRUE(os::EqualsNoCase(config->programPath, update + "orra_bkupdserv.exe")) << config->programPath;
  EXPECT_EQ(config->displayName, kService);
  EXPECT_EQ(config->startType, os::ServiceStartType::Automatic);
  EXPECT_NE(config->description.find("Tessel Brisk Automatic Updates"), std::string::npos);
  auto status = service->QueryStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->controlsAccepted, 5u);  // stop and shutdown
  EXPECT_TRUE(os::Processes::Default().IsRunning("orra_bkupdserv.exe", false));
  EXPECT_TRUE(Logged("call Install(PT_OUTLOOK)"));
  EXPECT_TRUE(Logged("service[orra_bkupdservoutlook] start"));
  EXPECT_TRUE(Logged("CreateEvent for outlook update successful, name = Global\\Orra_OutlookUpdateForOutlook"));
  EXPECT_TRUE(Logged("CreateEvent for outlook running successful, name = Global\\Orra-OutlookRunning"));

  // Installed again while it runs: left alone. Pause and interrogation change nothing.
  ASSERT_EQ(RunService({"-i", "installoutlook"}), 0);
  EXPECT_EQ(Count(Log(), "call Install(PT_OUTLOOK)"), 2u);
  EXPECT_EQ(Count(Log(), "service[orra_bkupdservoutlook] start"), 1u);
  EXPECT_FALSE(Logged("CreateService"));
  EXPECT_NE(service->Control(os::ServiceControlCode::Pause), os::ServiceError::None);  // not accepted
  os::ServiceStatus interrogated;
  EXPECT_EQ(service->Control(os::ServiceControlCode::Interrogate, &interrogated), os::ServiceError::None);
  EXPECT_EQ(interrogated.state, os::ServiceState::Running);
  EXPECT_EQ(State(), os::ServiceState::Running);
  EXPECT_FALSE(Logged("OUTLOOK_SERVICE_CONTROL_STOP"));

  // A stop through the manager reaches the handler: the workers end, the
  // process ends, the events go with it.
  os::ServiceStatus after;
  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop, &after), os::ServiceError::None);
  ASSERT_TRUE(WaitUntil([&] { return State() == os::ServiceState::Stopped; }));
  ASSERT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe", false); }));
  EXPECT_TRUE(Logged("OUTLOOK_SERVICE_CONTROL_STOP"));
  EXPECT_TRUE(Logged("outlook_srv_core_thread exited"));
  EXPECT_TRUE(Logged("repair_outlookaddin_thread exited"));
  EXPECT_FALSE(os::KernelObjects::Default().OpenEvent("Global\\Orra_OutlookUpdateForOutlook"));

  // Installed again: the existing service is started, nothing created.
  ASSERT_EQ(RunService({"-i", "installoutlook"}), 0);
  EXPECT_EQ(State(), os::ServiceState::Running);  // the program waits for it
  EXPECT_TRUE(Logged("change service state success."));
  EXPECT_FALSE(Logged("CreateService failed"));

  // Any other first argument with "installoutlook" removes it: stopped, then
  // deleted. (A handle still open here would keep its record.)
  service.reset();
  ASSERT_EQ(RunService({"-u", "installoutlook"}), 0);
  EXPECT_NE(State(), os::ServiceState::Running);
  // The command returns once the service's process has ended: an uninstaller
  // deletes the program right after it.
  EXPECT_FALSE(os::Processes::Default().IsRunning("orra_bkupdserv.exe", false));
  // Marked for deletion, the record goes once the process has ended.
  EXPECT_TRUE(WaitUntil([&] { return !OpenService(); }));
  EXPECT_TRUE(Logged("service[orra_bkupdservoutlook] is running."));
  EXPECT_TRUE(Logged("service[orra_bkupdservoutlook] has been stopped."));
  EXPECT_TRUE(Logged("delete service[orra_bkupdservoutlook] success."));

  // Started by hand rather than by the manager, the program says so and ends.
  EXPECT_EQ(RunService({}), 0);
  EXPECT_TRUE(Logged("StartServiceCtrlDispatcher failed errcode = 1063"));
}

// A client process (the add-in's part) opens the service's events and sets
// them: each update request starts the updater once, with no arguments.
TEST_F(SystemServiceTest, UpdateEventSetByAClientProcessStartsTheUpdater) {
  InstallAndWaitRunning();
  const std::string starts = update + "updater-starts.txt";
  const std::string user = os::Identity::Default().ProcessUserName();
  const std::string event = velotest::TestBinDir() + "service/child_event.exe";
  ASSERT_EQ(Run(event, {"Global\\Orra_OutlookUpdateForOutlook"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return velotest::Slurp(starts) == user + " 0\n"; })) << velotest::Slurp(starts);
  EXPECT_TRUE(Logged("CreateProcess successful : " + update + "orra_bkupd.exe")) << Log();
  // The event was reset before the start: a new request is a new start.
  ASSERT_TRUE(WaitUntil([] { return !os::Processes::Default().IsRunning("orra_bkupd.exe", false); }));
  ASSERT_EQ(Run(event, {"Global\\Orra_OutlookUpdateForOutlook"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return velotest::Slurp(starts) == user + " 0\n" + user + " 0\n"; }))
      << velotest::Slurp(starts);
  // The add-in's announcement can be set as well.
  EXPECT_EQ(Run(event, {"Global\\Orra-OutlookRunning"}), 0);
  // An updater that cannot be started: the log names the system's error
  // number, and the next request is served all the same.
  ASSERT_TRUE(WaitUntil([] { return !os::Processes::Default().IsRunning("orra_bkupd.exe", false); }));
  fs::rename(update + "orra_bkupd.exe", update + "orra_bkupd.exe.away");
  ASSERT_EQ(Run(event, {"Global\\Orra_OutlookUpdateForOutlook"}), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return Logged("CreateProcess failed error = 2,cmdline = " + update + "orra_bkupd.exe");
  })) << Log();
  fs::rename(update + "orra_bkupd.exe.away", update + "orra_bkupd.exe");
  ASSERT_EQ(Run(event, {"Global\\Orra_OutlookUpdateForOutlook"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return velotest::Slurp(starts) == user + " 0\n" + user + " 0\n" + user + " 0\n"; }))
      << velotest::Slurp(starts);
}

// A mail client that runs without the add-in announcing itself: the service
// repairs the registration and starts the registration program, which
// registers the add-in library for the console user through its DllInstall.
TEST_F(SystemServiceTest, MailClientWithoutTheAddinStartsTheRegistrationProgram) {
  InstallAndWaitRunning();
  const std::string office = install + "velotest-office/";
  fs::create_directories(office);
  fs::copy_file(velotest::TestBinDir() + "service/child_mailclient.exe", office + "OUTLOOK.EXE");
  mailClient = os::Processes::Default().Start(office + "OUTLOOK.EXE", {}).pid;
  ASSERT_NE(mailClient, 0u);
  const std::optional<std::string> console = os::Identity::Default().ConsoleUserName();
  ASSERT_TRUE(console);
  // Full-length waits here: the repair comes some 3 s after the start.
  EXPECT_TRUE(WaitUntil([&] { return Logged("Somthing Wrong! Need Repair Office Addin"); })) << Log();
  EXPECT_TRUE(WaitUntil([&] {
    return velotest::Slurp(update + "dllinstall.txt") == "install=1 cmd=user user=" + *console + "\n";
  })) << velotest::Slurp(update + "dllinstall.txt") << Log();
  EXPECT_TRUE(Logged("CreateProcess successful : " + update + "orra_RegBrisk.exe")) << Log();
  EXPECT_TRUE(Logged("DllInstall(TRUE, user) of " + install + "bin/VeloPlugins64.dll returned 0x00000000")) << Log();
  auto key = os::Registry::Default().OpenKey(os::Hive::CurrentUser, kAddinKey);
  ASSERT_TRUE(key);
  std::uint32_t loadBehavior = 0;
  EXPECT_EQ(key->QueryDword("LoadBehavior", loadBehavior), os::RegResult::Ok);
  EXPECT_EQ(loadBehavior, 3u);
  // A stop while the repair worker watches the running mail client ends both workers.
  auto service = OpenService(os::ServiceAccess::All);
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop), os::ServiceError::None);
  EXPECT_TRUE(WaitUntil([&] { return State() == os::ServiceState::Stopped; }));
  EXPECT_TRUE(WaitUntil([&] { return !os::Processes::Default().IsRunning("orra_bkupdserv.exe", false); }));
  EXPECT_TRUE(Logged("repair_outlookaddin_thread exited")) << Log();
  EXPECT_TRUE(Logged("outlook_srv_core_thread exited")) << Log();
}

// The registration program run by hand: "outlook" registers, anything else
// does nothing.
TEST_F(SystemServiceTest, RegistrationProgramCommandLine) {
  const std::optional<std::string> console = os::Identity::Default().ConsoleUserName();
  ASSERT_TRUE(console);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {{"outlook"}, 0, "install=1 cmd=user user=" + *console + "\n"},
      {{"office"}, 1, ""},
      {{}, 1, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    fs::remove(update + "dllinstall.txt");
    EXPECT_EQ(Run(update + "orra_RegBrisk.exe", c.args), c.exitCode) << what;
    EXPECT_EQ(velotest::Slurp(update + "dllinstall.txt"), c.recorded) << what;
  }
  // No library in "bin": nothing registered, and the log says where it looked.
  fs::remove(install + "bin/VeloPlugins64.dll");
  EXPECT_EQ(Run(update + "orra_RegBrisk.exe", {"outlook"}), 1);
  EXPECT_TRUE(Logged("no add-in library in " + install + "bin/")) << Log();
}

// Started by the service as the machine's account, the registration program
// registers for the console user through a copy of itself that runs with
// that user's token, never for the machine's account.
TEST_F(SystemServiceTest, RegistrationFromTheMachineAccountRunsAsTheConsoleUser) {
  if (velotest::UnderWine())
    GTEST_SKIP() << "Wine runs every program, services too, as the console user: the copy started with the "
                    "console user's token needs a real Windows machine";
  const std::optional<std::string> console = os::Identity::Default().ConsoleUserName();
  const std::string self = os::Identity::Default().ProcessUserName();
  if (!console || os::EqualsNoCase(*console, self) || !os::Identity::Default().IsUserAdministrator(self))
    GTEST_SKIP() << "run as the machine's account (or another administrator) beside a console user";
  EXPECT_EQ(Run(update + "orra_RegBrisk.exe", {"outlook"}), 0);
  EXPECT_EQ(velotest::Slurp(update + "dllinstall.txt"), "install=1 cmd=user user=" + *console + "\n");
  EXPECT_TRUE(Logged("register for " + *console + ": started, exit code 0")) << Log();
}

}  // namespace
