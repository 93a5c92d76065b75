// Machine locations on POSIX: one machine root for tests and the demo, the
// real folders otherwise.

#include "Locations.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "posix/UserDetail.h"

namespace os {

namespace {

// Value with a trailing separator, or empty when unset, empty or relative, so callers fall through
// to their next choice.
std::string EnvFolder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return {};  // XDG folders must be absolute
  return WithTrailingSeparator(v);
}

// <sub> in /tmp/velo-<uid>/, or empty when another user took that name first:
// nothing of ours goes into a folder someone else controls.
std::string InPrivateTemp(const std::string& sub) {
  // One folder per effective uid, for example uid 1000 gives /tmp/velo-1000/.
  const std::string folder = "/tmp/velo-" + std::to_string(::geteuid()) + "/";
  // With an empty sub the folder itself is returned; on failure the empty result reaches callers
  // unchanged.
  return detail::EnsurePrivateFolder(folder) ? folder + sub : std::string();
}

bool IsProcessUser(const std::string& user) { return user == detail::RealUserName(); }

class PosixLocations : public Locations {
 public:
  std::string MachineRoot() const override { return detail::MachineRootPath(); }

  std::string ProfileFolder() const override { return ProfileFolderOf(Identity::Default().CurrentUserName()); }

  std::string UserDataFolder() const override {
    // Tried in order: machine root, XDG_STATE_HOME, the user's home, then the private temp folder.
    const std::string root = MachineRoot();
    const std::string user = Identity::Default().CurrentUserName();
    if (!root.empty()) return root + "Users/" + user + "/AppData/";
    // The environment belongs to the process's user, so its XDG folder is not used for another
    // acting user.
    if (IsProcessUser(user)) {
      if (auto state = EnvFolder("XDG_STATE_HOME"); !state.empty()) return state + "velo/";
    }
    const std::string home = detail::HomeOf(user);
    if (home.empty()) return InPrivateTemp("state/");
    return home + ".local/state/velo/";
  }

  std::string ProfileFolderOf(const std::string& user) const override {
    const std::string root = MachineRoot();
    if (!root.empty()) return root + "Users/" + user + "/";
    const std::string home = detail::HomeOf(user);
    // Without a home, every user shares the effective uid's temp home/ folder.
    return home.empty() ? InPrivateTemp("home/") : home;
  }

  // With no root and no VELO_PREFIX this is /opt/velo/Program Files/.
  std::string ProgramFilesFolder() const override { return Base() + "Program Files/"; }
  std::string ProgramFilesX86Folder() const override { return Base() + "Program Files (x86)/"; }

  std::string RuntimeFolder() const override {
    const std::string root = MachineRoot();
    if (!root.empty()) return root + "run/";
    if (auto run = EnvFolder("XDG_RUNTIME_DIR"); !run.empty()) return run + "velo/";
    return InPrivateTemp("");
  }

  std::string RegistryFolder() const override {
    const std::string root = MachineRoot();
    if (!root.empty()) return root + "registry/";
    // An effective root user gets the machine-wide registry; anyone else gets a per-user one.
    if (::geteuid() == 0) return "/var/lib/velo/registry/";
    const std::string data = UserDataFolder();
    // An empty data folder stays empty rather than becoming the relative path registry/.
    return data.empty() ? data : data + "registry/";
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
    // One byte is kept back and the returned length n sets the string's size, since readlink
    // writes no terminator.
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

namespace detail {

bool EnsurePrivateFolder(const std::string& folder) {
  // Trailing separators are stripped down to a lone /, for example /tmp/velo-1000/ becomes
  // /tmp/velo-1000.
  std::string p = folder;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  // Made and checked as the effective user even by a thread acting as another
  // one (Identity::ActAs), which would otherwise make it that user's.
  struct AsProcessUser {
    // Each call returns the previous id, which is kept so the destructor restores both, in reverse
    // order, on every return path.
    int gid = ::setfsgid(::getegid());
    int uid = ::setfsuid(::geteuid());
    ~AsProcessUser() {
      ::setfsuid(static_cast<uid_t>(uid));
      ::setfsgid(static_cast<gid_t>(gid));
    }
  } asProcessUser;
  // Runs while the file-system ids are the process's; they are restored only after the result is
  // computed.
  return PrepareOwnerOnlyFolderBelow(DirName(p), p);
}

}  // namespace detail

Locations& Locations::Default() {
  static PosixLocations locations;
  return locations;
}

}  // namespace os
