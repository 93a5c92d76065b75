#pragma once
// Processes: start programs with an argument vector (never through a shell),
// list running processes by image name, open addresses with the desktop's
// handler.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct StartOptions {
  std::string workingFolder;   // empty: the caller's
  bool hidden = false;         // no window: output goes nowhere, no desktop focus
  bool wait = false;           // wait for the end (without limit)
  bool elevated = false;       // "run as administrator": honoured when the caller may
};

struct StartResult {
  bool started = false;
  std::uint32_t pid = 0;
  int exitCode = -1;           // with wait
  std::string error;           // why it did not start
  int systemError = 0;         // the system's error number for it, 0 when none applies
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string imageName;       // file name of the program, e.g. "orra.exe"
  std::string user;
};

class Processes {
 public:
  virtual ~Processes() = default;

  virtual StartResult Start(const std::string& program, const std::vector<std::string>& args,
                            const StartOptions& options = {}) = 0;
  virtual std::vector<ProcessEntry> List() = 0;
  // Any process whose image name equals `imageName` (exact comparison, or
  // ASCII case-insensitive when asked).
  virtual bool IsRunning(const std::string& imageName, bool caseSensitive = true) = 0;
  virtual bool IsAlive(std::uint32_t pid) = 0;
  // Waits for a child started by Start; nullopt on time-out.
  virtual std::optional<int> WaitForExit(std::uint32_t pid, std::uint32_t timeoutMs) = 0;
  virtual bool Terminate(std::uint32_t pid) = 0;
  // Opens an address or document with the desktop's handler. The handler is
  // $VELO_URL_HANDLER when set (tests, demo), else xdg-open.
  virtual bool OpenUrl(const std::string& url) = 0;

  static Processes& Default();
};

// Whether other local users can read the command lines of this user's
// processes (and so the arguments of the programs it starts). On Linux that
// is the case unless /proc is mounted with hidepid (1, 2 or their names).
bool CommandLinesReadableByOthers();

// Splits a command line into arguments the way the system's programs receive
// it: blanks separate, double quotes group, backslashes before quotes escape.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace os
