// The installation and its removal, by the installer program in a fresh
// machine root: what lands where, and that removing it gives the machine
// back as it was, the user's own data aside.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Installer.h"
#include "MachineRoot.h"
#include "Process.h"
#include "SystemRun.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "VeloVersion.h"
#include "posix/ServiceDetail.h"

namespace {

namespace fs = std::filesystem;
using velotest::Slurp;
using velotest::Spit;

const std::string kFolder = "Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
const std::string kAddinKey = "Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect";

// Registry values of a hive, "key|name" -> text; empty keys do not show.
std::map<std::string, std::string> Values(os::Hive hive, const std::string& path = "") {
  std::map<std::string, std::string> out;
  auto key = os::Registry::Default().OpenKey(hive, path);
  if (!key) return out;
  std::vector<os::RegValue> values;
  key->EnumValues(values);
  for (const auto& v : values) out[path + "|" + v.name] = std::string(v.data.begin(), v.data.end());
  std::vector<std::string> subKeys;
  key->EnumSubKeys(subKeys);
  for (const auto& s : subKeys) out.merge(Values(hive, path.empty() ? s : path + "\\" + s));
  return out;
}

// Every file below the root with its content, but the users' own data and
// the service supervisor's own files (the machine's, not the installation's).
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(root.size());
    if (rel.find("/TesselOrraPlugins/") != std::string::npos) continue;
    if (rel.rfind("services/supervisor.", 0) == 0 || rel.rfind("registry/", 0) == 0) continue;
    out[rel] = Slurp(e.path().string());
  }
  return out;
}

class Installation : public ::testing::Test {
 protected:
  int Run(const std::vector<std::string>& args) {
    const auto code = velotest::RunProgram(velotest::BinDir() + "velo_install", args);
    EXPECT_TRUE(code) << "velo_install did not start or did not end";
    return code.value_or(-1);
  }
  int Install() {
    return Run({"install", "--programs", velotest::BinDir(), "--languages", VELO_SOURCE_DIR "/src/platform/lang"});
  }
  bool ServiceRunning() {
    auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::Query);
    auto service = manager ? manager->Open("orra_bkupdservoutlook", os::ServiceAccess::Query) : nullptr;
    auto status = service ? service->QueryStatus() : std::nullopt;
    return status && status->state == os::ServiceState::Running;
  }
  bool ServiceExists() {
    auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::Query);
    return manager && manager->Open("orra_bkupdservoutlook", os::ServiceAccess::Query);
  }

  velotest::MachineRoot root{"tester", true};
};

