// velo_install: the suite's installation in a machine root, as an administrator makes it.
//   velo_install install --programs DIR --languages DIR [--interfaces FILE] [--release-key FILE]
//   velo_install uninstall
// Each step prints one line; the exit code is 0 when every step worked.

#include <cstdio>
#include <string>
#include <vector>

#include "Installer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: velo_install install --programs DIR --languages DIR [--interfaces FILE] [--release-key FILE]\n"
               "       velo_install uninstall\n");
  return 2;
}

void Say(const std::string& line) {
  std::printf("  %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == velo_install::UnregisterArgument())
    return velo_install::UnregisterForThisUser(args.size() > 1 ? args[1] : std::string());
  if (args.size() == 1 && args[0] == "uninstall") {
    std::string error;
    if (velo_install::Uninstall(Say, &error)) return 0;
    std::fprintf(stderr, "velo_install: %s\n", error.c_str());
    return 1;
  }
  if (args.empty() || args[0] != "install") return Usage();
  velo_install::InstallOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Usage();
    const std::string& value = args[i + 1];
    if (args[i] == "--programs") options.programsFolder = value;
    else if (args[i] == "--languages") options.languageFolder = value;
    else if (args[i] == "--interfaces") options.interfacesFile = value;
    else if (args[i] == "--release-key") options.releaseKeyFile = value;
    else return Usage();
    ++i;
  }
  if (options.programsFolder.empty() || options.languageFolder.empty()) return Usage();
  std::string error;
  if (velo_install::Install(options, Say, &error)) {
    // Last, where the person installing reads them.
    for (const std::string& warning : velo_install::InstallWarnings(options))
      std::fprintf(stderr, "velo_install: %s\n", warning.c_str());
    return 0;
  }
  std::fprintf(stderr, "velo_install: %s\n", error.c_str());
  return 1;
}
