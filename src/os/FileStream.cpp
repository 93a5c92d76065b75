// The std::filesystem and standard-stream side of files opened by UTF-8
// name, shared by both builds (the path type takes the UTF-8 text as such).

#include "FileStream.h"

namespace os {

std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FsPathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

std::ifstream OpenInputStream(const std::string& path, std::ios::openmode mode) {
  return std::ifstream(FsPath(path), mode | std::ios::in);
}

std::ofstream OpenOutputStream(const std::string& path, std::ios::openmode mode) {
  return std::ofstream(FsPath(path), mode | std::ios::out);
}

}  // namespace os
