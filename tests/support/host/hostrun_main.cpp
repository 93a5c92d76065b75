// velo_hostrun: starts a Linux program for a test and ties its life to the
// test's, wherever the test runs (natively or as a Windows program under
// Wine, which cannot hand a Linux child a handle or a pipe of its own).
//
//   velo_hostrun --lifeline PORT --token TOKEN [--stop-wait MS] -- PROGRAM [ARGS...]
//
// The test listens on 127.0.0.1:PORT. velo_hostrun connects there first and
// sends "hello TOKEN", starts PROGRAM in a process group of its own, and
// reports on the connection:
//   "started PID"            PROGRAM runs
//   "failed ERRNO TEXT"      PROGRAM could not be started (nothing runs)
//   "exited CODE"            PROGRAM ended (CODE: its exit code, 128+N for signal N)
// When the connection ends (the test closed it, ended or crashed) or
// velo_hostrun gets SIGTERM/SIGINT/SIGHUP, the group gets SIGTERM, and
// SIGKILL after MS milliseconds (default 5000). Should velo_hostrun itself be
// killed, the system kills PROGRAM too. PROGRAM's output goes to standard
// error; its standard input is empty.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopAsked = 0;

// SIGCHLD only wakes the loop; the others ask for the end.
void OnSignal(int sig) {
  const int saved = errno;
  if (sig != SIGCHLD) g_stopAsked = 1;
  const char c = 's';
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

int Usage(const char* why) {
  std::fprintf(stderr, "velo_hostrun: %s\nusage: velo_hostrun --lifeline PORT --token TOKEN [--stop-wait MS] -- PROGRAM [ARGS...]\n",
               why);
  return 2;
}

void Send(int sock, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(sock, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the test is gone: nobody to tell
    done += static_cast<std::size_t>(n);
  }
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Whether `pid` ended within `ms` milliseconds (its status in `status`).
bool WaitChild(pid_t pid, int ms, int* status) {
  for (int waited = 0;; waited += 20) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more
    if (waited >= ms) return false;
    ::usleep(20 * 1000);
  }
}

int ConnectLifeline(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  int stopWaitMs = 5000;
  std::string token;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--lifeline") {
      const long p = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || p <= 0 || p > 65535) return Usage(("bad port '" + v + "'").c_str());
      port = static_cast<int>(p);
    } else if (a == "--token") {
      token = v;
    } else if (a == "--stop-wait") {
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || ms < 0 || ms > 600000) return Usage(("bad wait '" + v + "'").c_str());
      stopWaitMs = static_cast<int>(ms);
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (port < 0) return Usage("--lifeline is required");
  if (i >= argc) return Usage("no program given");

  // Whatever the starting process left open (a Wine process's own channels)
  // is not ours to keep alive; nor are its blocked signals.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int sock = ConnectLifeline(port);
  if (sock < 0) {
    std::fprintf(stderr, "velo_hostrun: no test listening on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 3;
  }
  Send(sock, "hello " + token);

  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 3;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &sa, nullptr);

  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) return 3;
  const pid_t launcher = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    Send(sock, std::string("failed ") + std::to_string(errno) + " " + std::strerror(errno));
    return 3;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launcher) _exit(127);  // the launcher died before the line above
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(2, 1);
    ::execv(argv[i], argv + i);
    const int e = errno;
    [[maybe_unused]] auto n = ::write(execPipe[1], &e, sizeof e);
    _exit(127);
  }
  ::setpgid(child, child);  // also here: no window in which a signal misses the group
  ::close(execPipe[1]);
  int execErrno = 0;
  ssize_t got;
  do got = ::read(execPipe[0], &execErrno, sizeof execErrno);
  while (got < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    int status = 0;
    ::waitpid(child, &status, 0);
    Send(sock, "failed " + std::to_string(execErrno) + " " + argv[i] + ": " + std::strerror(execErrno));
    return 3;
  }
  Send(sock, "started " + std::to_string(child));

  int status = 0;
  bool ended = false;
  bool stopping = false;
  while (!ended && !stopping) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {}
    }
    const pid_t w = ::waitpid(child, &status, WNOHANG);
    if (w == child) {
      ended = true;
      break;
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) stopping = true;  // the test closed its end or is gone
    }
    // A signal to the launcher asks the same as the test's leaving.
    if (g_stopAsked) stopping = true;
  }
  if (!ended) {
    ::kill(-child, SIGTERM);
    if (!WaitChild(child, stopWaitMs, &status)) {
      ::kill(-child, SIGKILL);
      WaitChild(child, 10000, &status);
    }
  }
  // What PROGRAM started and left running goes with it.
  ::kill(-child, SIGKILL);
  Send(sock, "exited " + std::to_string(ExitCodeOf(status)));
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
  return 0;
}
