#pragma once
// Shared pieces of the bridge tests: a recording stand-in for process
// starting and listing, and the process-wide plugin log (one per test
// program, in its own temporary folder) with a reader for the lines a test
// wrote.

#include <string>
#include <vector>

#include "Process.h"

namespace bridgetest {

class RecordingProcesses : public os::Processes {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    os::StartOptions options;
  };

  os::StartResult Start(const std::string& program, const std::vector<std::string>& args,
                        const os::StartOptions& options) override;
  std::vector<os::ProcessEntry> List() override;
  bool IsRunning(const std::string& imageName, bool caseSensitive) override;
  bool IsAlive(std::uint32_t) override { return false; }
  std::optional<int> WaitForExit(std::uint32_t, std::uint32_t) override { return std::nullopt; }
  bool Terminate(std::uint32_t) override { return false; }
  bool OpenUrl(const std::string& url) override;

  std::vector<Call> calls;
  std::vector<std::string> urls;
  std::vector<std::string> running;  // image names
  bool startSucceeds = true;
};

// Everything the process-wide log received since the last call.
std::string TakeLog();

// Sets an environment variable for the life of the object (the locale
// variables choose the ANSI code page).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name, m_old;
  bool m_had = false;
};

}  // namespace bridgetest
