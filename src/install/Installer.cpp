#include "Installer.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "FileSystem.h"
#include "Identity.h"
#include "Locations.h"
#include "Module.h"
#include "Process.h"
#include "ProgramInfo.h"
#include "ReleaseTrust.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "Text.h"
#include "Time.h"
#include "posix/ServiceDetail.h"

namespace velo_install {

namespace {

constexpr const char* kProgramFolderName = "Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
constexpr const char* kAddinProgId = "VeloPlugins.Connect";
constexpr const char* kClassId = "{F8880AF7-D574-4586-84DE-6D339EA35296}";
constexpr const char* kOfficeKey = "Software\\Microsoft\\Office";
constexpr const char* kMachineAddinKey = "Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect";
// How long a service gets to report running, or to disappear.
constexpr std::uint32_t kServiceWaitMs = 15000;
// Marks the copy of this program started as the console user.
constexpr const char* kUnregisterArgument = "--unregister-for-user";

using DllInstallFunction = std::int32_t(std::int32_t install, const char16_t* commandLine);

struct InstalledFile {
  const char* source;  // name in the programs' or language folder
  const char* target;  // place in the installation
  bool language;
};

// The add-in library is one build under the four names the updater's
// variant table knows.
const InstalledFile kFiles[] = {
    {"VeloSetting.exe", "bin/VeloSetting.exe", false},
    {"VeloPlugins.dll", "bin/VeloPlugins.dll", false},
    {"VeloPlugins64.dll", "bin/VeloPlugins64.dll", false},
    {"VeloPlugins_User.dll", "bin/VeloPlugins_User.dll", false},
    {"VeloPlugins64_user.dll", "bin/VeloPlugins64_user.dll", false},
    {"orra_bkupd.exe", "Update/orra_bkupd.exe", false},
    {"orra_bkupdserv.exe", "Update/orra_bkupdserv.exe", false},
    {"orra_RegBrisk.exe", "Update/orra_RegBrisk.exe", false},
    // The programs read the language files from the installation folder itself.
    {"lang2052.ini", "lang2052.ini", true},
    {"lang1033.ini", "lang1033.ini", true},
};

const std::string kDefaultInterfaces =
    "[Interface]\r\n"
    "LookupInterface=https://lookup.orra.example/cas/casapi/auth/lookup\r\n"
    "LoginInterface=/uccserver/uccapi/user/login\r\n"
    "HeartBeatInterface=/uccserver/uccapi/message/heartbeat\r\n"
    "ConfAnswer=/uniform/rs/conference/processConferenceInvitation\r\n"
    "ConfSettingInterface=/uccserver/uccapi/user/confsetting\r\n"
    "ConfSettingUpdateInterface=/uccserver/uccapi/user/confsettingupdate\r\n"
    "[version]\r\n"
    "SCLversion=fastness\r\n"
    "VersionNum=" + std::string(velo::kReleaseVersion) + "\r\n";

// Update log: details (level 5) kept, the folder bounded to 100 MB.
const char kLogConfig[] =
    "<?xml version=\"1.0\"?>\n<LogConfig><LogLevel>5</LogLevel><LogFolderSize>104857600</LogFolderSize></LogConfig>\n";

std::string HexOf(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

std::string ReleaseFile() {
  std::string xml = std::string("<?xml version=\"1.0\"?>\n<release version=\"Velo_") + kAddinVersion + "\">\n";
  for (const InstalledFile& f : kFiles) xml += std::string("  <file path=\"") + f.target + "\"/>\n";
  xml += "</release>\n";
  return xml;
}

// Runs a program of the installation and waits for it.
os::StartResult RunWaited(const std::string& program, const std::vector<std::string>& args, bool hidden = true) {
  os::StartOptions options;
  options.hidden = hidden;
  options.wait = true;
  return os::Processes::Default().Start(program, args, options);
}

std::unique_ptr<os::Service> OpenService() {
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All);
  if (!manager) return nullptr;
  return manager->Open(kServiceName, os::ServiceAccess::All);
}

bool WaitForService(bool running) {
  const std::uint64_t end = os::MonotonicMillis() + kServiceWaitMs;
  for (;;) {
    auto service = OpenService();
    if (running && service) {
      auto status = service->QueryStatus();
      if (status && status->state == os::ServiceState::Running) return true;
    }
    if (!running && !service) return true;
    if (os::MonotonicMillis() >= end) return false;
    os::SleepMillis(100);
  }
}

// What the machine's service manager last said (the last line of its log),
// for a service that did not come up: its own failure ("cannot listen on
// ...") is the usual cause. Empty when it said nothing.
std::string ServiceManagerLastWord() {
  const auto log = os::ReadFile(os::detail::SupervisorLogPath(), 1 << 20);
  if (!log) return {};
  std::string text = *log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.find_last_of('\n') + 1);
}

// Here the service manager is a program of the machine root (velo_services):
// with the last service removed, nothing needs it, and a removal leaves no
// program of the suite running. The next service created starts it again.
bool StopServiceManagerIfIdle(std::string* stopped) {
  const auto entries = os::ListDirectory(os::Locations::Default().ServicesFolder());
  if (entries)
    for (const os::DirEntry& e : *entries)
      if (!e.isDirectory && e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".json") == 0) {
        // A service marked for deletion still runs (removed while it was
        // starting): the shutdown below stops it, and its record goes with it.
        const auto record = os::detail::ReadServiceRecord(e.name.substr(0, e.name.size() - 5));
        if (record && !record->markedForDelete) return false;
      }
  const bool ok = os::detail::StopSupervisor(kServiceWaitMs);
  if (stopped) *stopped = ok ? "the service manager velo_services ended (no service left)" : std::string();
  return ok;
}

