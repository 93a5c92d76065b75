// Unix-domain socket addresses for paths of any length.

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "posix/SocketDetail.h"

namespace os::detail {

namespace {

// "/a/b" gives "/a", "/x" gives "/", and a bare "x" gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Paths too long for sun_path are reached through /proc/self/fd/<n>/<name> via an O_PATH handle on
// the folder, which the destructor closes, so the address must outlive bind or connect. On failure
// m_valid stays false and errno tells why.
SocketAddress::SocketAddress(const std::string& path) {
  std::string use = path;
  if (path.size() >= sizeof(m_addr.sun_path)) {
    // The folder's handle names it in a few characters; it stays open while
    // the address is used.
    m_dirFd = ::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) return;
    use = "/proc/self/fd/" + std::to_string(m_dirFd) + "/" + NameOf(path);
    if (use.size() >= sizeof(m_addr.sun_path)) {
      errno = ENAMETOOLONG;
      return;
    }
  }
  if (use.empty()) {
    errno = EINVAL;
    return;
  }
  m_addr.sun_family = AF_UNIX;
  // Copies the terminator too; the size checks above leave room for it.
  std::memcpy(m_addr.sun_path, use.c_str(), use.size() + 1);
  m_valid = true;
}

SocketAddress::~SocketAddress() {
  if (m_dirFd >= 0) ::close(m_dirFd);
}

// A failed bind leaves no file; a failed listen unlinks the bound path. errno is saved across
// close and restored for the caller.
int ListenUnixSocket(const std::string& path, int backlog, bool nonBlocking) {
  SocketAddress addr(path);
  if (!addr.valid()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::bind(fd, addr.get(), addr.size()) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (::listen(fd, backlog) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Same address handling as ListenUnixSocket; on failure the socket is closed and connect's errno
// restored.
int ConnectUnixSocket(const std::string& path, bool nonBlocking) {
  SocketAddress addr(path);
  if (!addr.valid()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace os::detail
