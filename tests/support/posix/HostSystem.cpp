// HostProgram's system side on POSIX: the host is this system.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HostProgram.h"

// environ is passed to posix_spawn so that the host program inherits this process's environment.
extern char** environ;

namespace velotest {

bool CanStartHostPrograms(std::string* why) {
  // On POSIX the host is this system, so the only requirement is the folder of host programs.
  if (!HostBinDir().empty()) return true;
  if (why) *why = "VELO_HOST_BIN_DIR is not set (ctest sets it)";
  return false;
}

// With one system there is nothing to translate, so both conversions return the path as given.
std::string HostPath(const std::string& localPath) { return localPath; }
std::string LocalPathOfHost(const std::string& hostPath) { return hostPath; }

// /proc/<pid>/stat reads like "1234 (sleep) S ...". The name in parentheses may itself contain
// ')', so rfind finds the last one. The state letter sits two characters after it, and a zombie
// 'Z' counts as gone. A missing file, meaning no such process, gives false.
bool HostProcessAlive(long hostPid) {
  std::ifstream stat("/proc/" + std::to_string(hostPid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

namespace hostdetail {

Socket ListenLoopback(std::uint16_t* port, std::string* error) {
  // SOCK_CLOEXEC keeps the listener from being inherited by programs spawned later.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the system pick a free loopback port, and getsockname reads the chosen
  // port back. If any step fails, the socket is closed and kNoSocket is returned.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (error) *error = std::string("no loopback listener: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

Socket AcceptWithin(Socket listener, int ms) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  // poll returns 0 on timeout and a negative value on error; both mean no connection arrived.
  if (::poll(&p, 1, ms) <= 0) return kNoSocket;
  const int s = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : s;
}

int ReceiveWithin(Socket s, char* buffer, int size, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  int r;
  // A poll interrupted by a signal is retried.
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  // -2 (timed out) is kept distinct from -1 (error). A 0 from recv means the peer closed its side.
  if (r == 0) return -2;
  if (r < 0) return -1;
  const ssize_t n = ::recv(static_cast<int>(s), buffer, static_cast<std::size_t>(size), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

void ShutdownSend(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

bool StartLauncher(const std::string& hostPath, const std::vector<std::string>& args, std::intptr_t* launcher,
                   std::string* error) {
  std::vector<std::string> all = {hostPath};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `all`, which outlives the spawn call; argv[0] is the program path
  // itself.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number rather than setting errno, so rc goes straight into
  // strerror.
  const int rc = ::posix_spawn(&pid, hostPath.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    if (error) *error = hostPath + ": " + std::strerror(rc);
    return false;
  }
  *launcher = pid;
  return true;
}

void ReapLauncher(std::intptr_t launcher) {
  // It ends right after its report; one that does not is ended here.
  const pid_t pid = static_cast<pid_t>(launcher);
  // The loop polls for up to 500 × 20 ms, about 10 s. A non-zero waitpid result means the launcher
  // was reaped or cannot be waited for. After that, it is killed and reaped with a blocking wait.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace hostdetail
}  // namespace velotest
