// Processes on POSIX: posix_spawn with an argument vector (never a shell),
// /proc for the process list.

#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "Text.h"
#include "posix/SpawnDetail.h"
#include "posix/ProcessDetail.h"
#include "posix/UserDetail.h"

extern char** environ;

namespace os {

namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for a child to end and reaps it; its exit code, -1 when unknown.
int ReapChild(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? ExitCodeOf(status) : -1;
}

// Children started without waiting: a thread per child collects its exit
// status, so no zombie stays behind and WaitForExit still gets the code.
class Children : public std::enable_shared_from_this<Children> {
 public:
  void Watch(pid_t pid) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_running[pid] = true;
      m_exitCodes.erase(pid);  // a reused pid: the old code is not this child's
    }
    std::thread([self = shared_from_this(), pid] {
      Children* const me = self.get();
      const int code = ReapChild(pid);
      std::lock_guard<std::mutex> lock(me->m_mutex);
      me->m_running.erase(pid);
      me->m_exitCodes[pid] = code;
      me->m_changed.notify_all();
    }).detach();
  }

  bool Known(pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running.count(pid) || m_exitCodes.count(pid);
  }

  bool Exited(pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitCodes.count(pid) != 0;
  }

  std::optional<int> Wait(pid_t pid, std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_exitCodes.count(pid) != 0; }))
      return std::nullopt;
    return m_exitCodes[pid];
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<pid_t, bool> m_running;
  std::map<pid_t, int> m_exitCodes;
};

Children& TheChildren() {
  // Shared with the reaper threads, which may still report after main returns.
  static const std::shared_ptr<Children> children = std::make_shared<Children>();
  return *children;
}

std::string ReadProcFile(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

std::string UserNameOfUid(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd* res = nullptr;
  struct passwd pw;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return pw.pw_name;
  return std::to_string(uid);
}

// The ids, groups and home of a user that a program is started as.
struct UserCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name, home;
};

std::optional<UserCredentials> CredentialsOf(const std::string& user) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  UserCredentials c;
  c.uid = pw.pw_uid;
  c.gid = pw.pw_gid;
  c.name = pw.pw_name;
  c.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 32;
  for (int tries = 0; tries < 4; ++tries) {
    c.groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(c.name.c_str(), c.gid, c.groups.data(), &n) >= 0) {
      c.groups.resize(static_cast<std::size_t>(n));
      return c;
    }
    count = std::max(n, count * 2);
  }
  return std::nullopt;
}

// Starts a program as another real user: posix_spawn cannot change ids, so
// the child is forked and, before it runs the program, takes the user's
// groups and ids for good (real, effective and saved). Everything the child
// needs is prepared before the fork; after it only system calls are made (raw
// ones for the ids, which change this thread alone, as only this thread
// exists in the child). A pipe that closes on exec tells the parent whether
// the program ran. Returns the pid, or -1 with the error number.
pid_t ForkAs(const UserCredentials& who, const std::string& path, char* const* argv, char* const* envp,
             bool hidden, const std::string& workingFolder, bool detach, int& error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (detach) ::setsid();
    int failed = 0;
    if (hidden) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) failed = errno;
    }
    if (!failed && ::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) failed = errno;
    if (!failed && ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) failed = errno;
    if (!failed && ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) failed = errno;
    if (!failed && !workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) failed = errno;
    if (!failed) {
      ::execve(path.c_str(), argv, envp);
      failed = errno;
    }
    const ssize_t ignored = ::write(report[1], &failed, sizeof failed);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    ReapChild(pid);
    error = childError;
    return -1;
  }
  return pid;
}

std::string ImageNameOf(const std::string& dir) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink((dir + "exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    std::string image = BaseName(target);
    // A program that is a script started through its "#!" line runs as the
    // interpreter, but the kernel names the process after the script (the
    // first 15 characters): the script's file is the program the user started.
    std::string comm = ReadProcFile(dir + "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.empty() && image.compare(0, 15, comm) != 0) {
      const std::string args = ReadProcFile(dir + "cmdline");
      for (std::size_t at = 0; at < args.size();) {
        const std::size_t end = std::min(args.find('\0', at), args.size());
        const std::string name = BaseName(args.substr(at, end - at));
        if (name.compare(0, 15, comm) == 0 && name.size() >= comm.size()) return name;
        at = end + 1;
      }
    }
    return image;
  }
  const std::string cmdline = ReadProcFile(dir + "cmdline");
  if (!cmdline.empty() && cmdline[0] != '\0') return BaseName(std::string(cmdline.c_str()));
  std::string comm = ReadProcFile(dir + "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::optional<std::string> EnvironmentValue(const std::string& dir, const std::string& name) {
  const std::string env = ReadProcFile(dir + "environ");
  const std::string prefix = name + "=";
  std::size_t pos = 0;
  while (pos < env.size()) {
    std::size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, prefix.size(), prefix) == 0) return env.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return std::nullopt;
}

