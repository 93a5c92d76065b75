#include "SettingProgram.h"

#include <cstdio>
#include <memory>

#include "KernelObjects.h"
#include "Locations.h"
#include "MainDlg.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "SettingCommandLine.h"
#include "SettingToolkit.h"
#include "Window.h"

namespace {
constexpr const char* kInstanceEvent = "Global\\SETTING_DIALOG";
// How long the end of the program waits for a worker whose exchange the
// platform's shutdown has cancelled.
constexpr std::uint32_t kWorkerStopMs = 3000;

// Restores and activates the dialog of the settings program that runs
// already (found by class and caption, as its dialog sets them).
void RaiseRunningDialog(CPluginsPlatform& platform) {
  const std::string caption = platform.GetLanguageFile().ReadText(lang::kGroupCaption);
  os::WindowSystem& windows = os::WindowSystem::Default();
  const os::WindowHandle running = windows.FindWindow(CMainDlg::kWindowClass, caption);
  if (running) windows.PostMessage(running, os::kWmSysCommand, os::kScRestore, 0);
}
}  // namespace

int RunSettingProgram(int argc, char** argv) {
  const std::string logFolder =
      os::Locations::Default().ProfileFolder() + CPluginsPlatform::kDataFolderName + "VeloPluginsLog/";
  CreatePluginLog(PLUGINLOG_SINK_FILE, "Setting", logFolder, kPluginLogMaxFileSize, kPluginLogMaxTotalSize,
                  kPluginLogLevelMask);

  const SettingCommandLine commandLine = ParseSettingCommandLine(SettingToolkit::CommandLineTail(argc, argv));
  if (!commandLine.accepted) {
    // Someone started it by hand: besides the log line, tell them how it is started.
    std::fprintf(stderr,
                 "VeloSetting.exe is started by the mail client's add-in: VeloSetting.exe __tsparam-outlook-noauto?1 "
                 "(also __tsparam-outlook, -cn, -en); other arguments are ignored\n");
    return 0;
  }

  // The forced language must be known before the platform's first use.
  CPluginsPlatform::SetLanguageOverride(commandLine.forcedLanguage);
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  platform.Init(nullptr);

  SettingToolkit toolkit(argc, argv);

  os::KernelObjects& kernel = os::KernelObjects::Default();
  if (kernel.OpenEvent(kInstanceEvent)) {
    RaiseRunningDialog(platform);
    return 0;
  }
  os::OpenResult created = os::OpenResult::Failed;
  // Held until the process ends: its existence marks a running dialog.
  const std::unique_ptr<os::NamedEvent> instance = kernel.CreateEvent(kInstanceEvent, false, false, &created);
  if (created == os::OpenResult::Opened) {
    // Another settings program started at the same moment and won.
    RaiseRunningDialog(platform);
    return 0;
  }

  os::WindowSystem::Default().RegisterWindowClass(CMainDlg::kWindowClass);

  int exitCode = 0;
  {
    CMainDlg dialog(platform, commandLine.opType, commandLine.autoBind, [](int code) { SettingToolkit::Quit(code); });
    if (!dialog.Create()) return 0;
    dialog.Show();
    exitCode = toolkit.Run();
    // A worker may still be inside an exchange (Cancel during a login):
    // cancel the process's transfers and collect it before the dialog goes.
    platform.Shutdown();
    dialog.StopWorker(kWorkerStopMs);
  }
  return exitCode;
}
