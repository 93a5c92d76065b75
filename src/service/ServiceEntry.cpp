// orra_bkupdserv's entry, command line and service control.

#include "ServiceEntry.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "FileSystem.h"
#include "Identity.h"
#include "KernelObjects.h"
#include "Locations.h"
#include "Process.h"
#include "ProgramInfo.h"
#include "ServiceControl.h"
#include "ServiceWorkers.h"
#include "Time.h"
#include "UpdateLog.h"

namespace {

constexpr std::uint32_t kStatusPollMs = 100;
// The stop's wait hint beyond the workers' grace: their ends and the log's close.
constexpr std::uint32_t kStopWorkHintMs = 2000;

unsigned Code(os::ServiceError e) { return static_cast<unsigned>(e); }

// The user whose profile holds this run's update log.
std::string g_logUser;

// Closes the update log. Its trim deletes files with this process's rights
// in a folder of the user's profile: only a real folder of that user is
// trimmed, and only while acting as that user.
void CloseServiceLog() {
  const os::Identity& identity = os::Identity::Default();
  const std::string folder = UpdateLog().folder();
  if (g_logUser.empty() || g_logUser == identity.ProcessUserName() || folder.empty()) {
    UpdateLog().CloseLog();
    return;
  }
  if (!os::IsPlainFolderOfUser(folder, g_logUser)) {
    BRISK_LOG(2, "log folder %s is not a plain folder of %s, not trimmed", folder.c_str(), g_logUser.c_str());
    UpdateLog().CloseLogKeepFolder();
    return;
  }
  auto acting = os::Identity::Default().ActAs(g_logUser);
  if (!acting) {
    UpdateLog().CloseLogKeepFolder();
    return;
  }
  UpdateLog().CloseLog();
}

// ---- service mode ------------------------------------------------------

// The service's state. Its main function runs on a thread of its own and
// the control handler on the dispatcher's: both hold `mutex` throughout, so
// a stop that comes while the service starts finds the workers recorded.
struct ServiceRuntime {
  std::mutex mutex;
  os::ServiceStatus status;
  std::unique_ptr<COutlookWorkers> workers;
  // Set by the handler when the stop's work is left to the main function's
  // thread (see ServiceCtrlHandler).
  std::unique_ptr<os::NamedEvent> stopRequested;
  bool stopped = false;
  ServiceTimings timings = LoadServiceTimings();
};

ServiceRuntime& TheService() {
  static ServiceRuntime state;
  return state;
}

void ReportStatus() {
  const os::ServiceError e = os::ServiceControl::Default().ReportStatus(kServiceName, TheService().status);
  if (e != os::ServiceError::None) BRISK_LOG(2, "SetServiceStatus failed errcode = %d", Code(e));
}

// Where the stop's work runs. On Windows the system's manager answers the
// stop's sender once the handler has returned, while the dispatcher returns
// (and the program ends) as soon as the service reports Stopped: reported
// from the handler, the process could end before that answer went out and
// the sender would get a broken pipe. So there the handler only reports
// StopPending, and the main function's thread, waiting for it, does the
// work; the program ends after that thread is done. The POSIX services
// supervisor answers the sender itself: the handler does the work.
#ifdef _WIN32
constexpr bool kStopOnMainThread = true;
#else
constexpr bool kStopOnMainThread = false;
#endif

// The stop's work: the workers end, the service reports Stopped, the log and
// the events close. Called with the runtime's mutex held.
void StopService(ServiceRuntime& s) {
  if (s.workers) s.workers->SignalStop();
  BRISK_LOG(4, "OUTLOOK_SERVICE_CONTROL_STOP");
  os::SleepMillis(s.timings.stopGraceMs);
  // The workers leave their waits at once; nothing of theirs outlives the
  // events and the log closed below.
  if (s.workers) s.workers->JoinWorkers();
  s.status.state = os::ServiceState::Stopped;
  s.status.exitCode = 0;
  s.status.checkPoint = 0;
  s.status.waitHintMs = 0;
  ReportStatus();
  CloseServiceLog();
  if (s.workers) s.workers->CloseEvents();
}

void ServiceCtrlHandler(os::ServiceControlCode code) {
  if (code != os::ServiceControlCode::Stop && code != os::ServiceControlCode::Shutdown) return;
  ServiceRuntime& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A second stop (a shutdown after a stop) finds nothing left to do.
  if (s.stopped) return;
  s.stopped = true;
  if (s.stopRequested) {
    s.status.state = os::ServiceState::StopPending;
    s.status.checkPoint = 1;
    s.status.waitHintMs = s.timings.stopGraceMs + kStopWorkHintMs;
    ReportStatus();
    s.stopRequested->Set();
    return;
  }
  StopService(s);
}

// A stand-alone instance, started by an ordinary user while no service ran,
// owns the named events with its user's security and its workers wait on
// them. The service ends it, as the removal command of an ordinary user
// does, and waits (bounded) until its events are gone: the service then
// creates them so that every user's add-in can set them, and its workers
// alone serve them, one updater per request.
void EndStandAloneInstance() {
  auto& objects = os::KernelObjects::Default();
  const auto present = [&objects] {
    for (const char* name : {kUpdateEventName, kRunningEventName}) {
      os::OpenResult r = os::OpenResult::NotFound;
      objects.OpenEvent(name, &r);
      if (r != os::OpenResult::NotFound) return true;
    }
    return false;
  };
  if (!present()) return;
  BRISK_LOG(4, "events of a stand-alone instance found, ending it");
  if (auto end = objects.OpenEvent(kStandAloneStopEventName)) end->Set();
  const std::uint64_t limit = os::MonotonicMillis() + kHandOverLimitMs;
  while (present() && os::MonotonicMillis() < limit) os::SleepMillis(kStatusPollMs);
  if (present()) BRISK_LOG(2, "events of a stand-alone instance still open after %u ms", kHandOverLimitMs);
}

void ServiceMain(const std::vector<std::string>&) {
  ServiceRuntime& s = TheService();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopped = false;
  s.stopRequested.reset();
  // Without it the handler does the stop's work itself.
  if (kStopOnMainThread) s.stopRequested = os::KernelObjects::Default().CreateAnonymousEvent(true, false);
  s.status = {};
  s.status.serviceType = os::kServiceOwnProcess | os::kServiceSharedProcess;
  s.status.state = os::ServiceState::StartPending;
  s.status.controlsAccepted = os::kAcceptStop | os::kAcceptShutdown;
  const os::ServiceError e = os::ServiceControl::Default().RegisterControlHandler(kServiceName, ServiceCtrlHandler);
  if (e != os::ServiceError::None) BRISK_LOG(2, "RegisterServiceCtrlHandler failed errcode = %d", Code(e));
  EndStandAloneInstance();
  // Recorded before the running state is reported.
  s.workers = std::make_unique<COutlookWorkers>(s.timings);
  s.status.state = os::ServiceState::Running;
  s.status.checkPoint = 0;
  s.status.waitHintMs = 1000;
  ReportStatus();
  BRISK_LOG(4, "service[%s] start", kServiceName);
  // The events are opened and set by the add-in in every user's session.
  s.workers->StartOutlookWorkers(true);
  if (!s.stopRequested) return;
  // Until the handler hands the stop over; the service runs till then.
  os::NamedEvent* stop = s.stopRequested.get();
  lock.unlock();
  stop->Wait(os::kInfinite);
  lock.lock();
  StopService(s);
}

void RunAsService() {
  const os::ServiceError e = os::ServiceControl::Default().RunServiceDispatcher(kServiceName, ServiceMain);
  if (e != os::ServiceError::None) BRISK_LOG(2, "StartServiceCtrlDispatcher failed errcode = %d", Code(e));
  ServiceRuntime& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.workers.reset();
}

// ---- stand-alone mode --------------------------------------------------

void RunStandAlone() {
  os::HideConsoleWindow();
  os::OpenResult result = os::OpenResult::Failed;
  // Created here rather than only opened, so that two instances starting at
  // once cannot both miss each other.
  auto owned = os::KernelObjects::Default().CreateEvent(kUpdateEventName, true, false, &result);
  if (result == os::OpenResult::Opened) {
    BRISK_LOG(4, "hRunning != NULL");
    return;
  }
  BRISK_LOG(4, "cmd: -i INSTALL_OUTLOOK, no admingroup, no running, so run orra_bkupd.exe!");
  COutlookWorkers workers;
  workers.StartOutlookWorkers(false);
  auto stop = os::KernelObjects::Default().CreateEvent(kStandAloneStopEventName, false, false);
  if (!stop) {
    // Nothing could ever end this instance: end now instead.
    BRISK_LOG(2, "CreateEvent for %s failed", kStandAloneStopEventName);
    return;
  }
  stop->Wait(os::kInfinite);
  // The workers end before the events and the log they use.
}

void EndStandAlone() {
  os::HideConsoleWindow();
  auto stop = os::KernelObjects::Default().OpenEvent(kStandAloneStopEventName);
  if (stop) stop->Set();
}

std::unique_ptr<os::ServiceManager> OpenManagerLogged(const char* format) {
  os::ServiceError e = os::ServiceError::None;
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All, &e);
  if (!manager) BRISK_LOG(2, format, Code(e));
  return manager;
}

}  // namespace

