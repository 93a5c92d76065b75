// Service control on POSIX: the caller's side talks to the supervisor
// (velo_services, started on demand), the service's side is the dispatcher
// that speaks to it over the channel it was started with.

#include "ServiceControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Identity.h"
#include "Text.h"
#include "posix/ServiceDetail.h"

namespace os {

namespace {

using detail::SupervisorRequest;

// Time for a request that the supervisor answers at once.
constexpr std::uint32_t kQuickRequestMs = 10000;
// Start and control wait for the service's program; the supervisor gives up
// on it after 30 s.
constexpr std::uint32_t kServiceRequestMs = 40000;

// Implements service control on POSIX in two halves. The caller's half (PosixServiceManager,
// PosixService) turns each operation into a one-line JSON request for the supervisor through
// SupervisorRequest, starts the supervisor only for operations that change something, and falls
// back to the on-disk service record when no supervisor answers. The service's half runs inside
// the service program: RunServiceDispatcher takes over the channel inherited from the supervisor,
// runs the service's main function on its own thread and passes each "control" line to the handler
// set by RegisterControlHandler, acknowledging each one. ReportStatus writes status on the same
// channel, and a Stopped state ends the dispatcher loop through a wake pipe; the process-wide
// Dispatcher, guarded by its mutex, is the state these three share.
void SetError(ServiceError* out, ServiceError e) {
  if (out) *out = e;
}

// Builds the request fields every per-service operation shares; callers add their own fields, such
// as "code" or "description", afterwards.
Json::Value Request(const char* op, const std::string& name) {
  Json::Value r(Json::objectValue);
  r["op"] = op;
  r["name"] = name;
  return r;
}

// A handle to one named service; access is checked here before any request, so a read-only handle
// gets AccessDenied without contacting the supervisor.
class PosixService : public Service {
 public:
  PosixService(std::string name, ServiceAccess access) : m_name(std::move(name)), m_access(access) {}

  const std::string& name() const override { return m_name; }

  std::optional<ServiceStatus> QueryStatus(ServiceError* error) override {
    ServiceError e = ServiceError::None;
    // A query never starts the supervisor: without one nothing runs.
    auto reply = SupervisorRequest(Request("status", m_name), false, kQuickRequestMs, &e);
    // No supervisor means nothing runs, so a live record is answered with a default-constructed
    // status that carries only the configured service type.
    if (!reply && e == ServiceError::ManagerUnavailable) {
      auto record = detail::ReadServiceRecord(m_name);
      if (!record || record->markedForDelete) {
        SetError(error, ServiceError::DoesNotExist);
        return std::nullopt;
      }
      ServiceStatus stopped;
      stopped.serviceType = record->config.serviceType;
      SetError(error, ServiceError::None);
      return stopped;
    }
    // Any other failure, or an error code inside the reply, gives nullopt with that code; only a
    // reply whose code is None is decoded.
    SetError(error, e);
    if (!reply || e != ServiceError::None) return std::nullopt;
    return detail::StatusFromJson((*reply)["status"]);
  }

  // Reads the record file directly, so this works whether or not a supervisor runs.
  std::optional<ServiceConfig> QueryConfig(ServiceError* error) override {
    auto record = detail::ReadServiceRecord(m_name);
    if (!record || record->markedForDelete) {
      SetError(error, ServiceError::DoesNotExist);
      return std::nullopt;
    }
    SetError(error, ServiceError::None);
    return record->config;
  }

