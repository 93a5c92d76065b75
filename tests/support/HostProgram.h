#pragma once
// Linux programs of the host (the stand-ins of the Linux build) started from
// a test, natively or from a Windows test under Wine. Each runs under the
// launcher velo_hostrun, which holds a connection to the test: when the test
// stops it, ends or crashes, the program and whatever it started end too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velotest {

// The folder of the host's programs (build/dev/bin), from $VELO_HOST_BIN_DIR;
// empty when not set.
std::string HostBinDir();
// Whether host programs can be started here; `why` says what is missing.
bool CanStartHostPrograms(std::string* why = nullptr);
// A path of this program's file system as the host's programs name it (the
// same on POSIX; the Unix name under Wine). Empty when there is none.
std::string HostPath(const std::string& localPath);
// A host path as this program names it (the same on POSIX; the drive path
// under Wine). Empty when there is none.
std::string LocalPathOfHost(const std::string& hostPath);
// Whether a host process runs (a zombie counts as ended).
bool HostProcessAlive(long hostPid);

class HostProgram {
 public:
  HostProgram();
  ~HostProgram();  // Stop()
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // `program` is a file name in HostBinDir() or an absolute host path; the
  // arguments reach it unchanged. False with `error` when it did not start.
  bool Start(const std::string& program, const std::vector<std::string>& args, std::string* error = nullptr);
  // Started and not reported ended.
  bool Running();
  long Pid() const { return m_pid; }  // the host's process id; 0 before Start
  // Waits for the program to end by itself; its exit code (128+N for signal
  // N), nullopt when it still runs after `limit`.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Asks the program to end (SIGTERM, SIGKILL after a few seconds) and waits
  // for that; its exit code, nullopt when the launcher did not report one.
  std::optional<int> Stop();

 private:
  bool ReadLine(std::string* line, std::chrono::milliseconds limit);
  void TakeReport(const std::string& line);
  void Close();

  std::intptr_t m_socket = -1;
  std::intptr_t m_launcher = 0;
  long m_pid = 0;
  std::optional<int> m_exitCode;
  std::string m_buffer;
};

namespace hostdetail {
// The system's side of HostProgram (POSIX sockets and spawning; Winsock and
// Wine's start of Unix programs).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
Socket ListenLoopback(std::uint16_t* port, std::string* error);
Socket AcceptWithin(Socket listener, int ms);
// >0: bytes received; 0: the peer closed; -1: error; -2: nothing within `ms`.
int ReceiveWithin(Socket s, char* buffer, int size, int ms);
void ShutdownSend(Socket s);
void CloseSocket(Socket s);
// Starts the launcher (a host path) with its arguments; `launcher` receives
// what ReapLauncher needs.
bool StartLauncher(const std::string& hostPath, const std::vector<std::string>& args, std::intptr_t* launcher,
                   std::string* error);
void ReapLauncher(std::intptr_t launcher);
}  // namespace hostdetail

}  // namespace velotest
