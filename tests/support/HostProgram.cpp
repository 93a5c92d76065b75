// HostProgram's conversation with velo_hostrun; the system's parts are in
// posix/HostSystem.cpp and win32/HostSystem.cpp.

#include "HostProgram.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace velotest {

using namespace hostdetail;
using std::chrono::milliseconds;

namespace {

// How long Start waits for the launcher to connect and say hello, and again for its "started" or
// "failed" line.
constexpr milliseconds kCallBackLimit{20000};
// The launcher's own wait before SIGKILL is 5 s.
constexpr milliseconds kStopLimit{20000};

// 32 hex digits, each one random_device output modulo 16. Start puts the token on the launcher's
// command line and accepts only a connection whose first line is "hello " plus the token.
std::string RandomToken() {
  std::random_device random;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += digits[random() % 16];
  return token;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Empty when unset, so Start would then build "/NAME" and "/velo_hostrun".
std::string HostBinDir() {
  const char* dir = std::getenv("VELO_HOST_BIN_DIR");
  return dir ? dir : "";
}

HostProgram::HostProgram() = default;

HostProgram::~HostProgram() { Stop(); }

// Every failure goes through `fail`, whose Close drops any accepted socket and reaps a launcher
// that was already started.
bool HostProgram::Start(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Close();
    return false;
  };
  if (m_socket != kNoSocket) return fail("already started");
  std::string why;
  if (!CanStartHostPrograms(&why)) return fail(why);
  // A name without '/' is looked up in HostBinDir(): "sleep" becomes HostBinDir() + "/sleep",
  // while "/bin/sleep" is used as it stands.
  const std::string path = program.find('/') == std::string::npos ? HostBinDir() + "/" + program : program;

  std::uint16_t port = 0;
  // ListenLoopback fills `port`, which reaches the launcher as --lifeline.
  const Socket listener = ListenLoopback(&port, &why);
  if (listener == kNoSocket) return fail(why);
  const std::string token = RandomToken();
  std::vector<std::string> launcherArgs = {"--lifeline", std::to_string(port), "--token", token, "--", path};
  launcherArgs.insert(launcherArgs.end(), args.begin(), args.end());
  if (!StartLauncher(HostBinDir() + "/velo_hostrun", launcherArgs, &m_launcher, &why)) {
    CloseSocket(listener);
    return fail(why);
  }
  // Only the launcher that knows the token counts.
  const auto deadline = std::chrono::steady_clock::now() + kCallBackLimit;
  std::string line;
  // Each pass accepts with whatever time is left before the deadline. A connection that stays
  // silent or sends the wrong hello is closed, and its buffered bytes are cleared so they cannot
  // be mistaken for the next caller's lines.
  while (m_socket == kNoSocket) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    m_socket = AcceptWithin(listener, static_cast<int>(left.count()));
    // A timeout or an accept error ends the wait, and the check below reports it.
    if (m_socket == kNoSocket) break;
    if (!ReadLine(&line, kCallBackLimit) || line != "hello " + token) {
      CloseSocket(m_socket);  // nothing when ReadLine closed it
      m_socket = kNoSocket;
      m_buffer.clear();
    }
  }
  CloseSocket(listener);
  if (m_socket == kNoSocket) return fail("velo_hostrun did not call back (see its output)");
  if (!ReadLine(&line, kCallBackLimit)) return fail("velo_hostrun said nothing about " + path);
  if (StartsWith(line, "failed ")) return fail("velo_hostrun could not start it: " + line.substr(7));
  if (!StartsWith(line, "started ")) return fail("velo_hostrun answered '" + line + "'");
  // The process id follows the 8 characters of "started ", so "started 4242" gives 4242.
  m_pid = std::strtol(line.c_str() + 8, nullptr, 10);
  return true;
}

// Lines already buffered are returned first, even after the socket closed. Result -2 (nothing
// within the time) keeps the socket open, while 0 or -1 closes it for good. A limit of 0 makes a
// single receive attempt with no wait.
bool HostProgram::ReadLine(std::string* line, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      *line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return true;
    }
    if (m_socket == kNoSocket) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    char chunk[256];
    const int n = ReceiveWithin(m_socket, chunk, sizeof chunk, static_cast<int>(std::max<long long>(0, left.count())));
    if (n == -2) return false;
    if (n <= 0) {  // the launcher is gone
      CloseSocket(m_socket);
      m_socket = kNoSocket;
      return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Only "exited CODE" lines matter, so "exited 137" (128 + SIGKILL's 9) stores 137. Any other line
// is dropped.
void HostProgram::TakeReport(const std::string& line) {
  if (StartsWith(line, "exited ")) m_exitCode = std::atoi(line.c_str() + 7);
}

// Drains whatever lines are waiting, without waiting for more, until one reports the exit.
bool HostProgram::Running() {
  if (m_socket == kNoSocket || m_exitCode) return false;
  std::string line;
  while (!m_exitCode && ReadLine(&line, milliseconds(0))) TakeReport(line);
  return !m_exitCode;
}

// Reads until an "exited" line arrives, the connection ends or `limit` passes. nullopt means no
// exit was reported.
std::optional<int> HostProgram::WaitForExit(milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (!m_exitCode && m_socket != kNoSocket) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!ReadLine(&line, std::max(milliseconds(0), left))) break;
    TakeReport(line);
  }
  return m_exitCode;
}

// Also called by the destructor. A second call finds the socket closed and returns the stored
// code.
std::optional<int> HostProgram::Stop() {
  if (m_socket != kNoSocket && !Running()) {
    Close();
    return m_exitCode;
  }
  if (m_socket == kNoSocket) return m_exitCode;
  // The end of our sending is the launcher's signal to end the program.
  ShutdownSend(m_socket);
  // Closing our sending side makes the launcher's recv return 0. It then sends SIGTERM, then
  // SIGKILL after its own wait, and reports "exited" before closing.
  WaitForExit(kStopLimit);
  Close();
  return m_exitCode;
}

// Safe to call repeatedly. A zero m_launcher means there is nothing to reap.
void HostProgram::Close() {
  if (m_socket != kNoSocket) CloseSocket(m_socket);
  m_socket = kNoSocket;
  if (m_launcher) ReapLauncher(m_launcher);
  m_launcher = 0;
}

}  // namespace velotest
