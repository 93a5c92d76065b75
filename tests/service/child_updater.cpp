// Stands in for orra_bkupd.exe in the service tests: appends
// "<user> <argument count>" to updater-starts.txt, in $VELO_MACHINE_ROOT on
// POSIX and beside the program on Windows (a service started by the system's
// manager has the manager's environment, not the test's).

#include <cstdlib>
#include <fstream>
#include <string>

#include "FileStream.h"
#include "FileSystem.h"
#include "Identity.h"
#include "ProgramInfo.h"

int main(int argc, char**) {
#ifdef _WIN32
  const std::string folder = os::DirName(os::ProgramPath());
  const std::string user = os::Identity::Default().ProcessUserName();
#else
  const char* root = std::getenv("VELO_MACHINE_ROOT");
  const char* userVar = std::getenv("VELO_USER");
  if (!root) return 1;
  const std::string folder = std::string(root) + "/";
  const std::string user = userVar ? userVar : "?";
#endif
  if (folder.empty()) return 1;
  std::ofstream out = os::OpenOutputStream(folder + "updater-starts.txt", std::ios::binary | std::ios::app);
  out << user << " " << argc - 1 << "\n";
  return 0;
}
