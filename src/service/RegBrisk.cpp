// orra_RegBrisk's work.

#include "RegBrisk.h"

#include <memory>

#include "FileSystem.h"
#include "Identity.h"
#include "Module.h"
#include "Process.h"
#include "ProgramInfo.h"
#include "ServiceWorkers.h"
#include "Text.h"
#include "UpdHelpers.h"
#include "UpdRegistry.h"
#include "UpdateLog.h"

namespace {

// Marks the copy started as the console user: it registers as whoever it
// is and never starts another.
constexpr const char* kActingArgument = "--as-console-user";

std::string Trimmed(std::string folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

}  // namespace

std::uint32_t RegisterWaitMs() {
  // Scaled like the service's own waits, for tests.
  const ServiceTimings full;
  const ServiceTimings scaled = LoadServiceTimings();
  return static_cast<std::uint32_t>(std::uint64_t(kRegisterWaitMs) * scaled.repairWaitMs / full.repairWaitMs);
}

std::string InstallFolderOf(const std::string& programPath) {
  const std::string own = Trimmed(os::DirName(programPath));
  if (!own.empty() && os::EqualsNoCase(os::BaseName(own), "Update")) return os::DirName(own);
  return GetMachineInstallPath(InstallKeyOf(Edition::Outlook));
}

std::vector<std::string> AddinLibraryCandidates(const std::string& installFolder, bool perUser, bool outlook32) {
  std::vector<std::string> variants;
  if (perUser && outlook32) variants = {"VeloPlugins_User", "VeloPlugins64_user", "VeloPlugins", "VeloPlugins64"};
  else if (perUser) variants = {"VeloPlugins64_User", "VeloPlugins_user", "VeloPlugins", "VeloPlugins64"};
  else if (outlook32) variants = {"VeloPlugins", "VeloPlugins_user", "VeloPlugins64_user", "VeloPlugins64"};
  else variants = {"VeloPlugins64", "VeloPlugins_user", "VeloPlugins64_user", "VeloPlugins"};
  std::vector<std::string> out;
  if (installFolder.empty()) return out;
  const std::string bin = os::WithTrailingSeparator(installFolder) + "bin/";
  auto entries = os::ListDirectory(bin);
  if (!entries) return out;
  // File names compare without regard to case, as on the target system.
  for (const auto& variant : variants) {
    for (const auto& e : *entries) {
      if (!e.isDirectory && os::EqualsNoCase(e.name, variant + ".dll")) out.push_back(bin + e.name);
    }
  }
  return out;
}

bool RegisterAddinForUser(const std::string& libraryPath) {
  std::string error;
  auto module = os::Module::Load(libraryPath, &error);
  if (!module) {
    BRISK_LOG(2, "load %s failed: %s", libraryPath.c_str(), error.c_str());
    return false;
  }
  auto* install = module->Function<DllInstallFunction>("DllInstall");
  if (!install) {
    BRISK_LOG(2, "DllInstall not found in %s", libraryPath.c_str());
    return false;
  }
  const std::int32_t hr = install(1, u"user");
  BRISK_LOG(hr == 0 ? 4 : 2, "DllInstall(TRUE, user) of %s returned 0x%08X", libraryPath.c_str(),
            static_cast<unsigned>(hr));
  return hr == 0;
}

namespace {

// Registers the add-in for the user this process runs as.
int RegisterHere(const std::string& programPath) {
  const std::string installFolder = InstallFolderOf(programPath);
  BRISK_LOG(4, "install folder is %s", installFolder.c_str());
  const auto candidates =
      AddinLibraryCandidates(installFolder, IsUserAddin(InstallKeyOf(Edition::Outlook)), IsOutlook32Bit() == 1);
  if (candidates.empty()) {
    BRISK_LOG(2, "no add-in library in %sbin/", installFolder.c_str());
    return 1;
  }
  return RegisterAddinForUser(candidates.front()) ? 0 : 1;
}

}  // namespace

int RegBriskMain(const std::vector<std::string>& args) {
  const std::string programPath = os::ProgramPath();
  const bool acting = args.size() >= 2 && args[1] == kActingArgument;
  BRISK_LOG(4, "orra_RegBrisk run, argv[1]=%s", args.empty() ? "" : args[0].c_str());
  if (args.empty() || args[0] != "outlook") {
    BRISK_LOG(4, "orra_RegBrisk: nothing to do!");
    return 1;
  }
  const os::Identity& identity = os::Identity::Default();
  const std::optional<std::string> consoleUser = identity.ConsoleUserName();
  if (acting || !IsMemberOfAdministratorsGroup()) {
    // An ordinary user's own program (stand-alone mode) registers for that
    // user; the copy started as the console user does the same.
    return RegisterHere(programPath);
  }
  // The machine's account: the library registers for the user its process
  // runs as, so the work goes to the user at the console, never to this
  // account's own keys.
  if (!consoleUser || consoleUser->empty()) {
    BRISK_LOG(2, "orra_RegBrisk: no console user, nothing registered");
    return 1;
  }
  if (os::EqualsNoCase(*consoleUser, identity.ProcessUserName())) return RegisterHere(programPath);
  // A copy of this program started as the console user does it (with that
  // user's own account outside a machine root).
  std::optional<int> exitCode;
  std::string error;
  {
    auto as = os::Identity::Default().ActAs(*consoleUser);
    if (!as) {
      BRISK_LOG(2, "LogAsCurUser failed, nothing registered");
      return 1;
    }
    os::StartOptions options;
    options.hidden = true;
    const os::StartResult r = os::Processes::Default().Start(programPath, {"outlook", kActingArgument}, options);
    if (!r.started) {
      error = r.error;
    } else {
      exitCode = os::Processes::Default().WaitForExit(r.pid, RegisterWaitMs());
      if (!exitCode) {
        error = "no end within " + std::to_string(RegisterWaitMs()) + " ms, stopped";
        os::Processes::Default().Terminate(r.pid);
        os::Processes::Default().WaitForExit(r.pid, 5000);
      }
    }
  }
  BRISK_LOG(exitCode == 0 ? 4 : 2, "register for %s: %s, exit code %d", consoleUser->c_str(),
            error.empty() ? "started" : error.c_str(), exitCode.value_or(-1));
  return exitCode == 0 ? 0 : 1;
}
