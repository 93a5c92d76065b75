// Writes the arguments it was started with (in UTF-8, as the programs' mains
// take them) to $VELO_ARGS_OUT, one per line as "<length>:<bytes>", for the
// command-line tests.

#include <cstdlib>
#include <string>

#include "FileSystem.h"
#include "ProgramInfo.h"

int main(int argc, char** argv) {
  const char* out = std::getenv("VELO_ARGS_OUT");
  if (!out) return 2;
  std::string report;
  for (const std::string& a : os::ProgramArguments(argc, argv)) {
    report += std::to_string(a.size()) + ":" + a + "\n";
  }
  return os::WriteFileAtomic(out, report) ? 0 : 3;
}