// Whether the process of /proc folder `dir` runs in machine root `root` (a
// path with a trailing '/'), by its $VELO_MACHINE_ROOT. A process whose
// environment cannot be read (another user's) is not taken for one of ours.
bool InMachineRoot(const std::string& dir, const std::string& root) {
  const std::optional<std::string> its = EnvironmentValue(dir, "VELO_MACHINE_ROOT");
  return its && !its->empty() && WithTrailingSeparator(*its) == root;
}

bool IsZombie(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class PosixProcesses : public Processes {
 public:
  StartResult Start(const std::string& program, const std::vector<std::string>& args,
                    const StartOptions& options) override {
    return Spawn(program, args, options, false);
  }

  // `detach`: the program gets its own session, so it outlives us and our
  // terminal's signals (a desktop handler).
  StartResult Spawn(const std::string& program, const std::vector<std::string>& args, const StartOptions& options,
                    bool detach) {
    StartResult result;
    if (program.empty()) {
      result.error = "no program given";
      result.systemError = EINVAL;
      return result;
    }
    // Nothing to elevate to on this platform: an administrator's program
    // runs as it is, anybody else's request is refused.
    if (options.elevated && !Identity::Default().IsAdministrator()) {
      result.error = "administrator rights required";
      result.systemError = EPERM;
      return result;
    }
    std::string path = program;
    if (path.find('/') != std::string::npos && path[0] != '/') {
      // The working folder changes before the program is looked up.
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) path = WithTrailingSeparator(cwd) + path;
    }

    std::vector<std::string> argStore;
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    const std::string root = detail::MachineRootPath();
    const std::string actingUser = Identity::Default().CurrentUserName();
    const bool otherUser = actingUser != Identity::Default().ProcessUserName();
    // A program started on behalf of another user (impersonating thread) runs
    // as that user: inside a machine root users are names ($VELO_USER);
    // outside one it takes the user's real ids, home and name.
    const bool setUser = !root.empty() && otherUser;
    std::optional<UserCredentials> runAs;
    if (root.empty() && otherUser) {
      // Acting as another user needs root here, and so does starting as one.
      runAs = ::geteuid() == 0 ? CredentialsOf(actingUser) : std::nullopt;
      if (!runAs) {
        result.error = "cannot start " + program + " as " + actingUser;
        result.systemError = EPERM;
        return result;
      }
      if (path.find('/') == std::string::npos) {
        result.error = "cannot start " + program + " as " + actingUser + ": give the program's path";
        result.systemError = EINVAL;
        return result;
      }
    }
    for (char** e = environ; e && *e; ++e) {
      const std::string var = *e;
      if (options.hidden && var.rfind("VELO_START_HIDDEN=", 0) == 0) continue;
      if (setUser && var.rfind("VELO_USER=", 0) == 0) continue;
      if (runAs && (var.rfind("HOME=", 0) == 0 || var.rfind("USER=", 0) == 0 || var.rfind("LOGNAME=", 0) == 0))
        continue;
      envStore.push_back(var);
    }
    if (options.hidden) envStore.push_back("VELO_START_HIDDEN=1");
    if (setUser) envStore.push_back("VELO_USER=" + actingUser);
    if (runAs) {
      envStore.push_back("HOME=" + runAs->home);
      envStore.push_back("USER=" + runAs->name);
      envStore.push_back("LOGNAME=" + runAs->name);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (runAs) {
      int error = 0;
      const pid_t pid = ForkAs(*runAs, path, argv.data(), envp.data(), options.hidden, options.workingFolder, detach, error);
      if (pid < 0) {
        result.error = "cannot start " + program + " as " + actingUser + ": " + std::strerror(error);
        result.systemError = error;
        return result;
      }
      return Started(pid, options);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.hidden) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    const detail::CleanSpawnAttributes attr(detach);

    pid_t pid = 0;
    const bool search = path.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, path.c_str(), &actions, attr.get(), argv.data(), envp.data())
                          : ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      result.error = "cannot start " + program + ": " + std::strerror(rc);
      result.systemError = rc;
      return result;
    }
    return Started(pid, options);
  }

  static StartResult Started(pid_t pid, const StartOptions& options) {
    StartResult result;
    result.started = true;
    result.pid = static_cast<std::uint32_t>(pid);
    if (options.wait) {
      result.exitCode = ReapChild(pid);
    } else {
      TheChildren().Watch(pid);
    }
    return result;
  }

  std::vector<ProcessEntry> List() override {
    std::vector<ProcessEntry> out;
    auto entries = ListDirectory("/proc");
    if (!entries) return out;
    const std::string root = detail::MachineRootPath();
    const bool ownRoot = !root.empty();
    for (const auto& e : *entries) {
      if (!e.isDirectory || e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string dir = "/proc/" + e.name + "/";
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0) continue;  // gone meanwhile
      // Inside a machine root only its own processes count: another root's
      // (another test, the demo) or the real machine's are another machine.
      if (ownRoot && !InMachineRoot(dir, root)) continue;
      ProcessEntry p;
      p.pid = static_cast<std::uint32_t>(std::stoul(e.name));
      p.imageName = ImageNameOf(dir);
      if (p.imageName.empty()) continue;
      std::optional<std::string> user;
      if (ownRoot) user = EnvironmentValue(dir, "VELO_USER");
      p.user = user && !user->empty() ? *user : UserNameOfUid(st.st_uid);
      out.push_back(std::move(p));
    }
    return out;
  }

  bool IsRunning(const std::string& imageName, bool caseSensitive) override {
    for (const auto& p : List()) {
      if (caseSensitive ? p.imageName == imageName : EqualsNoCase(p.imageName, imageName)) return true;
    }
    return false;
  }

  bool IsAlive(std::uint32_t pid) override {
    if (pid == 0) return false;
    const auto p = static_cast<pid_t>(pid);
    if (TheChildren().Exited(p)) return false;
    if (::kill(p, 0) != 0 && errno != EPERM) return false;
    return !IsZombie(p);
  }

  std::optional<int> WaitForExit(std::uint32_t pid, std::uint32_t timeoutMs) override {
    const auto p = static_cast<pid_t>(pid);
    if (TheChildren().Known(p)) return TheChildren().Wait(p, timeoutMs);
    // Not ours: watch it go; its exit code is not ours to know.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (IsAlive(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool Terminate(std::uint32_t pid) override {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  }

  bool OpenUrl(const std::string& url) override {
    if (url.empty()) return false;
    const char* handler = std::getenv("VELO_URL_HANDLER");
    const std::string program = handler && *handler ? handler : "xdg-open";
    StartOptions options;
    options.hidden = true;
    return Spawn(program, {url}, options, true).started;
  }
};

}  // namespace

