// An update package of any content, extracted as the updater does: a result,
// never a crash, and nothing written outside the folder it is extracted to.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "FileSystem.h"
#include "FuzzSupport.h"
#include "UpdateSteps.h"

namespace {

namespace fs = std::filesystem;

// Every path below `top`, links not followed.
std::set<std::string> Entries(const fs::path& top) {
  std::set<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    paths.insert(it->path().string());
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string root = velofuzz::MachineRoot();
  const std::string work = root + "archive/";
  const std::string archive = work + "package.zip";
  const std::string cache = work + "cache/deeper/";
  static const bool logReady = [&] {
    // The update log makes its folder and file at its first line: not the package's doing.
    return ExtractArchive(root + "no-such-package.zip", cache);
  }();
  (void)logReady;
  os::RemoveTree(work);
  os::CreateDirectories(cache);
  if (!os::WriteFileAtomic(archive, std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::set<std::string> before = Entries(root);
  ExtractArchive(archive, cache);
  for (const std::string& path : Entries(root)) {
    if (before.count(path) || path.compare(0, cache.size(), cache) == 0) continue;
    velofuzz::Broken("written outside the cache folder: " + path);
  }
  return 0;
}
