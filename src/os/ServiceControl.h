#pragma once
// Services: programs that the machine starts and stops on its own, whatever
// user is signed in. Two sides:
//
//  - control: open the machine's service manager, create, open, query, start,
//    stop and delete services, set their description;
//  - service: the program that runs as a service hands its main function to
//    the dispatcher, registers a control handler that receives stop and
//    shutdown, and reports its status (start pending, running, stopped).
//
// Creating, starting, stopping, deleting and changing a service needs an
// administrator; querying does not. Error values are the numbers the system
// reports for these failures, so that a logged "errorcode = %d" means the same
// everywhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {

enum class ServiceError : std::uint32_t {
  None = 0,
  FileNotFound = 2,             // the service's program does not exist
  AccessDenied = 5,
  InvalidHandle = 6,            // status reported by a program that is no running service
  InvalidParameter = 87,
  InvalidName = 123,
  InvalidServiceControl = 1052,
  RequestTimeout = 1053,        // the service did not answer in time
  AlreadyRunning = 1056,
  InvalidServiceAccount = 1057,
  Disabled = 1058,
  DoesNotExist = 1060,
  CannotAcceptControl = 1061,
  NotActive = 1062,
  NotStartedAsService = 1063,   // the dispatcher runs in a program the manager did not start
  ProcessAborted = 1067,        // the service's process ended without reporting "stopped"
  LogonFailed = 1069,
  MarkedForDelete = 1072,
  NotInProgram = 1083,          // a handler registered for a service this program does not run
  Exists = 1073,
  ManagerUnavailable = 1722,    // the service manager cannot be reached
};

// What a handle may do: Query reads configuration and status; All also
// creates, starts, stops, deletes and changes (administrators only).
enum class ServiceAccess { Query, All };

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Service type bits of a configuration and of a status record.
inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kServiceSharedProcess = 0x20;

// Controls a service may accept (bits of ServiceStatus::controlsAccepted).
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// Control codes delivered to a service's handler. Shutdown comes only from
// the machine when it goes down; callers send Stop or Interrogate.
enum class ServiceControlCode : std::uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
};

enum class ServiceStartType { Automatic, OnDemand, Disabled };

struct ServiceConfig {
  std::string name;         // the key, compared without regard to case
  std::string displayName;
  // The program as one path: never split at a blank, started without arguments.
  std::string programPath;
  std::uint32_t serviceType = kServiceOwnProcess;  // own or shared process
  ServiceStartType startType = ServiceStartType::OnDemand;
  std::string account;      // empty: the machine's own system account
  std::string description;  // empty until set
};

struct ServiceStatus {
  std::uint32_t serviceType = kServiceOwnProcess;
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t exitCode = 0;
  std::uint32_t serviceExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
  // The service's process while it has one; 0 when it has none or the
  // system does not say (the POSIX service manager).
  std::uint32_t processId = 0;
};

// An open service.
class Service {
 public:
  virtual ~Service() = default;
  virtual const std::string& name() const = 0;
  virtual std::optional<ServiceStatus> QueryStatus(ServiceError* error = nullptr) = 0;
  virtual std::optional<ServiceConfig> QueryConfig(ServiceError* error = nullptr) = 0;
  // Starts the service without arguments; returns once its program has
  // handed over to the dispatcher (its state is then at least start pending).
  virtual ServiceError Start() = 0;
  // Sends Stop or Interrogate and waits for the handler to take it; `status`
  // gets the status after it.
  virtual ServiceError Control(ServiceControlCode code, ServiceStatus* status = nullptr) = 0;
  // Deletes the service; a running one goes when it has stopped.
  virtual ServiceError Delete() = 0;
  virtual ServiceError SetDescription(const std::string& description) = 0;
};

// An open connection to the machine's service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::unique_ptr<Service> Create(const ServiceConfig& config, ServiceError* error = nullptr) = 0;
  virtual std::unique_ptr<Service> Open(const std::string& name, ServiceAccess access,
                                        ServiceError* error = nullptr) = 0;
};

using ServiceMainFunction = std::function<void(const std::vector<std::string>& args)>;
using ServiceControlHandler = std::function<void(ServiceControlCode code)>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // All access needs an administrator (AccessDenied otherwise).
  virtual std::unique_ptr<ServiceManager> OpenManager(ServiceAccess access, ServiceError* error = nullptr) = 0;

  // Service side. Runs `main` on a thread of its own (arguments: the service
  // name) and delivers controls to the registered handler on the calling
  // thread; returns once the service has reported Stopped and its main has
  // returned. NotStartedAsService when the manager did not start this program.
  virtual ServiceError RunServiceDispatcher(const std::string& serviceName, ServiceMainFunction main) = 0;
  // Called by the service's main function.
  virtual ServiceError RegisterControlHandler(const std::string& serviceName, ServiceControlHandler handler) = 0;
  virtual ServiceError ReportStatus(const std::string& serviceName, const ServiceStatus& status) = 0;

  static ServiceControl& Default();
};

}  // namespace os