bool Install(ProductType) {
  bool exists = false;
  if (auto manager = OpenManagerLogged("OpenSCManager failed with errorcode = %d"))
    exists = manager->Open(kServiceName, os::ServiceAccess::Query) != nullptr;
  if (exists) {
    SetServiceState(kServiceName);
    return false;
  }
  auto manager = OpenManagerLogged("OpenSCManager failed with errorcode = %d");
  if (!manager) return false;
  os::ServiceConfig config;
  config.name = kServiceName;
  config.displayName = kServiceName;
  // Stored as one path: the install folder holds blanks.
  config.programPath = os::ProgramPath();
  config.serviceType = os::kServiceSharedProcess;
  config.startType = os::ServiceStartType::Automatic;
  os::ServiceError e = os::ServiceError::None;
  auto service = manager->Create(config, &e);
  if (!service) {
    BRISK_LOG(2, "CreateService failed with errorcode = %d", Code(e));
    return false;
  }
  service->SetDescription(kServiceDescription);
  service->Start();
  return true;
}

void SetServiceState(const std::string& serviceName) {
  os::ServiceError e = os::ServiceError::None;
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All, &e);
  if (!manager) {
    BRISK_LOG(2, "open SCManager error.");
    return;
  }
  auto service = manager->Open(serviceName, os::ServiceAccess::All, &e);
  if (!service) {
    BRISK_LOG(2, "OpenService error.");
    return;
  }
  auto status = service->QueryStatus(&e);
  if (!status) {
    BRISK_LOG(2, "Get Service state error.");
    return;
  }
  if (status->state == os::ServiceState::Running) return;
  if (service->Start() != os::ServiceError::None) {
    BRISK_LOG(2, "start serviceerror.");
    return;
  }
  const std::uint64_t end = os::MonotonicMillis() + kSetServiceStateLimitMs;
  for (;;) {
    status = service->QueryStatus();
    if (status && status->state == os::ServiceState::Running) {
      BRISK_LOG(4, "change service state success.");
      return;
    }
    if (os::MonotonicMillis() >= end) {
      BRISK_LOG(2, "service[%s] did not report running within %u ms.", serviceName.c_str(), kSetServiceStateLimitMs);
      return;
    }
    os::SleepMillis(kStatusPollMs);
  }
}

