/*
 * Platform-independent helpers of MachineRoot.h: folders taken from environment variables, polling
 * with a limit, whole-file reading and writing, and fresh temporary folders with random names.
 */
#include "MachineRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The helpers of MachineRoot.h that every build shares.

namespace velotest {

namespace fs = std::filesystem;

static std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  // Throws when the variable is unset or empty. The added '/' lets callers append names directly,
  // as in BinDir() + "OUTLOOK.exe".
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set");
  std::string dir = v;
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string BinDir() { return EnvDir("VELO_BIN_DIR"); }
std::string TestBinDir() { return EnvDir("VELO_TEST_BIN_DIR"); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is evaluated before the clock, so even a zero limit tests it once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string MakeTempFolder(const std::string& prefix) {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  // create_directory returns false for a name that exists, so up to 100 random names are tried
  // before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / (prefix + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate.generic_string() + "/";
  }
  throw std::runtime_error("no temporary folder could be made under " + base.generic_string());
}

}  // namespace velotest
