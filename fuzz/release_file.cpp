// The updater's release file of any content: a result, never a crash, and
// every path it lists stays inside the install folder. Also the path check
// alone on the same bytes: a path it accepts never climbs out of its folder.

#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "UpdateSteps.h"

namespace {

// True when `relative`, taken below a folder, stays below it.
bool StaysInside(const std::string& relative) {
  namespace fs = std::filesystem;
  const fs::path base = "/install";
  const std::string normal = NormalisePath(relative);
  if (normal.empty() || normal[0] == '/' || normal.find('\\') != std::string::npos) return false;
  const fs::path joined = (base / normal).lexically_normal();
  const std::string text = joined.string();
  return text.compare(0, 9, "/install/") == 0 && text.size() > 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ReleaseFile release = ParseReleaseFile(text);
  if (!release.readable && (release.hasRelease || !release.files.empty())) velofuzz::Broken("unreadable file with content");
  if (!release.refused.empty() && !release.files.empty()) velofuzz::Broken("a refused path left files listed");
  for (const ReleaseEntry& file : release.files) {
    if (!IsContainedPath(file.path) || !StaysInside(file.path) || NormalisePath(file.given) != file.path)
      velofuzz::Broken("listed path leaves the folder: " + file.given);
  }
  if (IsContainedPath(text) && !StaysInside(text)) velofuzz::Broken("accepted path leaves the folder: " + text);
  return 0;
}