  ServiceError Start() override {
    if (m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    ServiceError e = ServiceError::None;
    // true lets the supervisor be spawned; the reply body is dropped and only its error code is
    // returned.
    SupervisorRequest(Request("start", m_name), true, kServiceRequestMs, &e);
    return e;
  }

  ServiceError Control(ServiceControlCode code, ServiceStatus* status) override {
    // Callers may not send Shutdown; the dispatcher passes it to the handler itself when the
    // supervisor goes away. Interrogate alone is allowed on a read-only handle.
    if (code == ServiceControlCode::Shutdown) return ServiceError::InvalidParameter;
    if (code != ServiceControlCode::Interrogate && m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    Json::Value request = Request("control", m_name);
    request["code"] = static_cast<std::uint32_t>(code);
    ServiceError e = ServiceError::None;
    auto reply = SupervisorRequest(request, false, kServiceRequestMs, &e);
    // Without a supervisor the service cannot be running: a live record gives NotActive, a missing
    // or deleted one DoesNotExist.
    if (!reply && e == ServiceError::ManagerUnavailable) {
      auto record = detail::ReadServiceRecord(m_name);
      return record && !record->markedForDelete ? ServiceError::NotActive : ServiceError::DoesNotExist;
    }
    // The status is filled from any reply, even one whose error code is not None.
    if (reply && status) *status = detail::StatusFromJson((*reply)["status"]);
    return e;
  }

  ServiceError Delete() override {
    if (m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    ServiceError e = ServiceError::None;
    // Deletion goes through the supervisor, which is started if needed, rather than touching the
    // record here.
    SupervisorRequest(Request("delete", m_name), true, kQuickRequestMs, &e);
    return e;
  }

  ServiceError SetDescription(const std::string& description) override {
    if (m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    Json::Value request = Request("describe", m_name);
    request["description"] = description;
    ServiceError e = ServiceError::None;
    SupervisorRequest(request, true, kQuickRequestMs, &e);
    return e;
  }

 private:
  std::string m_name;
  ServiceAccess m_access;
};

class PosixServiceManager : public ServiceManager {
 public:
  // m_access is the access the manager was opened with; Create and Open check it.
  explicit PosixServiceManager(ServiceAccess access) : m_access(access) {}

  std::unique_ptr<Service> Create(const ServiceConfig& config, ServiceError* error) override {
    if (m_access != ServiceAccess::All) {
      SetError(error, ServiceError::AccessDenied);
      return nullptr;
    }
    // Name and program path are checked locally, so bad input fails before the supervisor is
    // contacted or spawned.
    if (!detail::ValidServiceName(config.name)) {
      SetError(error, ServiceError::InvalidName);
      return nullptr;
    }
    if (config.programPath.empty()) {
      SetError(error, ServiceError::InvalidParameter);
      return nullptr;
    }
    Json::Value request(Json::objectValue);
    request["op"] = "create";
    request["config"] = detail::ConfigToJson(config);
    ServiceError e = ServiceError::None;
    auto reply = SupervisorRequest(request, true, kQuickRequestMs, &e);
    SetError(error, e);
    if (!reply || e != ServiceError::None) return nullptr;
    // The creator already holds full manager access, so the new handle gets full access too.
    return std::make_unique<PosixService>(config.name, ServiceAccess::All);
  }

  std::unique_ptr<Service> Open(const std::string& name, ServiceAccess access, ServiceError* error) override {
    if (!detail::ValidServiceName(name)) {
      SetError(error, ServiceError::InvalidName);
      return nullptr;
    }
    // Existence is checked before access, so a missing service reports DoesNotExist even to a
    // caller who would be denied.
    auto record = detail::ReadServiceRecord(name);
    if (!record || record->markedForDelete) {
      SetError(error, ServiceError::DoesNotExist);
      return nullptr;
    }
    // Full access on a service needs both a full-access manager and an administrator identity;
    // lesser access needs neither.
    if (access == ServiceAccess::All && (m_access != ServiceAccess::All || !Identity::Default().IsAdministrator())) {
      SetError(error, ServiceError::AccessDenied);
      return nullptr;
    }
    SetError(error, ServiceError::None);
    // The record's own spelling of the name is kept; lookups ignore case, so it may differ from
    // the argument.
    return std::make_unique<PosixService>(record->config.name, access);
  }

 private:
  ServiceAccess m_access;
};

// ---- the service's side -------------------------------------------------

// One dispatcher per process, as the system has it.
struct Dispatcher {
  std::mutex mutex;
  // Socket inherited from the supervisor, or -1 when no dispatcher runs; RegisterControlHandler
  // and ReportStatus test it to tell whether one is active.
  int channel = -1;
  // Pipe whose write end ReportStatus writes to so that the dispatcher's poll wakes.
  int wake[2] = {-1, -1};
  std::string serviceName;
  // Copied under the mutex at each loop turn and called outside it.
  ServiceControlHandler handler;
  // Set by ReportStatus on Stopped and checked at the top of each dispatcher loop turn.
  bool stopped = false;
};

// Function-local static, built on first use and shared by every call in the process.
Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

class PosixServiceControl : public ServiceControl {
 public:
  std::unique_ptr<ServiceManager> OpenManager(ServiceAccess access, ServiceError* error) override {
    // Full manager access needs an administrator; the manager keeps the requested access for its
    // own later checks.
    if (access == ServiceAccess::All && !Identity::Default().IsAdministrator()) {
      SetError(error, ServiceError::AccessDenied);
      return nullptr;
    }
    SetError(error, ServiceError::None);
    return std::make_unique<PosixServiceManager>(access);
  }

  // Blocks until the service reports Stopped or the channel closes, and returns only after the
  // main thread has been joined.
  ServiceError RunServiceDispatcher(const std::string& serviceName, ServiceMainFunction main) override {
    const char* channelText = std::getenv(detail::kServiceChannelVariable);
    const char* nameText = std::getenv(detail::kServiceNameVariable);
    // Both variables must be set and the name must match ignoring case; a program run by hand
    // fails here.
    if (!channelText || !nameText || !EqualsNoCase(nameText, serviceName)) return ServiceError::NotStartedAsService;
    char* end = nullptr;
    const long fd = std::strtol(channelText, &end, 10);
    // strtol must consume the whole text, descriptors 0 to 2 are refused and F_GETFD checks the
    // descriptor is open: "7" passes if fd 7 is open, while "7x" and "2" are refused.
    if (!end || *end || fd < 3 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return ServiceError::NotStartedAsService;
    const int channel = static_cast<int>(fd);
    // Programs the service starts get neither the channel nor the belief
    // that they were started as a service.
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    ::unsetenv(detail::kServiceChannelVariable);
    ::unsetenv(detail::kServiceNameVariable);

    Dispatcher& d = TheDispatcher();
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // A second call while a dispatcher runs is refused.
      if (d.channel >= 0) return ServiceError::InvalidParameter;  // one dispatcher per process
      // The wake pipe is non-blocking so that the drain loop below stops once it is empty.
      if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) return ServiceError::NotStartedAsService;
      d.channel = channel;
      d.serviceName = serviceName;
      d.stopped = false;
    }
    // Announces which service has taken the channel before any control line is read.
    detail::SendRawLine(channel, "hello " + serviceName);

    // main runs on its own thread so that this thread stays free to read control lines.
    std::thread mainThread([main, serviceName] {
      if (main) main({serviceName});
    });

    std::string buffer;
    for (;;) {
      // Copying under the lock keeps a concurrent RegisterControlHandler from racing the call; a
      // handler set after the copy is used from the next turn.
      ServiceControlHandler handler;
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.stopped) break;
        handler = d.handler;
      }
      const auto nl = buffer.find('\n');
      if (nl == std::string::npos) {
        // Waits with no timeout; only channel data, a hangup or error, or a byte on the wake pipe
        // ends it.
        pollfd fds[2] = {{channel, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) break;
        // Draining the pipe lets the next poll block again; the stopped flag is then seen at the
        // top of the loop.
        if (fds[1].revents & POLLIN) {
          char scratch[64];
          while (::read(d.wake[0], scratch, sizeof scratch) > 0) {
          }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[1024];
        const ssize_t n = ::recv(channel, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero bytes means the peer closed, a negative count another error; 64 KiB buffered
        // without a newline is treated the same way.
        if (n <= 0 || buffer.size() > 65536) {
          // The supervisor is gone: the machine is going down for this service.
          if (handler) handler(ServiceControlCode::Shutdown);
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // One line is handled per turn, so the stopped flag is rechecked between lines.
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // "control <code> <sequence>"
      unsigned code = 0;
      unsigned long long seq = 0;
      // Lines not of this form are skipped without an ack; "control 1 42" calls the handler with
      // code 1 and then sends "ack 42".
      if (std::sscanf(line.c_str(), "control %u %llu", &code, &seq) != 2) continue;
      if (handler) handler(static_cast<ServiceControlCode>(code));
      // The ack follows the handler's return, so the supervisor's wait covers the handler's run
      // time.
      detail::SendRawLine(channel, "ack " + std::to_string(seq));
    }
    // After this the channel is -1, so a late ReportStatus from another thread gets InvalidHandle.
    mainThread.join();
    std::lock_guard<std::mutex> lock(d.mutex);
    ::close(d.channel);
    ::close(d.wake[0]);
    ::close(d.wake[1]);
    // Resetting to -1 lets a later RunServiceDispatcher run again.
    d.channel = d.wake[0] = d.wake[1] = -1;
    d.handler = nullptr;
    return ServiceError::None;
  }

  ServiceError RegisterControlHandler(const std::string& serviceName, ServiceControlHandler handler) override {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Only the running dispatcher's service, matched ignoring case, may set a handler.
    if (d.channel < 0 || !EqualsNoCase(d.serviceName, serviceName)) return ServiceError::NotInProgram;
    d.handler = std::move(handler);
    return ServiceError::None;
  }

  ServiceError ReportStatus(const std::string& serviceName, const ServiceStatus& status) override {
    Dispatcher& d = TheDispatcher();
    // Sending under the mutex keeps lines from several threads from interleaving on the channel.
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.channel < 0 || !EqualsNoCase(d.serviceName, serviceName)) return ServiceError::InvalidHandle;
    Json::Value message(Json::objectValue);
    message["status"] = detail::StatusToJson(status);
    if (!detail::SendLine(d.channel, message)) return ServiceError::ManagerUnavailable;
    // The flag is set before the wake byte, so the woken loop already sees it.
    if (status.state == ServiceState::Stopped) {
      d.stopped = true;
      const char one = 1;
      [[maybe_unused]] ssize_t n = ::write(d.wake[1], &one, 1);
    }
    return ServiceError::None;
  }
};

}  // namespace

// One static instance serves every caller in the process.
ServiceControl& ServiceControl::Default() {
  static PosixServiceControl control;
  return control;
}

}  // namespace os
