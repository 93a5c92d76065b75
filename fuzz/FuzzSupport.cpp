/*
 * Sets up a private machine root once per process, exporting it through VELO_MACHINE_ROOT and
 * VELO_USER and deleting the folder at exit; Broken reports a failed property and aborts.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <filesystem>

#include <unistd.h>

namespace velofuzz {

const std::string& MachineRoot() {
  static const std::string root = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("velo-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir / "etc");
    ::setenv("VELO_MACHINE_ROOT", dir.c_str(), 1);
    ::setenv("VELO_USER", "fuzzer", 1);
    // The folder goes when the run ends, however many inputs it took.
    static struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{dir};
    return dir.string() + "/";
  }();
  return root;
}

void Broken(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace velofuzz
