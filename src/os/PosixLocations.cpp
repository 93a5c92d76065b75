// Machine locations on POSIX: one machine root for tests and the demo, the
// real folders otherwise.

#include "Locations.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "posix/UserDetail.h"

namespace os {

namespace {

std::string EnvFolder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return {};  // XDG folders must be absolute
  return WithTrailingSeparator(v);
}

std::string PrivateTempFolder() { return "/tmp/velo-" + std::to_string(::geteuid()) + "/"; }

bool IsProcessUser(const std::string& user) { return user == detail::RealUserName(); }

class PosixLocations : public Locations {
 public:
  std::string MachineRoot() const override { return detail::MachineRootPath(); }

  std::string ProfileFolder() const override { return ProfileFolderOf(Identity::Default().CurrentUserName()); }

  std::string UserDataFolder() const override {
    const std::string root = MachineRoot();
    const std::string user = Identity::Default().CurrentUserName();
    if (!root.empty()) return root + "Users/" + user + "/AppData/";
    if (IsProcessUser(user)) {
      if (auto state = EnvFolder("XDG_STATE_HOME"); !state.empty()) return state + "velo/";
    }
    const std::string home = detail::HomeOf(user);
    if (home.empty()) return PrivateTempFolder() + "state/";
    return home + ".local/state/velo/";
  }

  std::string ProfileFolderOf(const std::string& user) const override {
    const std::string root = MachineRoot();
    if (!root.empty()) return root + "Users/" + user + "/";
    const std::string home = detail::HomeOf(user);
    return home.empty() ? PrivateTempFolder() + "home/" : home;
  }

  std::string ProgramFilesFolder() const override { return Base() + "Program Files/"; }
  std::string ProgramFilesX86Folder() const override { return Base() + "Program Files (x86)/"; }

  std::string RuntimeFolder() const override {
    const std::string root = MachineRoot();
    if (!root.empty()) return root + "run/";
    if (auto run = EnvFolder("XDG_RUNTIME_DIR"); !run.empty()) return run + "velo/";
    return PrivateTempFolder();
  }

  std::string RegistryFolder() const override {
    const std::string root = MachineRoot();
    if (!root.empty()) return root + "registry/";
    if (::geteuid() == 0) return "/var/lib/velo/registry/";
    return UserDataFolder() + "registry/";
  }

  std::string ServicesFolder() const override {
    const std::string root = MachineRoot();
    return root.empty() ? "/var/lib/velo/services/" : root + "services/";
  }

  std::string MachineSettingsFolder() const override {
    const std::string root = MachineRoot();
    return root.empty() ? "/etc/velo/" : root + "etc/";
  }

  std::string ProgramFolder() const override {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    return DirName(std::string(buf, static_cast<std::size_t>(n)));
  }

 private:
  // Where the program-files folders lie.
  std::string Base() const {
    const std::string root = MachineRoot();
    if (!root.empty()) return root;
    if (const char* p = std::getenv("VELO_PREFIX"); p && *p) return WithTrailingSeparator(p);
    return "/opt/velo/";
  }
};

}  // namespace

Locations& Locations::Default() {
  static PosixLocations locations;
  return locations;
}

}  // namespace os