// The console user, who gets the add-in; nullopt (and the reason) when there is none.
std::optional<std::string> ConsoleUser(std::string* error) {
  auto user = os::Identity::Default().ConsoleUserName();
  if (!user || user->empty()) {
    Fail(error, "nobody is signed in at the console: the add-in is registered for the console user");
    return std::nullopt;
  }
  return user;
}

// Deletes `path` and then each parent up to (not including) `stop` while it is empty.
void DeleteKeyAndEmptyParents(os::Hive hive, std::string path, const std::string& stop) {
  auto& registry = os::Registry::Default();
  registry.DeleteTree(hive, path);
  for (;;) {
    const auto cut = path.rfind('\\');
    if (cut == std::string::npos) return;
    path.resize(cut);
    if (os::EqualsNoCase(path, stop)) return;
    auto key = registry.OpenKey(hive, path);
    if (!key) continue;
    std::vector<std::string> subKeys;
    std::vector<os::RegValue> values;
    key->EnumSubKeys(subKeys);
    key->EnumValues(values);
    if (!subKeys.empty() || !values.empty()) return;
    key.reset();
    registry.DeleteKey(hive, path);
  }
}

// Removes a folder tree and then its parents while they are empty, up to `stop`.
void RemoveFolderAndEmptyParents(const std::string& folder, const std::string& stop) {
  os::RemoveTree(folder);
  std::string parent = folder;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  for (;;) {
    parent = os::DirName(parent);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (parent.empty() || os::WithTrailingSeparator(parent) == stop) return;
    auto entries = os::ListDirectory(parent);
    if (!entries || !entries->empty()) return;
    os::RemoveTree(parent);
  }
}

// The library the user's class registration names, when it lies in `folder`.
std::string RegisteredLibrary(const std::string& folder) {
  auto key = os::Registry::Default().OpenKey(
      os::Hive::CurrentUser, std::string("Software\\Classes\\CLSID\\") + kClassId + "\\InprocServer32");
  std::string path;
  if (!key || key->QueryString("", path) != os::RegResult::Ok) return {};
  return path.rfind(folder, 0) == 0 ? path : std::string();
}

}  // namespace

std::vector<std::string> InstallWarnings(const InstallOptions& options) {
  std::vector<std::string> warnings;
  if (options.interfacesFile.empty())
    warnings.push_back("warning: no --interfaces FILE: RequestInterfaces.ini gets the built-in placeholder addresses "
                       "(lookup.orra.example), which can never log in; give the deployment's file with --interfaces FILE");
  if (options.releaseKeyFile.empty())
    warnings.push_back("warning: no --release-key FILE: the updater will install releases without verifying their "
                       "signature; give the publisher's public key (velo-sign keygen) with --release-key FILE");
  return warnings;
}

std::string InstallFolder() { return os::Locations::Default().ProgramFilesX86Folder() + kProgramFolderName; }

