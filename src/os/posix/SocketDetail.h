#pragma once
// Unix-domain socket addresses of the POSIX os layer. A socket's path may be
// longer than the address can hold (a machine root deep in the file system):
// such a path is reached through an open handle of its folder, so every part
// of the layer that binds or connects goes through this one helper.

#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace os::detail {

class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // False (errno set) when the path cannot be reached at all.
  bool valid() const { return m_valid; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  socklen_t size() const { return sizeof m_addr; }

 private:
  sockaddr_un m_addr{};
  int m_dirFd = -1;
  bool m_valid = false;
};

// A stream socket bound to `path` and listening; -1 (errno set) on failure.
// An existing file at `path` is not replaced (EADDRINUSE).
int ListenUnixSocket(const std::string& path, int backlog, bool nonBlocking);
// A stream socket connected to `path`; -1 (errno set) on failure.
int ConnectUnixSocket(const std::string& path, bool nonBlocking);

}  // namespace os::detail
