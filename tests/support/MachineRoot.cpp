/*
 * Gives each test a machine root of its own on POSIX. The constructor makes a folder with mkdtemp,
 * points VELO_MACHINE_ROOT and VELO_USER at it and writes etc/administrators and etc/console_user.
 * The destructor stops a service supervisor, removes the folder (unless VELO_KEEP_ROOT is set) and
 * restores both variables. Also holds the POSIX answers of the shared header and HeldFile, which
 * takes an exclusive flock.
 */
#include "MachineRoot.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "posix/ServiceDetail.h"

namespace velotest {

namespace fs = std::filesystem;

MachineRoot::MachineRoot(const std::string& user, bool administrator) : m_user(user) {
  // The previous values are kept so the destructor can put them back.
  if (const char* v = std::getenv("VELO_MACHINE_ROOT")) { m_hadRoot = true; m_oldRoot = v; }
  if (const char* v = std::getenv("VELO_USER")) { m_hadUser = true; m_oldUser = v; }
  std::string tmpl = (fs::temp_directory_path() / "velo-root-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string itself, hence data().
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl + "/";
  setenv("VELO_MACHINE_ROOT", m_path.c_str(), 1);
  setenv("VELO_USER", user.c_str(), 1);
  fs::create_directories(m_path + "etc");
  SetAdministrators(administrator ? std::vector<std::string>{user} : std::vector<std::string>{});
  SetConsoleUser(user);
}

MachineRoot::~MachineRoot() {
  // A service supervisor started inside this root ends with it, and its
  // services with it, before the folder goes.
  os::detail::StopSupervisor(15000);
  std::error_code ec;
  // Any value of VELO_KEEP_ROOT keeps the folder for inspection.
  if (!std::getenv("VELO_KEEP_ROOT")) fs::remove_all(m_path, ec);
  if (m_hadRoot) setenv("VELO_MACHINE_ROOT", m_oldRoot.c_str(), 1); else unsetenv("VELO_MACHINE_ROOT");
  if (m_hadUser) setenv("VELO_USER", m_oldUser.c_str(), 1); else unsetenv("VELO_USER");
}

// One name a line. An empty list leaves the file empty.
void MachineRoot::SetAdministrators(const std::vector<std::string>& users) {
  std::string text;
  for (const auto& u : users) text += u + "\n";
  Spit(m_path + "etc/administrators", text);
}

void MachineRoot::SetConsoleUser(const std::string& user) { Spit(m_path + "etc/console_user", user + "\n"); }

bool IsWindows() { return false; }

bool UnderWine() { return false; }

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
}

HeldFile::HeldFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  m_handle = fd;
  // LOCK_NB: when another process holds the lock, held() is false but the file still stays open.
  m_held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

HeldFile::~HeldFile() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

}  // namespace velotest
