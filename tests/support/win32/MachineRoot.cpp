// MachineRoot on Windows: a fresh temporary folder for the test's files. The
// os layer uses the system's own registry, users and named objects here, so
// tests clean up what they create there themselves.

#include "MachineRoot.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "Registry.h"
#include "win32/Win32Detail.h"

#include <windows.h>

namespace velotest {

namespace fs = std::filesystem;

MachineRoot::MachineRoot(const std::string& user, bool administrator) : m_user(user) {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
    const fs::path candidate = base / ("velo-root-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) m_path = candidate.generic_string() + "/";
  }
  if (m_path.empty()) throw std::runtime_error("no temporary folder could be made");
  SetAdministrators(administrator ? std::vector<std::string>{user} : std::vector<std::string>{});
  SetConsoleUser(user);
}

MachineRoot::~MachineRoot() {
  if (std::getenv("VELO_KEEP_ROOT")) return;
  // Read-only files (tests make some) would stop the removal here.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
  fs::remove_all(m_path, ec);
}

void MachineRoot::SetAdministrators(const std::vector<std::string>& users) {
  std::string text;
  for (const auto& u : users) text += u + "\n";
  Spit(m_path + "etc/administrators", text);
}

void MachineRoot::SetConsoleUser(const std::string& user) { Spit(m_path + "etc/console_user", user + "\n"); }

bool IsWindows() { return true; }

bool UnderWine() {
  // Wine keeps its own settings in the machine's hive.
  return os::Registry::Default().OpenKey(os::Hive::LocalMachine, "Software\\Wine") != nullptr;
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable, as the C runtime defines it.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

HeldFile::HeldFile(const std::string& path) {
  // Open for writing and shared with nobody, as a log writer keeps it.
  HANDLE h = ::CreateFileW(os::detail::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  m_handle = reinterpret_cast<std::intptr_t>(h);
  m_held = true;
}

HeldFile::~HeldFile() {
  if (m_held) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

}  // namespace velotest
