// Users of the process and the thread on POSIX.

#include "Identity.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/fsuid.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

#include "FileSystem.h"
#include "Text.h"
#include "posix/UserDetail.h"

namespace os {

namespace detail {

// An unset or empty variable means no machine root. Otherwise a '/' is added when missing, so
// callers can append paths such as etc/administrators directly.
std::string MachineRootPath() {
  const char* v = std::getenv("VELO_MACHINE_ROOT");
  if (!v || !*v) return {};
  std::string root = v;
  if (root.back() != '/') root += '/';
  return root;
}

// The effective user's name comes from the password database. If that fails it falls back to
// $USER, and then to the numeric uid as text.
std::string RealUserName() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) return pw.pw_name;
  if (const char* u = std::getenv("USER")) return u;
  return std::to_string(::geteuid());
}

// Fills whichever of `home` and `ids` is given. Returns false when the lookup errs or finds no
// entry. A null home directory becomes an empty string.
static bool LookupUser(const std::string& user, std::string* home, UserIds* ids) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  if (home) *home = pw.pw_dir ? pw.pw_dir : "";
  if (ids) { ids->uid = pw.pw_uid; ids->gid = pw.pw_gid; }
  return true;
}

// For the process's own user, a non-empty $HOME wins over the database. An empty home from either
// source gives an empty result. Otherwise the home gains a separator, e.g. /home/ann becomes
// /home/ann/.
std::string HomeOf(const std::string& user) {
  std::string home;
  if (user == RealUserName()) {
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
  }
  if (home.empty() && !LookupUser(user, &home, nullptr)) return {};
  if (home.empty()) return {};
  return WithTrailingSeparator(home);
}

std::optional<UserIds> IdsOf(const std::string& user) {
  UserIds ids;
  if (!LookupUser(user, nullptr, &ids)) return std::nullopt;
  return ids;
}

}  // namespace detail

namespace {

// Points at the m_user of the calling thread's innermost live impersonation, or is null. Each
// impersonation restores the pointer it found, so they must end innermost first or this pointer
// dangles.
thread_local const std::string* t_actingUser = nullptr;

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Trims spaces, tabs and line ends from each line and keeps only lines left non-empty.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Counts as administrator: root by name, uid 0, a primary group equal to sudo, wheel or admin, or
// membership listed in one of them. A group missing on this system is skipped.
bool InAdminGroup(const std::string& user) {
  if (user == "root") return true;
  auto ids = detail::IdsOf(user);
  if (!ids) return false;
  if (ids->uid == 0) return true;
  for (const char* name : {"sudo", "wheel", "admin"}) {
    std::vector<char> buf(65536);
    struct group gr;
    struct group* res = nullptr;
    if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &res) != 0 || !res) continue;
    if (gr.gr_gid == ids->gid) return true;
    for (char** m = gr.gr_mem; m && *m; ++m)
      if (user == *m) return true;
  }
  return false;
}

// The owner of the active graphical or console session: systemd-logind's
// session files first, else the login records of the console and X displays.
std::optional<std::string> HostConsoleUser() {
  // Scans the session files in listing order and returns the first one that is active, of class
  // user and not remote. Entries whose names contain a dot are skipped.
  if (auto entries = ListDirectory("/run/systemd/sessions")) {
    for (const auto& e : *entries) {
      if (e.isDirectory || e.name.find('.') != std::string::npos) continue;
      auto text = ReadFile("/run/systemd/sessions/" + e.name);
      if (!text) continue;
      std::string user, active, cls, remote;
      for (const auto& line : NonEmptyLines(*text)) {
        if (line.rfind("USER=", 0) == 0) user = line.substr(5);
        else if (line.rfind("ACTIVE=", 0) == 0) active = line.substr(7);
        else if (line.rfind("CLASS=", 0) == 0) cls = line.substr(6);
        else if (line.rfind("REMOTE=", 0) == 0) remote = line.substr(7);
      }
      // A remote login is nobody's console.
      if (active == "1" && cls == "user" && remote != "1" && !user.empty()) return user;
    }
  }
  // The fallback takes the first user-process login record whose line is an X display (starts with
  // ':'), a tty or the console. When none matches, the result is nullopt.
  std::optional<std::string> found;
  ::setutxent();
  while (struct utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    const std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    if (line.rfind(":", 0) == 0 || line.rfind("tty", 0) == 0 || line == "console") {
      found = std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
      break;
    }
  }
  ::endutxent();
  return found;
}

