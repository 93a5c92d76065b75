#pragma once
// A fresh machine root for one test: every os location (profiles, program
// files, registry, named objects, windows, services) lies below a new
// temporary folder, removed again at the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velotest {

class MachineRoot {
 public:
  // `user` becomes $VELO_USER; `administrator` lists it in etc/administrators.
  explicit MachineRoot(const std::string& user = "tester", bool administrator = false);
  ~MachineRoot();
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  const std::string& path() const { return m_path; }  // ends with '/'
  const std::string& user() const { return m_user; }
  void SetAdministrators(const std::vector<std::string>& users);
  void SetConsoleUser(const std::string& user);

 private:
  std::string m_path;
  std::string m_user;
  std::string m_oldRoot, m_oldUser;
  bool m_hadRoot = false, m_hadUser = false;
};

// The build's platform. On Windows a MachineRoot is only a fresh temporary
// folder: the system's own registry, users and named objects are used, and
// the ANSI code page is the system's, not the locale's. A test of what only
// the POSIX side has says so and is skipped there.
bool IsWindows();
#define VELO_SKIP_ON_WINDOWS(why) \
  if (::velotest::IsWindows()) GTEST_SKIP() << (why)
#define VELO_SKIP_WITHOUT_MACHINE_ROOT() VELO_SKIP_ON_WINDOWS("depends on the POSIX machine root")
// Whether the Windows programs run under Wine, which differs from Windows
// in a few places a test then says it cannot show.
bool UnderWine();
// Sets (or, with nullopt, removes) an environment variable of this process.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Folder of the built programs (deliverables and stand-ins), from $VELO_BIN_DIR.
std::string BinDir();
// Folder of the test programs, from $VELO_TEST_BIN_DIR.
std::string TestBinDir();
// Polls `condition` every 10 ms until it holds or `limit` passes; true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(15000));
// Reads a whole file; empty when missing.
std::string Slurp(const std::string& path);
// Writes a whole file, creating parent folders.
void Spit(const std::string& path, const std::string& data);
// A new empty folder under the system's temporary folder, named `prefix`
// and a random part; ends with '/'. The caller removes it.
std::string MakeTempFolder(const std::string& prefix);

// An existing file held open for writing the way another writing process
// holds its log (locked on POSIX, not shared on Windows), until destroyed.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return m_held; }

 private:
  std::intptr_t m_handle = -1;
  bool m_held = false;
};

}  // namespace velotest
