/*
 * Drives one updater run. It resets the shared updater state, points settings at the console
 * user's profile, and takes a machine-wide mutex so that one updater works at a time. It then
 * finds the install folder from the program's own path, applies transport settings, and runs
 * DoUpdateFunc on a worker thread under a time limit. When the worker ends with the context marked
 * finished, a finish flag file is written and a named restart event is set. On timeout it requests
 * a stop, waits a grace period, and ends the whole process if the worker is still running.
 */
#include "UpdateDriver.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "FileStream.h"
#include "FileSystem.h"
#include "Ini.h"
#include "KernelObjects.h"
#include "ProgramInfo.h"
#include "Text.h"
#include "UpdHelpers.h"
#include "UpdateLog.h"
#include "UpdateSteps.h"
#include "UpdateStop.h"

namespace {

// Machine-wide: an updater started by the service and one started in a
// user's session must not replace the same files at once.
constexpr const char* kInstanceMutex = "Global\\ORRA_BRISK_PLUGIN_UPDATE_OL";
constexpr const char* kRestartEvent = "Global\\Orra_OutlookRestart";

// Codes 0 to 2 and 4 to 7 pick the install folder; any other code gives an empty path, so no flag
// is written. For example, code 5 gives the install path read for kOutlookKey32 followed by
// "Update/outlook", cut to 260 UTF-16 units.
std::string FinishFlagPath(int productCode) {
  std::string folder;
  std::string name;
  // From the machine's registry only: this process has administrator rights.
  if (productCode >= 0 && productCode <= 2) {
    folder = GetMachineInstallPath(InstallKeyOf(Edition::Office));
    name = "Update/office";
  } else if (productCode >= 4 && productCode <= 7) {
    folder = GetMachineInstallPath(kOutlookKey32);
    name = "Update/outlook";
  }
  if (folder.empty()) return {};
  return os::TruncateUtf16Units(folder + name, 260);
}

void FinishRun(int productCode) {
  const std::string flag = FinishFlagPath(productCode);
  BRISK_LOG(4, "create update file path = %s", flag.c_str());
  if (!flag.empty() && os::WriteFileAtomic(flag, ""))
    BRISK_LOG(4, "Succeed to write finish flag file");
  else
    BRISK_LOG(4, "Failed to write finish flag file");

  // The event is opened, not created: when no other process created it, there is nothing to signal
  // and the failure is only logged.
  if (auto restart = os::KernelObjects::Default().OpenEvent(kRestartEvent)) {
    restart->Set();
  } else {
    BRISK_LOG(4, "update start fail");
  }
}

}  // namespace

void ApplyTransportSettings(const std::string& installFolder) {
  std::string ca = CIni(installFolder + "RequestInterfaces.ini").ReadString("Interface", "CABundle", "");
  // An empty value is passed on as it is, leaving the system's authorities in use.
  if (!ca.empty() && !os::IsAbsolutePath(ca)) ca = installFolder + ca;
  SetUpdateCABundle(ca);
}

std::string InstallFolderFromProgram(const std::string& programPath) {
  std::string folder = os::DirName(programPath);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // The loop above strips trailing separators so BaseName sees the folder's own name; a program
  // outside a folder named "Update" gives an empty result.
  if (folder.empty() || !os::EqualsNoCase(os::BaseName(folder), "Update")) return {};
  return os::DirName(folder);
}

int RunUpdater(const UpdaterRunOptions& options) {
  ResetUpdater();
  ResetUpdateStop();
  UpdaterContext& c = Updater();

  c.profileFolder = GetConsoleUserProfile();
  BRISK_LOG(4, "Current User Profile Path is %s", c.profileFolder.c_str());
  const std::string settings = c.profileFolder + kPluginDataFolder + kSettingFileName;
  if (!os::FileExists(settings)) BRISK_LOG(2, "Setting file path error!");
  SetSettingsFilePath(settings);

  os::OpenResult opened = os::OpenResult::Failed;
  std::unique_ptr<os::NamedMutex> instance = os::KernelObjects::Default().CreateMutex(kInstanceMutex, false, &opened);
  // Opened means another process already holds the mutex; this handle is released and the run ends
  // with 0.
  if (instance && opened == os::OpenResult::Opened) {
    instance.reset();
    BRISK_LOG(4, "One instance is already running, skip...");
    return 0;
  }
  // Without a mutex the run would not be exclusive, so it ends rather than risk two updaters
  // replacing files at once.
  if (!instance) {
    BRISK_LOG(2, "cannot create the single-instance mutex %s, skip...", kInstanceMutex);
    return 0;
  }

  SetOutlookBitnessFlag(IsOutlook32Bit());
  Is32BitWindows();
  MigrateLegacyAccounts();

  const std::string programPath = options.programPath.empty() ? os::ProgramPath() : options.programPath;
  c.installFolder = InstallFolderFromProgram(programPath);
  BRISK_LOG(4, "插件路径是：%s", c.installFolder.c_str());
  if (c.installFolder.empty()) {
    // Working relative to the current folder could empty folders anywhere.
    BRISK_LOG(2, "the updater does not lie in the \"Update\" folder of an installation (%s), nothing to do",
              programPath.c_str());
    return 0;
  }
  c.productCode = ReadProductCode(c.installFolder);
  ApplyTransportSettings(c.installFolder);

  // The Outlook edition's service, whatever the product code.
  if (!IsInstalled("orra_bkupdservoutlook")) {
    BRISK_LOG(4, "outlook need install service");
    InstallUpdateService(Edition::Outlook);
  }

  // The promise and future let this thread wait with a limit, which std::thread::join cannot do.
  // The worker reaches done by reference, which holds because this function waits for it or ends
  // the process.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&done] {
    DoUpdateFunc();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::milliseconds(options.timeLimitMs)) == std::future_status::timeout) {
    // The stop first: logging can wait on a lock the worker holds.
    RequestUpdateStop();
    BRISK_LOG(4, "DoUpdateFunc timeout!");
    if (finished.wait_for(std::chrono::milliseconds(options.stopGraceMs)) == std::future_status::timeout) {
      BRISK_LOG(2, "TerminateThread failed! errcode = %d", 1);
      os::DeleteFile(c.LocalReleaseFile());
      // The worker still uses this process's state: end the process with it,
      // running no destructor of that state under the worker's feet.
      std::_Exit(1);
    }
    // A std::thread still joinable at its destruction calls std::terminate, so the worker is
    // joined on every normal return.
    worker.join();
    if (os::FileExists(c.LocalReleaseFile())) os::DeleteFile(c.LocalReleaseFile());
    return 1;
  }
  worker.join();

  // finished is read only after join, so the worker's write to it is complete and seen here.
  if (c.finished) FinishRun(c.productCode);
  return 0;
}