Processes& Processes::Default() {
  static PosixProcesses processes;
  return processes;
}

namespace detail {

bool MountInfoHidesProcesses(std::string_view mountinfo) {
  // Line: id parent major:minor root mount-point options [tags] - type source super-options
  bool hides = false;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t blank = line.find(' ', i);
      const std::size_t stop = blank == std::string_view::npos ? line.size() : blank;
      if (stop > i) fields.push_back(line.substr(i, stop - i));
      i = stop + 1;
    }
    if (fields.size() < 5 || fields[4] != "/proc") continue;
    const auto dash = std::find(fields.begin() + 5, fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 4 || dash[1] != "proc") continue;
    // A later mount at /proc covers an earlier one.
    hides = false;
    const std::string_view options = dash[3];
    for (std::size_t i = 0; i <= options.size();) {
      std::size_t comma = options.find(',', i);
      if (comma == std::string_view::npos) comma = options.size();
      const std::string_view option = options.substr(i, comma - i);
      if (option.substr(0, 8) == "hidepid=") {
        const std::string_view value = option.substr(8);
        hides = !(value == "0" || value == "off");
      }
      i = comma + 1;
    }
  }
  return hides;
}

}  // namespace detail

bool CommandLinesReadableByOthers() {
  const std::optional<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  // Unknown: assume the worst.
  if (!mountinfo) return true;
  return !detail::MountInfoHidesProcesses(*mountinfo);
}

}  // namespace os
