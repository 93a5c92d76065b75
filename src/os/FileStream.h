#pragma once
// Files opened by UTF-8 name, for code that reads and writes through the C
// and C++ standard streams or walks folders with std::filesystem. The
// standard library's narrow names are in the ANSI code page on Windows, where
// a name with a character the page lacks cannot be opened at all: these
// helpers give the system the wide name there, and the bytes elsewhere.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace os {

// The std::filesystem path of a UTF-8 name, and the UTF-8 text of a path
// (its own separators kept).
std::filesystem::path FsPath(std::string_view utf8);
std::string FsPathText(const std::filesystem::path& path);

struct FileCloser {
  void operator()(std::FILE* f) const;
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// std::fopen by UTF-8 name. `mode` is fopen's: "r", "w" or "a", optionally
// "+", "b", and "x" after a "w" (the file must not exist yet: two processes
// never both get it). Binary on every build. Null on failure, with errno set.
// The file may be read, written, renamed and deleted by others meanwhile, as
// POSIX files can.
UniqueFile OpenFile(const std::string& path, const char* mode);

// The C++ streams by UTF-8 name (check is_open()).
std::ifstream OpenInputStream(const std::string& path, std::ios::openmode mode = std::ios::binary);
std::ofstream OpenOutputStream(const std::string& path, std::ios::openmode mode = std::ios::binary | std::ios::trunc);

// True for a path that is not taken relative to the current folder: one
// beginning with "/" on every build, and on Windows also with "\" (the
// current drive's root), a drive letter with its root ("C:/x", "C:\x"; "C:x"
// is relative to that drive's current folder) or a server's share
// ("\\server\share", "//server/share").
bool IsAbsolutePath(std::string_view path);

}  // namespace os