// Switches the thread's file-system gid and uid only when ids are given; otherwise only the acting
// name changes. The destructor restores the name and then the saved ids, uid before gid.
class PosixImpersonation : public Identity::Impersonation {
 public:
  PosixImpersonation(std::string user, std::optional<detail::UserIds> ids)
      : m_user(std::move(user)), m_previous(t_actingUser), m_switchedIds(ids.has_value()) {
    if (m_switchedIds) {
      // setfsuid/setfsgid act on the calling thread only.
      m_oldGid = static_cast<unsigned>(::setfsgid(ids->gid));
      m_oldUid = static_cast<unsigned>(::setfsuid(ids->uid));
    }
    t_actingUser = &m_user;
  }
  ~PosixImpersonation() override {
    t_actingUser = m_previous;
    if (m_switchedIds) {
      ::setfsuid(m_oldUid);
      ::setfsgid(m_oldGid);
    }
  }

 private:
  std::string m_user;
  const std::string* m_previous;
  bool m_switchedIds;
  unsigned m_oldUid = 0, m_oldGid = 0;
};

class PosixIdentity : public Identity {
 public:
  std::string CurrentUserName() const override {
    if (t_actingUser) return *t_actingUser;
    return ProcessUserName();
  }

  // Inside a machine root, a non-empty $VELO_USER names the process user. Otherwise the real user
  // name is used.
  std::string ProcessUserName() const override {
    if (!detail::MachineRootPath().empty()) {
      if (const char* u = std::getenv("VELO_USER"); u && *u) return u;
    }
    return detail::RealUserName();
  }

  bool IsAdministrator() const override { return IsUserAdministrator(CurrentUserName()); }

  // Inside a machine root, administrators are the non-empty lines of etc/administrators, compared
  // without case. An unreadable file means nobody is one.
  bool IsUserAdministrator(const std::string& user) const override {
    const std::string root = detail::MachineRootPath();
    if (root.empty()) return InAdminGroup(user);
    // The machine's own account, which services run as, is one.
    if (user == "SYSTEM") return true;
    auto text = ReadFile(root + "etc/administrators");
    if (!text) return false;
    for (const auto& line : NonEmptyLines(*text))
      if (EqualsNoCase(line, user)) return true;
    return false;
  }

  // Inside a machine root, the first non-empty line of etc/console_user names the console user. A
  // missing or blank file gives nullopt.
  std::optional<std::string> ConsoleUserName() const override {
    const std::string root = detail::MachineRootPath();
    if (root.empty()) return HostConsoleUser();
    auto text = ReadFile(root + "etc/console_user");
    if (!text) return std::nullopt;
    auto lines = NonEmptyLines(*text);
    if (lines.empty()) return std::nullopt;
    return lines.front();
  }

  // The checks run in this order: an empty name; then the machine-root rules; then existence in
  // the password database; then the same user, which switches no ids; and last, root is required
  // to take another user's ids.
  std::unique_ptr<Impersonation> ActAs(const std::string& user, std::string* whyNot) override {
    auto refuse = [whyNot](std::string reason) -> std::unique_ptr<Impersonation> {
      if (whyNot) *whyNot = std::move(reason);
      return nullptr;
    };
    if (user.empty()) return refuse("no user given");
    const std::string root = detail::MachineRootPath();
    // Compared without case against the thread's current, possibly acting, user, so acting again
    // as that user never changes ids.
    const bool same = EqualsNoCase(user, CurrentUserName());
    if (!root.empty()) {
      // Inside a machine root users are names: an administrator may act as anyone.
      if (!same && !IsUserAdministrator(ProcessUserName()))
        return refuse("only an administrator may act as another user");
      return std::make_unique<PosixImpersonation>(user, std::nullopt);
    }
    auto ids = detail::IdsOf(user);
    if (!ids) return refuse("no such user: " + user);
    if (same) return std::make_unique<PosixImpersonation>(user, std::nullopt);
    // Only root can take another user's file identity.
    if (::geteuid() != 0) return refuse("only root may act as another user");
    return std::make_unique<PosixImpersonation>(user, ids);
  }
};

}  // namespace

// One instance for the whole process, created on first use.
Identity& Identity::Default() {
  static PosixIdentity identity;
  return identity;
}

}  // namespace os
