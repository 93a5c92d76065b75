#pragma once
// Private helpers shared by the POSIX implementation of the os layer.

#include <cstddef>
#include <string>
#include <string_view>

namespace os::detail {

// ANSI code page to UTF-8; bytes that do not convert become U+FFFD.
std::string AnsiToUtf8Lossy(std::string_view ansi);

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return m_fd; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Opens (creating when missing) `path` and takes an flock on it, waiting a few
// seconds at most; an empty UniqueFd when that fails. The lock goes with the
// descriptor.
UniqueFd LockFile(const std::string& path, bool exclusive);
// Takes an exclusive flock on a folder, with the same bounded wait.
UniqueFd LockFolder(const std::string& folder);

// Writes the whole buffer; false on error.
bool WriteAll(int fd, std::string_view data);
// Reads the rest of the file from the descriptor; false (errno EFBIG) when
// `out` would grow past maxBytes.
bool ReadAll(int fd, std::string& out, std::size_t maxBytes);
// Opens a regular file for reading without blocking on a FIFO or device
// planted under its name; empty (errno set) for anything else.
UniqueFd OpenRegularForReading(const std::string& path);

}  // namespace os::detail
