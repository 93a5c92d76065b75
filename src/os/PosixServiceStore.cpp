// The service store and the supervisor's socket protocol on POSIX (see
// posix/ServiceDetail.h).

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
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

// Keeps the on-disk service store and the caller's side of the supervisor protocol: one JSON
// record file per service in the services folder, and newline-framed compact JSON messages over a
// Unix socket. SupervisorRequest connects, spawning the supervisor and retrying for up to 10 s
// when asked, sends one request tagged with the current user, reads one reply line and returns its
// "error" field as a ServiceError. The converters map configs and statuses to JSON and back, with
// readers falling back to defaults for missing or mistyped fields. StopSupervisor asks for
// shutdown and then waits for the supervisor's lock file to become lockable; environ, declared
// here, is copied by SpawnSupervisor.
extern char** environ;

namespace os::detail {

namespace {

// Longest accepted service name, in bytes.
constexpr std::size_t kMaxServiceName = 256;
// ReadLine gives up once this many bytes are buffered without a newline.
constexpr std::size_t kMaxLine = 256 * 1024;
// How long SupervisorRequest keeps retrying the connection after spawning the supervisor.
constexpr std::uint32_t kSupervisorStartMs = 10000;

// Values outside the enum fall back to "demand", which ConfigFromJson also uses for unknown text.
const char* StartTypeText(ServiceStartType t) {
  switch (t) {
    case ServiceStartType::Automatic: return "automatic";
    case ServiceStartType::OnDemand: return "demand";
    case ServiceStartType::Disabled: return "disabled";
  }
  return "demand";
}

// The record's file name: the lower-cased name with anything but letters,
// digits, '_', '-' and '.' written as %XX, so that no name reaches outside
// the store and names differing only in case share one record.
std::string RecordFileName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : ToLowerAscii(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      // "My Svc" is lower-cased to "my svc" and its space (0x20) becomes "%20", giving
      // "my%20svc.json".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // Leading dots would hide the file or name the folder itself.
  if (!out.empty() && out[0] == '.') out = "%2E" + out.substr(1);
  return out + ".json";
}

// Checks VELO_BIN_DIR, then the program's own folder, then VELO_PREFIX's bin folder or
// /opt/velo/bin; the first executable match wins, and an empty string means none was found.
std::string FindSupervisorProgram() {
  std::vector<std::string> candidates;
  if (const char* bin = std::getenv("VELO_BIN_DIR"); bin && *bin) candidates.push_back(WithTrailingSeparator(bin));
  candidates.push_back(Locations::Default().ProgramFolder());
  const char* prefix = std::getenv("VELO_PREFIX");
  candidates.push_back(WithTrailingSeparator(prefix && *prefix ? prefix : "/opt/velo") + "bin/");
  for (const auto& folder : candidates) {
    const std::string path = folder + kSupervisorProgram;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

int ConnectSupervisor() {
  const std::string path = SupervisorSocketPath();
  return ConnectUnixSocket(path, false);
}

// Starts the supervisor in a session of its own, as the machine's account;
// it outlives the caller. A second one started meanwhile ends by itself.
bool SpawnSupervisor() {
  // VELO_USER and VELO_START_HIDDEN are dropped from the copied environment; inside a machine root
  // VELO_USER is set to the system account instead.
  const std::string program = FindSupervisorProgram();
  if (program.empty()) return false;
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    const std::string var = *e;
    if (var.rfind("VELO_USER=", 0) == 0 || var.rfind("VELO_START_HIDDEN=", 0) == 0) continue;
    envStore.push_back(var);
  }
  if (!MachineRootPath().empty()) envStore.push_back(std::string("VELO_USER=") + kSystemAccountUser);
  std::vector<char*> envp;
  // envp points into envStore's strings, so envStore must stay alive until posix_spawn returns.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error go to /dev/null, so the supervisor keeps none of the caller's
  // terminal or pipes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const detail::CleanSpawnAttributes attr(true);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Reaped here while we live; afterwards it belongs to init.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

// Refuses empty or over-long names, control bytes, DEL and both slashes; spaces and non-ASCII
// bytes pass and are escaped by RecordFileName.
bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string ServiceRecordPath(const std::string& name) {
  return Locations::Default().ServicesFolder() + RecordFileName(name);
}

// Socket, lock and log all sit in the services folder beside the records.
std::string SupervisorSocketPath() { return Locations::Default().ServicesFolder() + "supervisor.sock"; }
std::string SupervisorLockPath() { return Locations::Default().ServicesFolder() + "supervisor.lock"; }
std::string SupervisorLogPath() { return Locations::Default().ServicesFolder() + "supervisor.log"; }

Json::Value ConfigToJson(const ServiceConfig& c) {
  Json::Value v(Json::objectValue);
  v["name"] = c.name;
  v["displayName"] = c.displayName;
  v["programPath"] = c.programPath;
  v["serviceType"] = c.serviceType;
  v["startType"] = StartTypeText(c.startType);
  v["account"] = c.account;
  v["description"] = c.description;
  return v;
}

std::optional<ServiceConfig> ConfigFromJson(const Json::Value& v) {
  // Only name and programPath are required; every other field has a default, and the name is
  // validated last.
  if (!v.isObject() || !v["name"].isString() || !v["programPath"].isString()) return std::nullopt;
  ServiceConfig c;
  c.name = v["name"].asString();
  c.displayName = v.get("displayName", "").asString();
  c.programPath = v["programPath"].asString();
  c.serviceType = v.get("serviceType", kServiceOwnProcess).isUInt() ? v.get("serviceType", kServiceOwnProcess).asUInt()
                                                                    : kServiceOwnProcess;
  const std::string start = v.get("startType", "demand").asString();
  c.startType = start == "automatic" ? ServiceStartType::Automatic
              : start == "disabled"  ? ServiceStartType::Disabled
                                     : ServiceStartType::OnDemand;
  c.account = v.get("account", "").asString();
  c.description = v.get("description", "").asString();
  if (!ValidServiceName(c.name)) return std::nullopt;
  return c;
}

Json::Value StatusToJson(const ServiceStatus& s) {
  Json::Value v(Json::objectValue);
  v["serviceType"] = s.serviceType;
  v["state"] = static_cast<std::uint32_t>(s.state);
  v["controlsAccepted"] = s.controlsAccepted;
  v["exitCode"] = s.exitCode;
  v["serviceExitCode"] = s.serviceExitCode;
  v["checkPoint"] = s.checkPoint;
  v["waitHint"] = s.waitHintMs;
  return v;
}

ServiceStatus StatusFromJson(const Json::Value& v) {
  auto u = [&](const char* key, std::uint32_t def) {
    // A non-object value, a missing key or a non-unsigned value all give the default.
    const Json::Value& x = v.isObject() ? v[key] : Json::Value();
    return x.isUInt() ? x.asUInt() : def;
  };
  ServiceStatus s;
  s.serviceType = u("serviceType", kServiceOwnProcess);
  const std::uint32_t state = u("state", 1);
  // A state outside 1 to 4, such as 7, becomes ServiceState::Stopped.
  s.state = state >= 1 && state <= 4 ? static_cast<ServiceState>(state) : ServiceState::Stopped;
  s.controlsAccepted = u("controlsAccepted", 0);
  s.exitCode = u("exitCode", 0);
  s.serviceExitCode = u("serviceExitCode", 0);
  s.checkPoint = u("checkPoint", 0);
  s.waitHintMs = u("waitHint", 0);
  return s;
}

std::optional<ServiceRecord> ReadServiceRecord(const std::string& name) {
  if (!ValidServiceName(name)) return std::nullopt;
  auto text = ReadFile(ServiceRecordPath(name));
  if (!text) return std::nullopt;
  auto v = ParseLine(*text);
  if (!v) return std::nullopt;
  auto config = ConfigFromJson(*v);
  // The name stored in the file must match the one asked for, ignoring case; otherwise no record
  // is returned.
  if (!config || !EqualsNoCase(config->name, name)) return std::nullopt;
  ServiceRecord r;
  r.config = std::move(*config);
  // A record without the flag counts as live.
  r.markedForDelete = (*v).get("markedForDelete", false).asBool();
  return r;
}

bool SendRawLine(int fd, const std::string& line) {
  std::string data = line;
  data.push_back('\n');
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends loop, and each
    // would-block stall waits up to 5 s for room.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendLine(int fd, const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps the JSON on one line, so the newline framing holds.
  builder["indentation"] = "";
  return SendRawLine(fd, Json::writeString(builder, message));
}

// Returns one line without its newline and leaves the rest in buffer for the next call; timeout,
// overflow, error or a closed peer give nullopt.
std::optional<std::string> ReadLine(int fd, std::string& buffer, std::uint32_t timeoutMs) {
  const std::uint64_t end = MonotonicMillis() + timeoutMs;
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (buffer.size() > kMaxLine) return std::nullopt;
    const std::uint64_t now = MonotonicMillis();
    if (timeoutMs != kNoTimeout && now >= end) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Each finite wait is capped at 60 s and the deadline rechecked; with 40000 ms left the first
    // poll waits 40000, and kNoTimeout waits without limit.
    const int wait = timeoutMs == kNoTimeout ? -1 : static_cast<int>(std::min<std::uint64_t>(end - now, 60000));
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Json::Value> ParseLine(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  // Strict parsing; anything but a JSON object is refused.
  if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors) || !v.isObject()) return std::nullopt;
  return v;
}

std::optional<Json::Value> SupervisorRequest(const Json::Value& request, bool startIfNeeded, std::uint32_t timeoutMs,
                                             ServiceError* error) {
  auto fail = [&](ServiceError e) -> std::optional<Json::Value> {
    if (error) *error = e;
    return std::nullopt;
  };
  int fd = ConnectSupervisor();
  // The supervisor is spawned only when asked, after the services folder has been created.
  if (fd < 0 && startIfNeeded) {
    if (!CreateDirectories(Locations::Default().ServicesFolder()) || !SpawnSupervisor())
      return fail(ServiceError::ManagerUnavailable);
    const std::uint64_t end = MonotonicMillis() + kSupervisorStartMs;
    while ((fd = ConnectSupervisor()) < 0 && MonotonicMillis() < end) SleepMillis(10);
  }
  if (fd < 0) return fail(ServiceError::ManagerUnavailable);
  Json::Value message = request;
  // The acting user: inside a machine root users are names, so the supervisor
  // takes this one; outside it goes by the socket's peer credentials.
  message["user"] = Identity::Default().CurrentUserName();
  std::string buffer;
  std::optional<std::string> line;
  // A failed send leaves line empty and is reported as RequestTimeout as well.
  if (SendLine(fd, message)) line = ReadLine(fd, buffer, timeoutMs);
  ::close(fd);
  if (!line) return fail(ServiceError::RequestTimeout);
  auto reply = ParseLine(*line);
  // A reply that is not a JSON object is reported as ManagerUnavailable.
  if (!reply) return fail(ServiceError::ManagerUnavailable);
  // A missing "error" reads as 0; the code is stored and the reply returned either way, so callers
  // see both.
  const auto code = static_cast<ServiceError>((*reply).get("error", 0).asUInt());
  if (error) *error = code;
  return reply;
}

bool StopSupervisor(std::uint32_t timeoutMs) {
  const std::string lockPath = SupervisorLockPath();
  // No lock file is taken to mean no supervisor.
  if (!FileExists(lockPath)) return true;
  Json::Value request(Json::objectValue);
  request["op"] = "shutdown";
  ServiceError error = ServiceError::None;
  // The shutdown request never spawns a supervisor, and its result is ignored.
  SupervisorRequest(request, false, timeoutMs, &error);
  // Gone when its lock is free.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const std::uint64_t end = MonotonicMillis() + timeoutMs;
  bool free = false;
  while (!(free = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && MonotonicMillis() < end) SleepMillis(20);
  ::close(fd);
  return free;
}

}  // namespace os::detail
