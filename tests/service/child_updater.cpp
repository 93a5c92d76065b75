// Stands in for orra_bkupd.exe in the service tests: appends
// "<user> <argument count>" to $VELO_MACHINE_ROOT/updater-starts.txt.

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char**) {
  const char* root = std::getenv("VELO_MACHINE_ROOT");
  const char* user = std::getenv("VELO_USER");
  if (!root) return 1;
  std::ofstream out(std::string(root) + "/updater-starts.txt", std::ios::app);
  out << (user ? user : "?") << " " << argc - 1 << "\n";
  return 0;
}