bool Install(const InstallOptions& options, const Say& say, std::string* error) {
  const os::Identity& identity = os::Identity::Default();
  if (!identity.IsAdministrator())
    return Fail(error, identity.ProcessUserName() + " is not an administrator: a machine-wide installation needs one");
  const auto user = ConsoleUser(error);
  if (!user) return false;
  if (OpenService()) return Fail(error, "an installation is present already (service " + std::string(kServiceName) +
                                            "): uninstall it first");

  // The publisher's key is checked before anything is written: a key the
  // updater cannot use would stop every update.
  std::string releaseKey;
  if (!options.releaseKeyFile.empty()) {
    const auto text = os::ReadFile(options.releaseKeyFile, 4096);
    if (!text) return Fail(error, "cannot read " + options.releaseKeyFile);
    const auto key = trust::PublicKey::FromBase64(*text);
    if (!key)
      return Fail(error, options.releaseKeyFile +
                             " is not base64 of a 32-byte Ed25519 public key (velo-sign keygen writes one)");
    releaseKey = trust::EncodeBase64(key->Raw());
  }

  const std::string folder = InstallFolder();
  for (const InstalledFile& f : kFiles) {
    const std::string from =
        os::WithTrailingSeparator(f.language ? options.languageFolder : options.programsFolder) + f.source;
    const std::string to = folder + f.target;
    if (!os::CreateDirectories(os::DirName(to)) || !os::CopyFile(from, to))
      return Fail(error, "cannot copy " + from + " to " + to);
  }
  say("files: bin/ (VeloSetting.exe, VeloPlugins.dll and its 3 variants), Update/ (orra_bkupd.exe, "
      "orra_bkupdserv.exe, orra_RegBrisk.exe), lang2052.ini, lang1033.ini in " + folder);

  std::string interfaces = kDefaultInterfaces;
  if (!options.interfacesFile.empty()) {
    auto text = os::ReadFile(options.interfacesFile);
    if (!text) return Fail(error, "cannot read " + options.interfacesFile);
    interfaces = *text;
  }
  if (!os::WriteFileAtomic(folder + "RequestInterfaces.ini", interfaces) ||
      !os::WriteFileAtomic(folder + "LogConfig.xml", kLogConfig) ||
      !os::WriteFileAtomic(folder + "Config.xml", ReleaseFile()))
    return Fail(error, "cannot write the configuration files in " + folder);
  say(std::string("configuration: RequestInterfaces.ini (") +
      (options.interfacesFile.empty() ? "defaults" : options.interfacesFile) +
      "), LogConfig.xml, Config.xml (release Velo_" + kAddinVersion + ")");

  auto key = os::Registry::Default().CreateKey(os::Hive::LocalMachine, kInstallKey);
  std::string installPath = folder;
  installPath.pop_back();  // stored without the separator, as installers write it
  if (!key || key->SetString("InstallPath", installPath) != os::RegResult::Ok ||
      key->SetString("Version", kAddinVersion) != os::RegResult::Ok)
    return Fail(error, std::string("cannot write HKEY_LOCAL_MACHINE\\") + kInstallKey);
  say(std::string("registry: HKEY_LOCAL_MACHINE\\") + kInstallKey + " InstallPath=" + installPath +
      ", Version=" + kAddinVersion);
  if (!releaseKey.empty()) {
    if (key->SetString("ReleasePublicKey", releaseKey) != os::RegResult::Ok)
      return Fail(error, std::string("cannot write ReleasePublicKey of HKEY_LOCAL_MACHINE\\") + kInstallKey);
    say("registry: ReleasePublicKey=" + releaseKey + ": the updater installs only releases signed with its key");
  }

  // The installation's own registrar picks the library variant for the
  // machine and registers it for the console user through DllInstall.
  const os::StartResult reg = RunWaited(folder + "Update/orra_RegBrisk.exe", {"outlook"});
  if (!reg.started || reg.exitCode != 0)
    return Fail(error, "orra_RegBrisk.exe outlook failed (" + (reg.started ? "exit code " + std::to_string(reg.exitCode)
                                                                             : reg.error) + "); see the update log");
  {
    // The registration lies in the console user's hive.
    auto acting = os::Identity::Default().ActAs(*user);
    const std::string library = RegisteredLibrary(folder);
    if (library.empty()) return Fail(error, "the add-in is not registered for " + *user + " after orra_RegBrisk.exe");
    say("add-in: " + library + " registered for " + *user + " (DllInstall through orra_RegBrisk.exe)");
  }

  const os::StartResult svc = RunWaited(folder + "Update/orra_bkupdserv.exe", {"-i", "installoutlook"});
  if (!svc.started) return Fail(error, "cannot start orra_bkupdserv.exe: " + svc.error);
  if (!WaitForService(true)) {
    std::string why = std::string("the service ") + kServiceName + " did not report running within 15 s";
    if (svc.exitCode != 0) why += " (orra_bkupdserv.exe -i installoutlook ended with " + std::to_string(svc.exitCode) + ")";
    if (const std::string word = ServiceManagerLastWord(); !word.empty()) why += "; the service manager's log ends: " + word;
    return Fail(error, why);
  }
  say(std::string("service: ") + kServiceName + " installed (automatic start) and running (orra_bkupdserv.exe -i "
                                                "installoutlook)");
  return true;
}