TEST_F(Installation, InstallLaysOutTheFolderRegistersAndStartsTheServiceAndUninstallTakesItAllAway) {
  // A machine with something of its own in the registry and the program folder.
  os::Registry::Default().CreateKey(os::Hive::LocalMachine, "SOFTWARE\\Other")->SetString("Keep", "me");
  os::Registry::Default().CreateKey(os::Hive::CurrentUser, "Software\\Other")->SetString("Keep", "me too");
  Spit(root.path() + "Program Files (x86)/Other/other.exe", "other program");
  const auto filesBefore = Files(root.path());
  const auto machineBefore = Values(os::Hive::LocalMachine);
  const auto userBefore = Values(os::Hive::CurrentUser);

  ASSERT_EQ(Install(), 0);
  const std::string folder = root.path() + kFolder;
  for (const char* name : {"bin/VeloSetting.exe", "bin/VeloPlugins.dll", "bin/VeloPlugins64.dll",
                           "bin/VeloPlugins_User.dll", "bin/VeloPlugins64_user.dll", "Update/orra_bkupd.exe",
                           "Update/orra_bkupdserv.exe", "Update/orra_RegBrisk.exe", "lang2052.ini", "lang1033.ini",
                           "RequestInterfaces.ini", "LogConfig.xml", "Config.xml"})
    EXPECT_TRUE(fs::is_regular_file(folder + name)) << name;
  EXPECT_EQ(Slurp(folder + "bin/VeloPlugins.dll"), Slurp(velotest::BinDir() + "VeloPlugins.dll"));
  // One release everywhere: the release file, the installation's "Version" and the built programs.
  const std::string release = velo::kReleaseVersion;
  EXPECT_NE(Slurp(folder + "Config.xml").find("<release version=\"Velo_" + release + "\">"), std::string::npos);
  EXPECT_NE(Slurp(folder + "RequestInterfaces.ini").find("VersionNum=" + release + "\r\n"), std::string::npos);
  EXPECT_NE(Slurp(folder + "RequestInterfaces.ini").find("LoginInterface=/uccserver/uccapi/user/login"),
            std::string::npos);
  const auto machine = Values(os::Hive::LocalMachine);
  ASSERT_TRUE(machine.count("SOFTWARE\\Tessel\\Orra-OutlookAddins|InstallPath"));
  EXPECT_EQ(machine.at("SOFTWARE\\Tessel\\Orra-OutlookAddins|InstallPath") + "/", folder);
  EXPECT_EQ(machine.at("SOFTWARE\\Tessel\\Orra-OutlookAddins|Version"), release);
  // Registered for the console user by the library itself.
  const auto user = Values(os::Hive::CurrentUser);
  const std::string server =
      "Software\\Classes\\CLSID\\{F8880AF7-D574-4586-84DE-6D339EA35296}\\InprocServer32|";
  ASSERT_TRUE(user.count(server));
  EXPECT_EQ(user.at(server).rfind(folder + "bin/VeloPlugins", 0), 0u) << user.at(server);
  EXPECT_TRUE(user.count(kAddinKey + "|LoadBehavior"));
  EXPECT_TRUE(ServiceRunning());

  // A second install over the first is refused and changes nothing.
  EXPECT_EQ(Install(), 1);
  EXPECT_TRUE(ServiceRunning());

  // What running the suite leaves: the user's data, an update's backup and
  // finish marker, the service's repair of the machine-wide add-in key.
  Spit(root.path() + "Users/tester/TesselOrraPlugins/Setting.ini", "[Account]\r\nAccountAccount=alice\r\n");
  Spit(folder + "bin/VeloPlugins_bak.dll", "backup");
  Spit(folder + "Update/outlook", "");
  os::Registry::Default().CreateKey(os::Hive::LocalMachine, kAddinKey)->SetDword("LoadBehavior", 3);

  ASSERT_EQ(Run({"uninstall"}), 0);
  EXPECT_FALSE(ServiceExists());
  // No program of the suite is left running, the machine's service manager
  // of this root included (it had no service left).
  EXPECT_FALSE(os::Processes::Default().IsRunning("velo_services"));
  EXPECT_FALSE(os::Processes::Default().IsRunning("orra_bkupdserv.exe"));
  EXPECT_EQ(Files(root.path()), filesBefore);
  EXPECT_EQ(Values(os::Hive::LocalMachine), machineBefore);
  EXPECT_EQ(Values(os::Hive::CurrentUser), userBefore);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Slurp(root.path() + "Users/tester/TesselOrraPlugins/Setting.ini"), "[Account]\r\nAccountAccount=alice\r\n");

  // Removing again finds nothing to do and says so by success.
  EXPECT_EQ(Run({"uninstall"}), 0);
}