void RemoveService(const std::string& serviceName) {
  const char* name = serviceName.c_str();
  os::ServiceError e = os::ServiceError::None;
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All, &e);
  if (!manager) {
    BRISK_LOG(2, "when delete service[%s], OpenSCManager error .", name);
    return;
  }
  auto service = manager->Open(serviceName, os::ServiceAccess::All, &e);
  if (!service) {
    BRISK_LOG(4, "service[%s] did not install.", name);
    return;
  }
  auto status = service->QueryStatus(&e);
  if (!status) BRISK_LOG(3, "when delete service[%s], QueryServiceStatus error .", name);
  // The process reports Stopped a moment before it ends; whoever deletes the
  // program's files next (an uninstaller) needs it gone, so it is waited for too.
  const std::uint32_t pid = status ? status->processId : 0;
  const std::uint64_t end = os::MonotonicMillis() + kRemoveStopLimitMs;
  if (status && status->state == os::ServiceState::Running) {
    BRISK_LOG(4, "service[%s] is running.", name);
    os::ServiceStatus after;
    if (service->Control(os::ServiceControlCode::Stop, &after) != os::ServiceError::None) {
      BRISK_LOG(3, "when delete service[%s], ControlService error .", name);
    } else {
      // Bounded, and never a busy loop: a stopped status carries no wait hint.
      os::ServiceStatus current = after;
      while (current.state != os::ServiceState::Stopped && os::MonotonicMillis() < end) {
        os::SleepMillis(std::max<std::uint32_t>(current.waitHintMs, kStatusPollMs));
        auto next = service->QueryStatus();
        if (!next) break;
        current = *next;
      }
      if (current.state == os::ServiceState::Stopped) {
        BRISK_LOG(4, "service[%s] has been stopped.", name);
        const std::uint64_t now = os::MonotonicMillis();
        if (pid != 0 && now < end &&
            !os::Processes::Default().WaitForExit(pid, static_cast<std::uint32_t>(end - now)))
          BRISK_LOG(3, "service[%s] reported stopped but its process %u did not end.", name, pid);
      }
    }
  }
  service->Delete();
  BRISK_LOG(4, "delete service[%s] success.", name);
}

int ServiceProgramMain(const std::vector<std::string>& args) {
  {
    std::unique_ptr<os::Identity::Impersonation> acting;
    LogAsCurUser(acting);
    if (acting) {
      // The first line opens the log: in the console user's profile.
      g_logUser = os::Identity::Default().CurrentUserName();
      UpdateLog().SetProfileFolder(os::Locations::Default().ProfileFolder());
    }
    BRISK_LOG(4, "update server run");
  }
  const bool admin = IsMemberOfAdministratorsGroup();
  if (args.size() < 2) {
    RunAsService();
    return 0;
  }
  if (args[1] != "installoutlook") {
    BRISK_LOG(4, "argv[2]=%s, nothing to do!", args[1].c_str());
    return 0;
  }
  if (args[0] == "-i") {
    if (admin) {
      BRISK_LOG(4, "call Install(PT_OUTLOOK)");
      Install(PT_OUTLOOK);
    } else {
      RunStandAlone();
    }
    return 0;
  }
  BRISK_LOG(4, "argv[1]=%s, argv[2]=%s , nothing to do!", args[0].c_str(), args[1].c_str());
  if (admin) RemoveService(kServiceName);
  else EndStandAlone();
  return 0;
}
