// Writes the arguments it was started with to $VELO_ARGS_OUT, one per line
// as "<length>:<bytes>", for the command-line tests.

#include <cstdlib>
#include <string>

#include "FileSystem.h"

int main(int argc, char** argv) {
  const char* out = std::getenv("VELO_ARGS_OUT");
  if (!out) return 2;
  std::string report;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    report += std::to_string(a.size()) + ":" + a + "\n";
  }
  return os::WriteFileAtomic(out, report) ? 0 : 3;
}
