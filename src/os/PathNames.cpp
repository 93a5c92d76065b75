// Splitting paths by name. Both separators count on every build, so that a
// path written on one side means the same on the other.

#include "FileSystem.h"

namespace os {

std::string BaseName(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string DirName(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string WithTrailingSeparator(std::string_view path) {
  std::string p(path);
  if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += '/';
  return p;
}

}  // namespace os
