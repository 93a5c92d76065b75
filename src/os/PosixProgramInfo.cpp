// The running program on POSIX: the kernel's link to its file, and the
// display variables of a graphical session.

#include "ProgramInfo.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace os {

std::string ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  // Headless rendering (tests, the demo) counts as a desktop nobody sees.
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  return qpa && std::strcmp(qpa, "offscreen") == 0;
}

void HideConsoleWindow() {
  // A terminal belongs to the user, not to the program.
}

}  // namespace os