bool Uninstall(const Say& say, std::string* error) {
  const os::Identity& identity = os::Identity::Default();
  if (!identity.IsAdministrator())
    return Fail(error, identity.ProcessUserName() + " is not an administrator: removing the installation needs one");
  bool ok = true;
  std::string firstError;
  auto note = [&](const std::string& text) {
    ok = false;
    if (firstError.empty()) firstError = text;
  };
  const std::string folder = InstallFolder();

  // The service first: it would start the updater or repair the add-in
  // while the files go.
  if (OpenService()) {
    const std::string program = folder + "Update/orra_bkupdserv.exe";
    if (os::FileExists(program)) RunWaited(program, {"-u", "installoutlook"});
    if (auto left = OpenService()) {
      // The program is gone or failed: stop and delete it directly.
      left->Control(os::ServiceControlCode::Stop);
      left->Delete();
    }
    if (WaitForService(false)) say(std::string("service: ") + kServiceName + " stopped and removed");
    else note(std::string("the service ") + kServiceName + " could not be removed");
  }

  // The console user's registration, by the library's own DllInstall, in a
  // process acting as that user.
  if (auto user = os::Identity::Default().ConsoleUserName(); user && !user->empty()) {
    std::string library;
    {
      auto acting = os::Identity::Default().ActAs(*user);
      library = RegisteredLibrary(folder);
      if (acting) {
        std::vector<std::string> args = {kUnregisterArgument};
        if (!library.empty()) args.push_back(library);
        const os::StartResult r = RunWaited(os::ProgramPath(), args, false);  // its errors go to ours
        if (!r.started || r.exitCode != 0)
          note("removing the registration of " + *user + " failed (" +
               (r.started ? "exit code " + std::to_string(r.exitCode) : r.error) + ")");
        else if (library.empty()) say("add-in: no registration of " + *user + " left");
        else say("add-in: registration of " + *user + " removed (DllInstall(FALSE) of " + library + ")");
      } else {
        note("cannot act as " + *user + " to remove the registration");
      }
    }
  }
  // The machine-wide add-in key the service's repair may have written.
  DeleteKeyAndEmptyParents(os::Hive::LocalMachine, kMachineAddinKey, "Software");

  if (os::FileExists(folder)) {
    RemoveFolderAndEmptyParents(folder, os::Locations::Default().ProgramFilesX86Folder());
    if (os::FileExists(folder)) note("cannot remove " + folder);
    else say("files: " + folder + " removed (with backups, update cache and finish marker)");
  }
  DeleteKeyAndEmptyParents(os::Hive::LocalMachine, kInstallKey, "SOFTWARE");
  if (os::Registry::Default().OpenKey(os::Hive::LocalMachine, kInstallKey)) note("cannot remove the registry values");
  else say(std::string("registry: HKEY_LOCAL_MACHINE\\") + kInstallKey + " removed");
  if (ok) {
    std::string stopped;
    if (StopServiceManagerIfIdle(&stopped) && !stopped.empty()) say(stopped);
  }
  if (!ok && error) *error = firstError;
  return ok;
}

int UnregisterForThisUser(const std::string& library) {
  int result = 0;
  if (!library.empty()) {
    std::string why;
    // Stays mapped until the process ends, as the library's process-wide
    // objects (its log) expect of a host.
    static std::unique_ptr<os::Module> module;
    module = os::Module::Load(library, &why);
    auto* install = module ? module->Function<DllInstallFunction>("DllInstall") : nullptr;
    const std::int32_t hr = install ? install(0, u"user") : -1;
    if (hr != 0) {
      std::fprintf(stderr, "velo_install: DllInstall(FALSE, user) of %s: %s\n", library.c_str(),
                   install ? ("0x" + HexOf(static_cast<std::uint32_t>(hr))).c_str() : why.c_str());
      result = 1;
    }
  }
  // Whatever the library did or could not do: the mail client must not
  // look for it any more.
  auto& registry = os::Registry::Default();
  DeleteKeyAndEmptyParents(os::Hive::CurrentUser,
                           std::string("Software\\Microsoft\\Office\\Outlook\\Addins\\") + kAddinProgId, "Software");
  // The service's entry in each version's list of add-ins never to disable.
  if (auto office = registry.OpenKey(os::Hive::CurrentUser, kOfficeKey)) {
    std::vector<std::string> versions;
    office->EnumSubKeys(versions);
    for (const std::string& v : versions) {
      const std::string path = std::string(kOfficeKey) + "\\" + v + "\\Outlook\\Resiliency\\DoNotDisableAddinList";
      if (auto list = registry.OpenKey(os::Hive::CurrentUser, path)) {
        list->DeleteValue(kAddinProgId);
        std::vector<os::RegValue> values;
        list->EnumValues(values);
        list.reset();
        if (values.empty()) DeleteKeyAndEmptyParents(os::Hive::CurrentUser, path, "Software");
      }
    }
  }
  return result;
}

const char* UnregisterArgument() { return kUnregisterArgument; }

}  // namespace velo_install