TEST_F(Installation, ThePublishersKeyGoesInWithTheInstallationAndABadOneStopsIt) {
  const std::string keys = root.path() + "publisher/";
  fs::create_directories(keys);
  Spit(keys + "bad.pub", "not a key\n");
  const auto filesBefore = Files(root.path());
  const std::vector<std::string> install = {"install", "--programs", velotest::BinDir(), "--languages",
                                            VELO_SOURCE_DIR "/src/platform/lang", "--release-key"};
  auto with = [&](const std::string& file) {
    auto args = install;
    args.push_back(file);
    return args;
  };
  EXPECT_EQ(Run(with(keys + "bad.pub")), 1);
  EXPECT_EQ(Run(with(keys + "missing.pub")), 1);
  EXPECT_EQ(Files(root.path()), filesBefore);
  EXPECT_TRUE(Values(os::Hive::LocalMachine).empty());
  EXPECT_FALSE(ServiceExists());

  auto& processes = os::Processes::Default();
  const auto keygen = processes.Start(velotest::BinDir() + "velo-sign",
                                      {"keygen", "--private", keys + "release.pem", "--public", keys + "release.pub"});
  ASSERT_TRUE(keygen.started);
  ASSERT_EQ(processes.WaitForExit(keygen.pid, 30000), 0);
  ASSERT_EQ(Run(with(keys + "release.pub")), 0);
  std::string value = Slurp(keys + "release.pub");
  while (!value.empty() && value.back() == '\n') value.pop_back();
  EXPECT_EQ(Values(os::Hive::LocalMachine)["SOFTWARE\\Tessel\\Orra-OutlookAddins|ReleasePublicKey"], value);
  EXPECT_EQ(Run({"uninstall"}), 0);
  EXPECT_TRUE(Values(os::Hive::LocalMachine).empty());
}

TEST_F(Installation, OnlyAnAdministratorInstallsAndARefusalWritesNothing) {
  root.SetAdministrators({});
  const auto filesBefore = Files(root.path());
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(Files(root.path()), filesBefore);
  EXPECT_TRUE(Values(os::Hive::LocalMachine).empty());
  EXPECT_FALSE(ServiceExists());
}

// A service manager that cannot work (something else holds its socket's
// name): the failed installation names that cause, not only the time-out.
TEST_F(Installation, AFailedInstallationSaysWhatTheServiceManagerSaid) {
  fs::create_directories(root.path() + "services/supervisor.sock");
  velo_install::InstallOptions options;
  options.programsFolder = velotest::BinDir();
  options.languageFolder = VELO_SOURCE_DIR "/src/platform/lang";
  std::string error;
  EXPECT_FALSE(velo_install::Install(options, [](const std::string&) {}, &error));
  EXPECT_NE(error.find("did not report running"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot listen on"), std::string::npos) << error;
  fs::remove_all(root.path() + "services/supervisor.sock");
  EXPECT_EQ(Run({"uninstall"}), 0);
}

// The machine restarts (its service manager with it) and the removal comes
// while the update service is still starting: removed while starting, it is
// stopped all the same, and nothing of the suite runs afterwards.
TEST_F(Installation, RemovalRightAfterARestartLeavesNothingRunning) {
  ASSERT_EQ(Install(), 0);
  ASSERT_TRUE(os::detail::StopSupervisor(15000));
  ASSERT_EQ(Run({"uninstall"}), 0);
  EXPECT_FALSE(ServiceExists());
  EXPECT_TRUE(velotest::WaitUntil([] {
    return !os::Processes::Default().IsRunning("velo_services") &&
           !os::Processes::Default().IsRunning("orra_bkupdserv.exe");
  }));
}

TEST(InstallWarnings, PlaceholderAddressesAndUnverifiedUpdatesAreNamedWithTheirOption) {
  struct Case {
    const char* interfaces;
    const char* key;
    std::vector<std::string> options;  // named by the warnings, in order
  };
  const Case cases[] = {
      {"", "", {"--interfaces FILE", "--release-key FILE"}},
      {"deploy.ini", "", {"--release-key FILE"}},
      {"", "publisher.pub", {"--interfaces FILE"}},
      {"deploy.ini", "publisher.pub", {}},
  };
  for (const Case& c : cases) {
    velo_install::InstallOptions options;
    options.interfacesFile = c.interfaces;
    options.releaseKeyFile = c.key;
    const auto warnings = velo_install::InstallWarnings(options);
    ASSERT_EQ(warnings.size(), c.options.size()) << c.interfaces << "|" << c.key;
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_NE(warnings[i].find(c.options[i]), std::string::npos) << warnings[i];
  }
  velo_install::InstallOptions none;
  EXPECT_NE(velo_install::InstallWarnings(none)[0].find("can never log in"), std::string::npos);
  EXPECT_NE(velo_install::InstallWarnings(none)[1].find("without verifying"), std::string::npos);
}

}  // namespace
