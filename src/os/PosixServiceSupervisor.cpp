// The service supervisor (velo_services): keeps the service store, starts the
// services (the automatic ones when it starts itself), relays controls to
// them and knows their status. One per machine (per machine root), started on
// demand by the first request that needs it, ended by a shutdown request,
// SIGTERM, or the removal of its machine root; at its end every running
// service gets the shutdown control and a bounded time to stop.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "Locations.h"
#include "Text.h"
#include "Time.h"
#include "posix/ServiceDetail.h"
#include "posix/SocketDetail.h"
#include "posix/SpawnDetail.h"
#include "posix/UserDetail.h"

// environ is read in StartService and copied into each child's environment, minus the variables
// the supervisor sets itself.
extern char** environ;

namespace os::detail {

namespace {

// Bounds on waits: StartAnswer waits up to kServiceStartMs for a hello, ControlAnswer waits
// kControlMs for an ack, and Shutdown waits kShutdownMs (or 2000 when the root is gone) for
// m_running to empty.
constexpr std::uint32_t kServiceStartMs = 30000;  // a program's time to reach its dispatcher
constexpr std::uint32_t kControlMs = 30000;       // a handler's time to take a control
constexpr std::uint32_t kShutdownMs = 10000;      // the services' time to end at shutdown
constexpr std::uint32_t kRequestReadMs = 5000;
// Poll period of the main loop, so a removed socket and finished workers are noticed within about
// one tick.
constexpr int kTickMs = 200;

// Write end of the self-pipe, set in Run before the handlers are installed; the pipe is
// non-blocking, so a full pipe drops the byte instead of blocking the handler.
int g_signalPipe = -1;
// Also called directly with 0 by RequestShutdown from request threads; write is one of the calls
// allowed in a signal handler.
void OnSignal(int) {
  const char one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe, &one, 1);
}

// Uses the reentrant getpwuid_r with a 16 KiB buffer; with no entry or any failure the decimal uid
// is returned, e.g. 1000 gives "1000".
std::string UserOfUid(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return pw.pw_name;
  return std::to_string(uid);
}

// An empty account or one of these names, compared case-insensitively, selects the system-account
// mapping in StartService.
bool IsSystemAccount(const std::string& account) {
  return account.empty() || EqualsNoCase(account, "LocalSystem") || EqualsNoCase(account, ".\\LocalSystem") ||
         EqualsNoCase(account, "NT AUTHORITY\\SYSTEM");
}

// One write call per line straight to fd 2, which Run points at the supervisor log.
void Log(const std::string& text) {
  const LocalTime t = Now();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  const std::string line = stamp + text + "\n";
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
}

// Per-process state written by its Watch thread and read by request threads, always under m_mutex,
// with m_changed notified on each change; shared_ptr keeps it alive for a waiter after Watch drops
// it from m_running. acked is the highest sequence the service acknowledged, nextSeq the last one
// sent.
struct Running {
  std::string name;
  pid_t pid = -1;
  int channel = -1;
  bool connected = false;
  bool exited = false;
  ServiceStatus status;
  std::uint64_t acked = 0;
  std::uint64_t nextSeq = 0;
};

class Supervisor {
 public:
  int Run() {
    const std::string folder = Locations::Default().ServicesFolder();
    if (!CreateDirectories(folder)) return 1;
    // stdout and stderr both go to the log, so Log and anything a spawned service inherits and
    // prints land there.
    const int log = ::open(SupervisorLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(log);
    }
    const int lock = ::open(SupervisorLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return 1;
    // The lock descriptor is never closed, so the flock lasts the process's whole life; a second
    // supervisor gets EWOULDBLOCK and returns 0.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // another one runs

    int pipeFds[2];
    // Close-on-exec keeps the pipe out of spawned services; non-blocking keeps the signal handler
    // from blocking.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    g_signalPipe = pipeFds[1];
    m_wake = pipeFds[0];
    // SIGTERM and SIGINT only write a byte; with SIGPIPE ignored, writes to a socket whose peer
    // has gone fail with EPIPE instead of ending the process.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (!Listen()) {
      Log("cannot listen on " + SupervisorSocketPath() + ": " + std::strerror(errno));
      return 1;
    }
    Log("supervisor started, pid " + std::to_string(::getpid()));
    StartAutomaticServices();

    bool rootGone = false;
    // The loop ends on the shutdown flag, a byte on the wake pipe, a poll error other than EINTR,
    // or a vanished or replaced socket file.
    while (!m_shutdownRequested.load()) {
      pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
      const int r = ::poll(fds, 2, kTickMs);
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (fds[1].revents & POLLIN)) {
        Log("shutdown requested");
        break;
      }
      if (r > 0 && (fds[0].revents & POLLIN)) {
        // Each connection is served on its own worker thread; a failed accept is dropped and the
        // loop goes on.
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) Spawn([this, fd] { Serve(fd); });
      }
      // Joins finished workers each tick, so thread objects of completed requests do not pile up.
      ReapWorkers(false);
      struct stat st {};
      // A different inode means the path now names another file; either way this socket is no
      // longer reachable, which is taken as the machine root going away.
      if (::stat(SupervisorSocketPath().c_str(), &st) != 0 || st.st_ino != m_socketInode) {
        Log("socket removed: machine going away");
        rootGone = true;
        break;
      }
    }
    // When the root is gone services get 2000 ms instead of kShutdownMs to end.
    Shutdown(rootGone ? 2000 : kShutdownMs);
    Log("supervisor ended");
    return 0;
  }

  // Requests arrive on their own threads.
  void RequestShutdown() {
    // Flag first, then the byte: the byte wakes poll at once, and the flag still ends the loop at
    // the next tick if the byte was dropped by a full pipe.
    m_shutdownRequested.store(true);
    OnSignal(0);
  }

 private:
  // Backlog 64; the inode recorded here lets Run detect removal and lets Shutdown unlink only its
  // own socket.
  bool Listen() {
    const std::string path = SupervisorSocketPath();
    ::unlink(path.c_str());  // left by one that ended without tidying (we hold the lock)
    m_listen = ListenUnixSocket(path, 64, false);
    if (m_listen < 0) return false;
    // Every user may ask; each request is checked against its user.
    ::chmod(path.c_str(), 0666);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    m_socketInode = st.st_ino;
    return true;
  }

  // Scans the services folder for .json records; unreadable or unparsable ones are logged and
  // skipped, those marked for delete are removed now, and only Automatic ones are started, each
  // outcome logged as a numeric ServiceError.
  void StartAutomaticServices() {
    auto entries = ListDirectory(Locations::Default().ServicesFolder());
    if (!entries) return;
    for (const auto& e : *entries) {
      // At least 6 characters, so "a.json" is taken and a bare ".json" is skipped.
      if (e.isDirectory || e.name.size() < 6 || e.name.compare(e.name.size() - 5, 5, ".json") != 0) continue;
      auto text = ReadFile(Locations::Default().ServicesFolder() + e.name);
      auto v = text ? ParseLine(*text) : std::nullopt;
      auto config = v ? ConfigFromJson(*v) : std::nullopt;
      if (!config) {
        Log("damaged service record " + e.name + " skipped");
        continue;
      }
      if ((*v).get("markedForDelete", false).asBool()) {
        DeleteFile(ServiceRecordPath(config->name));
        continue;
      }
      if (config->startType != ServiceStartType::Automatic) continue;
      const ServiceError error = StartService(*config);
      Log("automatic start of " + config->name + ": " + std::to_string(static_cast<std::uint32_t>(error)));
    }
  }

  // ---- workers --------------------------------------------------------

  struct Worker {
    // done is set by the thread after its work returns, letting ReapWorkers join it without
    // blocking on a live thread.
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Spawn(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(m_workersMutex);
    m_workers.push_back({std::thread([work = std::move(work), done] {
                           work();
                           done->store(true);
                         }),
                         done});
  }

  // Picked workers are moved out under the lock and joined outside it, so a worker that calls
  // Spawn itself (Serve, through StartService) is not blocked by the join; all=true joins every
  // worker and waits for each.
  void ReapWorkers(bool all) {
    std::list<Worker> finished;
    {
      std::lock_guard<std::mutex> lock(m_workersMutex);
      for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || it->done->load()) {
          finished.push_back(std::move(*it));
          it = m_workers.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : finished) w.thread.join();
  }

  // ---- requests -------------------------------------------------------

  void Serve(int fd) {
    // One request line read within kRequestReadMs, one reply line, then the connection is closed;
    // an unreadable or unparsable line gets InvalidParameter.
    std::string buffer;
    auto line = ReadLine(fd, buffer, kRequestReadMs);
    auto request = line ? ParseLine(*line) : std::nullopt;
    Json::Value reply(Json::objectValue);
    if (!request) {
      reply["error"] = static_cast<std::uint32_t>(ServiceError::InvalidParameter);
    } else {
      ucred cred{};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the peer's uid; machineOwner means root or the supervisor's own
      // effective uid.
      const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
      const bool machineOwner = known && (cred.uid == 0 || cred.uid == ::geteuid());
      std::string user;
      if (known) {
        // Inside a machine root users are names and every process runs as its
        // owner: the request names its user. Outside, the socket tells.
        if (!MachineRootPath().empty()) user = machineOwner ? (*request).get("user", "").asString() : "";
        else user = UserOfUid(cred.uid);
      }
      // A peer whose credentials are unknown, or a non-owner inside a machine root, has an empty
      // user and is never admin.
      const bool admin = !user.empty() && Identity::Default().IsUserAdministrator(user);
      reply = Handle(*request, admin, machineOwner);
    }
    SendLine(fd, reply);
    ::close(fd);
  }

  static Json::Value Answer(ServiceError e) {
    Json::Value v(Json::objectValue);
    v["error"] = static_cast<std::uint32_t>(e);
    return v;
  }

  // Checks run in order: shutdown needs the machine owner, create needs admin, every other op
  // needs a valid name, status is open to all, and everything else except control code 4 needs
  // admin, so a non-admin's unknown op gets AccessDenied, not InvalidParameter.
  Json::Value Handle(const Json::Value& request, bool admin, bool machineOwner) {
    const std::string op = request.get("op", "").asString();
    const std::string name = request.get("name", "").asString();
    if (op == "shutdown") {
      if (!machineOwner) return Answer(ServiceError::AccessDenied);
      RequestShutdown();
      return Answer(ServiceError::None);
    }
    if (op == "create") {
      if (!admin) return Answer(ServiceError::AccessDenied);
      return Answer(Create(request["config"]));
    }
    if (!ValidServiceName(name)) return Answer(ServiceError::InvalidName);
    if (op == "status") return StatusAnswer(name);
    if (!admin && !(op == "control" && request.get("code", 0).asUInt() == 4)) return Answer(ServiceError::AccessDenied);
    if (op == "start") return StartAnswer(name);
    if (op == "control") return ControlAnswer(name, request.get("code", 0).asUInt());
    if (op == "delete") return Answer(Delete(name));
    if (op == "describe") return Answer(Describe(name, request.get("description", "").asString()));
    return Answer(ServiceError::InvalidParameter);
  }

  // A record is the config's JSON plus the markedForDelete flag, written atomically through
  // WriteFileAtomic.
  bool WriteRecord(const ServiceConfig& config, bool markedForDelete) {
    Json::Value v = ConfigToJson(config);
    v["markedForDelete"] = markedForDelete;
    Json::StreamWriterBuilder builder;
    return WriteFileAtomic(ServiceRecordPath(config.name), Json::writeString(builder, v) + "\n");
  }

  // ConfigFromJson failing on an object gives InvalidName, on anything else InvalidParameter; the
  // existence check and write share m_storeMutex so two creates of one name cannot both succeed.
  ServiceError Create(const Json::Value& configJson) {
    auto config = ConfigFromJson(configJson);
    if (!config) return configJson.isObject() ? ServiceError::InvalidName : ServiceError::InvalidParameter;
    // One path, never split at a blank: it has to name the program itself.
    if (config->programPath.empty() || config->programPath[0] != '/') return ServiceError::InvalidParameter;
    if (config->displayName.empty()) config->displayName = config->name;
    std::lock_guard<std::mutex> lock(m_storeMutex);
    if (auto existing = ReadServiceRecord(config->name))
      return existing->markedForDelete ? ServiceError::MarkedForDelete : ServiceError::Exists;
    if (!WriteRecord(*config, false)) return ServiceError::AccessDenied;
    Log("created " + config->name + " -> " + config->programPath);
    return ServiceError::None;
  }

  // Store lock before m_mutex, the order Watch also uses; a running service's record is rewritten
  // with markedForDelete and removed by Watch when the process ends, otherwise the file goes now;
  // m_last is forgotten in both cases.
  ServiceError Delete(const std::string& name) {
    std::lock_guard<std::mutex> storeLock(m_storeMutex);
    auto record = ReadServiceRecord(name);
    if (!record) return ServiceError::DoesNotExist;
    if (record->markedForDelete) return ServiceError::MarkedForDelete;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A running service goes when it has stopped.
    const bool running = m_running.count(ToLowerAscii(name)) != 0;
    const bool ok = running ? WriteRecord(record->config, true) : DeleteFile(ServiceRecordPath(name));
    Log("deleted " + record->config.name + (running ? " (when stopped)" : ""));
    m_last.erase(ToLowerAscii(name));
    return ok ? ServiceError::None : ServiceError::AccessDenied;
  }

  // Rewrites the whole record with the new description; records marked for delete are refused.
  ServiceError Describe(const std::string& name, const std::string& description) {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    auto record = ReadServiceRecord(name);
    if (!record) return ServiceError::DoesNotExist;
    if (record->markedForDelete) return ServiceError::MarkedForDelete;
    record->config.description = description;
    return WriteRecord(record->config, false) ? ServiceError::None : ServiceError::AccessDenied;
  }

  // A running entry's live status is answered even without a record; otherwise the record must
  // exist, and m_last supplies how it last ended, else a default status with only serviceType set.
  Json::Value StatusAnswer(const std::string& name) {
    auto record = ReadServiceRecord(name);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = ToLowerAscii(name);
    ServiceStatus status;
    if (auto it = m_running.find(key); it != m_running.end()) {
      status = it->second->status;
    } else {
      if (!record || record->markedForDelete) return Answer(ServiceError::DoesNotExist);
      status.serviceType = record->config.serviceType;
      if (auto last = m_last.find(key); last != m_last.end()) status = last->second;
    }
    Json::Value v = Answer(ServiceError::None);
    v["status"] = StatusToJson(status);
    return v;
  }

  // After a successful StartService this waits under m_mutex for the hello or the process's exit;
  // an exit before hello, or an entry Watch has already removed, answers RequestTimeout.
  Json::Value StartAnswer(const std::string& name) {
    auto record = ReadServiceRecord(name);
    if (!record) return Answer(ServiceError::DoesNotExist);
    if (record->markedForDelete) return Answer(ServiceError::MarkedForDelete);
    if (record->config.startType == ServiceStartType::Disabled) return Answer(ServiceError::Disabled);
    const ServiceError error = StartService(record->config);
    if (error != ServiceError::None) return Answer(error);
    // Answered once the program has reached its dispatcher.
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_running.find(ToLowerAscii(name));
    if (it == m_running.end()) return Answer(ServiceError::RequestTimeout);
    const std::shared_ptr<Running> r = it->second;
    m_changed.wait_for(lock, std::chrono::milliseconds(kServiceStartMs), [&] { return r->connected || r->exited; });
    if (!r->connected) return Answer(ServiceError::RequestTimeout);
    Json::Value v = Answer(ServiceError::None);
    v["status"] = StatusToJson(r->status);
    return v;
  }

  Json::Value ControlAnswer(const std::string& name, std::uint32_t code) {
    // Codes from 1 to 4 are taken from clients; the shutdown code is refused here.
    if (code == static_cast<std::uint32_t>(ServiceControlCode::Shutdown)) return Answer(ServiceError::InvalidParameter);
    if (code < 1 || code > 4) return Answer(ServiceError::InvalidServiceControl);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_running.find(ToLowerAscii(name));
    if (it == m_running.end()) {
      lock.unlock();
      auto record = ReadServiceRecord(name);
      return Answer(record && !record->markedForDelete ? ServiceError::NotActive : ServiceError::DoesNotExist);
    }
    const std::shared_ptr<Running> r = it->second;
    if (r->status.state == ServiceState::Stopped) return Answer(ServiceError::NotActive);
    // Code 1 needs kAcceptStop, code 4 needs nothing, codes 2 and 3 need bit 0x2 of
    // controlsAccepted.
    const std::uint32_t needs = code == 1 ? kAcceptStop : code == 4 ? 0 : 0x2;
    if (!r->connected || (needs && !(r->status.controlsAccepted & needs)))
      return Answer(ServiceError::CannotAcceptControl);
    // Each control carries a fresh sequence number: with nextSeq 4 this sends seq 5, and only an
    // ack of 5 or more ends the wait; an exit also ends it, answering None with the final Stopped
    // status.
    const std::uint64_t seq = ++r->nextSeq;
    if (!SendRawLine(r->channel, "control " + std::to_string(code) + " " + std::to_string(seq)))
      return Answer(ServiceError::NotActive);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(kControlMs),
                            [&] { return r->acked >= seq || r->exited; }))
      return Answer(ServiceError::RequestTimeout);
    Json::Value v = Answer(ServiceError::None);
    v["status"] = StatusToJson(r->status);
    return v;
  }

  // ---- service processes ----------------------------------------------

  ServiceError StartService(const ServiceConfig& config) {
    // System accounts run as kSystemAccountUser inside a machine root and as the real user
    // outside; a named account outside a root must be the real user, else LogonFailed.
    const std::string key = ToLowerAscii(config.name);
    std::string user;
    const bool inRoot = !MachineRootPath().empty();
    if (IsSystemAccount(config.account)) {
      user = inRoot ? kSystemAccountUser : RealUserName();
      if (!inRoot && ::geteuid() != 0) user = RealUserName();
    } else {
      user = config.account;
      // Only the supervisor's own account can be taken outside a machine root.
      if (!inRoot && user != RealUserName()) return ServiceError::LogonFailed;
    }
    // File checks come before m_mutex is taken, so slow file-system calls do not hold it.
    if (::access(config.programPath.c_str(), F_OK) != 0) return ServiceError::FileNotFound;
    if (::access(config.programPath.c_str(), X_OK) != 0) return ServiceError::AccessDenied;

    std::lock_guard<std::mutex> lock(m_mutex);
    // Once Shutdown has begun no service starts; the lower-case key makes "Foo" and "foo" the same
    // service.
    if (m_shuttingDown) return ServiceError::ManagerUnavailable;
    if (m_running.count(key)) return ServiceError::AlreadyRunning;

    int sv[2];
    // sv[0] stays here as the channel; sv[1] becomes fd 3 in the child.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ServiceError::ManagerUnavailable;
    constexpr int kChildChannel = 3;
    if (sv[1] == kChildChannel) {
      // dup2 onto itself would keep close-on-exec.
      const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
      ::close(sv[1]);
      // F_DUPFD_CLOEXEC picks a descriptor of 10 or more, so the dup2 action then really copies it
      // to 3 without close-on-exec.
      sv[1] = moved;
    }

    std::vector<std::string> envStore;
    // Inherited VELO_USER, VELO_SERVICE_ and VELO_START_HIDDEN variables are dropped so the child
    // sees only the values set below.
    for (char** e = environ; e && *e; ++e) {
      const std::string var = *e;
      if (var.rfind("VELO_USER=", 0) == 0 || var.rfind("VELO_SERVICE_", 0) == 0 ||
          var.rfind("VELO_START_HIDDEN=", 0) == 0)
        continue;
      envStore.push_back(var);
    }
    if (inRoot) envStore.push_back("VELO_USER=" + user);
    envStore.push_back(std::string(kServiceChannelVariable) + "=" + std::to_string(kChildChannel));
    envStore.push_back(std::string(kServiceNameVariable) + "=" + config.name);
    std::vector<char*> envp;
    // envp points into envStore's strings, which must outlive posix_spawn.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = config.programPath;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, stdout and stderr stay the supervisor log, and the child starts in the
    // services folder.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], kChildChannel);
    posix_spawn_file_actions_addchdir_np(&actions, Locations::Default().ServicesFolder().c_str());
    const detail::CleanSpawnAttributes attr(true);
    pid_t pid = 0;
    // The path is the program: no search, no splitting.
    const int rc = ::posix_spawn(&pid, config.programPath.c_str(), &actions, attr.get(), argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      Log("cannot start " + config.name + ": " + std::strerror(rc));
      // ENOENT maps to FileNotFound; any other spawn error to AccessDenied.
      return rc == ENOENT ? ServiceError::FileNotFound : ServiceError::AccessDenied;
    }
    auto r = std::make_shared<Running>();
    r->name = config.name;
    r->pid = pid;
    r->channel = sv[0];
    r->status.serviceType = config.serviceType;
    // StartPending until the service sends a status line; a new run clears the previous run's
    // m_last entry.
    r->status.state = ServiceState::StartPending;
    m_running[key] = r;
    m_last.erase(key);
    Log("started " + config.name + " as " + user + ", pid " + std::to_string(pid));
    Spawn([this, r, key] { Watch(r, key); });
    return ServiceError::None;
  }

  // Reads what the service's dispatcher says until its process ends.
  void Watch(const std::shared_ptr<Running>& r, const std::string& key) {
    std::string buffer;
    for (;;) {
      auto line = ReadLine(r->channel, buffer, kNoTimeout);
      if (!line) break;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (line->rfind("hello ", 0) == 0) {
        r->connected = EqualsNoCase(line->substr(6), r->name);
      } else if (line->rfind("ack ", 0) == 0) {
        // An unparsable number reads as 0 and std::max keeps acked from going back.
        r->acked = std::max<std::uint64_t>(r->acked, std::strtoull(line->c_str() + 4, nullptr, 10));
      } else if (auto v = ParseLine(*line); v && (*v).isMember("status")) {
        r->status = StatusFromJson((*v)["status"]);
      }
      m_changed.notify_all();
    }
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (::waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Store lock before m_mutex, as in Delete, because a marked record may be deleted below.
    std::lock_guard<std::mutex> storeLock(m_storeMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    r->exited = true;
    // A process that ended without reporting Stopped is recorded as Stopped with ProcessAborted.
    if (r->status.state != ServiceState::Stopped) {
      Log(r->name + " ended without reporting stopped");
      r->status.state = ServiceState::Stopped;
      r->status.exitCode = static_cast<std::uint32_t>(ServiceError::ProcessAborted);
      r->status.controlsAccepted = 0;
      r->status.checkPoint = 0;
      r->status.waitHintMs = 0;
    }
    ::close(r->channel);
    r->channel = -1;
    // Erases the entry only if it still holds this r; m_last keeps the final status for
    // StatusAnswer.
    if (auto it = m_running.find(key); it != m_running.end() && it->second == r) m_running.erase(it);
    m_last[key] = r->status;
    if (auto record = ReadServiceRecord(r->name); record && record->markedForDelete) {
      DeleteFile(ServiceRecordPath(r->name));
      m_last.erase(key);
    }
    Log(r->name + " stopped");
    m_changed.notify_all();
  }

  // Stops new starts and requests, unlinks the socket only if it is still this one, sends control
  // 5 to connected services that accept shutdown, waits graceMs for every Watch to remove its
  // entry, then kills the rest and waits up to 5000 ms more before joining all workers.
  void Shutdown(std::uint32_t graceMs) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_shuttingDown = true;
    }
    ::close(m_listen);
    struct stat st {};
    if (::stat(SupervisorSocketPath().c_str(), &st) == 0 && st.st_ino == m_socketInode)
      ::unlink(SupervisorSocketPath().c_str());

    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto& [key, r] : m_running) {
      if (r->connected && r->status.state != ServiceState::Stopped && (r->status.controlsAccepted & kAcceptShutdown))
        SendRawLine(r->channel, "control 5 " + std::to_string(++r->nextSeq));
    }
    // wait_for releases m_mutex, which Watch threads need to remove their entries.
    m_changed.wait_for(lock, std::chrono::milliseconds(graceMs), [&] { return m_running.empty(); });
    for (auto& [key, r] : m_running) {
      Log(r->name + " did not end in time: killed");
      ::kill(r->pid, SIGKILL);
      // A program of its own that kept the channel would hold the watcher.
      ::shutdown(r->channel, SHUT_RDWR);
    }
    m_changed.wait_for(lock, std::chrono::milliseconds(5000), [&] { return m_running.empty(); });
    lock.unlock();
    ReapWorkers(true);
  }

  // Guards m_running, m_last, m_shuttingDown and every Running's fields; m_changed is signalled on
  // each change to them.
  std::mutex m_mutex;          // running services
  std::mutex m_storeMutex;     // store writes; taken before m_mutex
  std::condition_variable m_changed;
  std::map<std::string, std::shared_ptr<Running>> m_running;  // by lower-case name
  // Keyed by lower-case name; an entry is dropped when the service starts again or is deleted.
  std::map<std::string, ServiceStatus> m_last;                // how stopped services ended
  bool m_shuttingDown = false;
  std::atomic<bool> m_shutdownRequested{false};
  std::mutex m_workersMutex;
  std::list<Worker> m_workers;
  int m_listen = -1;
  int m_wake = -1;
  // Inode of the socket file this process bound.
  ino_t m_socketInode = 0;
};

}  // namespace

int RunServiceSupervisor(int, char**) {
  Supervisor supervisor;
  return supervisor.Run();
}

}  // namespace os::detail
