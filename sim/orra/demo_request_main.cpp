// Demo driver: plays the add-in's side of one create request. It opens the
// hidden reply window (class "OutlookPlugin", caption "VeloPlugins"), checks
// the installed client, sends the create request through COrraHelper and
// prints what the client answered.
//
//   velo_demo_request [--account A] [--password P] [--timeout-ms N]
//
// Needs an installed client (orra.exe --install) and, on POSIX,
// VELO_MACHINE_ROOT.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FileSystem.h"
#include "Locations.h"
#include "MessageLoop.h"
#include "OrraHelper.h"
#include "PluginLog.h"
#include "Window.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: velo_demo_request [--account A] [--password P] [--timeout-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string account = "demo@example.com";
  std::string password = "Demo-Pass-1";
  int timeoutMs = 15000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--account") account = argv[++i];
    else if (arg == "--password") password = argv[++i];
    else if (arg == "--timeout-ms") timeoutMs = std::atoi(argv[++i]);
    else return Usage();
  }
#ifndef _WIN32
  // Without a machine root the POSIX os layer would use this user's own
  // home and registry; on Windows they are the system's either way.
  if (!std::getenv("VELO_MACHINE_ROOT")) {
    std::fprintf(stderr, "velo_demo_request: VELO_MACHINE_ROOT is not set\n");
    return 2;
  }
#endif

  std::string logFolder = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/VeloPluginsLog/";
  CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", logFolder, kPluginLogMaxFileSize, kPluginLogMaxTotalSize,
                  kPluginLogLevelMask);

  COrraHelper orra(&account, &password);
  if (!orra.IsOrraInstall()) {
    std::fprintf(stderr, "velo_demo_request: the Orra client is not installed\n");
    return 1;
  }
  if (orra.IsOrraVersionOld()) {
    std::fprintf(stderr, "velo_demo_request: the installed Orra client is too old\n");
    return 1;
  }

  os::WindowSystem& windows = os::WindowSystem::Default();
  // What the window layer refuses (a block too large, a sender of another
  // user) belongs in the log beside the replies.
  windows.SetDiagnosticHandler([](const std::string& text) { LOG_ERROR("window: %s", text.c_str()); });
  windows.RegisterWindowClass("OutlookPlugin");
  bool answered = false;
  std::string error;
  auto window = windows.CreateWindow(
      "OutlookPlugin", "VeloPlugins",
      [&](std::uint32_t msg, std::uintptr_t, std::intptr_t, const os::CopyDataView* cd) -> std::intptr_t {
        if (msg != os::kWmCopyData || !cd || cd->cbData == 0 || !cd->lpData) return 0;
        std::u16string text = COrraHelper::TextFromCopyData(cd->lpData, cd->cbData);
        bool finished = orra.ParseResponse(text);
        std::printf("reply received: %s\n", finished ? "finishes the create request" : "ignored");
        if (finished) {
          const ConfResult& r = orra.GetCreateResult();
          std::printf("  create: errorCode=%d type=%d request_id=%s\n", r.errorCode, r.type, r.request_id.c_str());
          const AccountInfoResult& a = orra.GetAccountInfoResult();
          if (a.errorCode == 0 && !a.account.empty())
            std::printf("  the client bound the account %s\n", a.account.c_str());
          answered = true;
        }
        return 1;
      },
      &error);
  if (!window) {
    std::fprintf(stderr, "velo_demo_request: cannot create the reply window: %s\n", error.c_str());
    return 1;
  }

  orra.RequestCreateConf("VeloPlugins", true);
  std::printf("create request sent to %s (request id %s)\n", orra.GetOrraAppPath().c_str(),
              orra.GetCurrentRequestId().c_str());
  if (os::RunMessageLoopUntil([&] { return answered; }, static_cast<std::uint32_t>(std::max(timeoutMs, 0))) !=
      os::LoopEnd::Done) {
    std::fprintf(stderr, "velo_demo_request: no reply within %d ms\n", timeoutMs);
    return 1;
  }
  return 0;
}
