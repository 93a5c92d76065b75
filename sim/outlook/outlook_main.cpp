// OUTLOOK.exe, the mail-client stand-in. See README.md for the scenario
// format.
//
//   OUTLOOK.exe [--scenario FILE] [--report FILE] [--visible]
//   OUTLOOK.exe --regserver LIBRARY [--user]      register an add-in library
//   OUTLOOK.exe --unregserver LIBRARY [--user]    unregister it
//   (--cmdline TEXT instead of --user: DllInstall with that command line)

#include <QApplication>

#include <cstdio>
#include <string>

#include "SimOutlookHost.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: OUTLOOK.exe [--scenario FILE] [--report FILE] [--visible]\n"
               "       OUTLOOK.exe --regserver|--unregserver LIBRARY [--user | --cmdline TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  simoutlook::HostOptions options;
  std::string library;
  std::string commandLine;
  bool install = false, perUser = false, regMode = false, withCommandLine = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--scenario") {
      if (!next(options.scenarioPath)) return Usage();
    } else if (a == "--report") {
      if (!next(options.reportPath)) return Usage();
    } else if (a == "--visible") {
      options.visible = true;
    } else if (a == "--regserver" || a == "--unregserver") {
      regMode = true;
      install = a == "--regserver";
      if (!next(library)) return Usage();
    } else if (a == "--user") {
      perUser = true;
    } else if (a == "--cmdline") {
      withCommandLine = true;
      if (!next(commandLine)) return Usage();
    } else {
      return Usage();
    }
  }

  if (regMode) {
    std::string error;
    if (perUser && !withCommandLine) {
      commandLine = "user";
      withCommandLine = true;
    }
    const HRESULT hr =
        simoutlook::RegisterLibrary(library, install, withCommandLine ? &commandLine : nullptr, &error);
    if (FAILED(hr)) {
      std::fprintf(stderr, "OUTLOOK.exe: %s of %s failed: 0x%08X %s\n", install ? "registration" : "unregistration",
                   library.c_str(), static_cast<unsigned>(hr), error.c_str());
      return 1;
    }
    return 0;
  }

  // Headless unless asked to show itself.
  if (!options.visible && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setApplicationName("OUTLOOK");
  app.setQuitOnLastWindowClosed(false);
  simoutlook::SimOutlookHost host(options);
  return host.Run();
}
