// Service control on Windows: the system's service control manager for the
// caller's side, its dispatcher for the service's side. Failures carry the
// system's own error numbers, which ServiceError keeps.

#include "ServiceControl.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Text.h"
#include "Win32Detail.h"

namespace os {

namespace {

using detail::ForwardSlashes;
using detail::Narrow;
using detail::UniqueHandle;
using detail::Wide;

// Longest name ValidName accepts, counted in bytes of the UTF-8 text, not in characters.
constexpr std::size_t kMaxServiceName = 256;
// The manager gives a starting program this long to reach its dispatcher.
constexpr auto kStartHandOver = std::chrono::seconds(30);
// Interval between status polls in Start's wait, so at most 1500 polls fit in the 30 seconds.
constexpr auto kStartPoll = std::chrono::milliseconds(20);
// After the dispatcher has returned, the service's main gets this long to end.
constexpr DWORD kMainEndMs = 30000;

// Every error out-parameter in this file may be null, and the value is then dropped.
void SetError(ServiceError* out, ServiceError e) {
  if (out) *out = e;
}

// The system error number is cast straight into ServiceError, so its values are the system's own
// numbers.
ServiceError LastError() { return static_cast<ServiceError>(::GetLastError()); }

// A handle of the service manager or of a service.
class ScHandle {
 public:
  // Takes ownership of h; a null handle is allowed and is never closed.
  explicit ScHandle(SC_HANDLE h = nullptr) : m_h(h) {}
  ~ScHandle() {
    if (m_h) ::CloseServiceHandle(m_h);
  }
  // Not copyable, so each handle is closed once.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  SC_HANDLE m_h;
};

// The same rule as on every platform: not empty, not too long, no control
// characters and no path separators (the system refuses those too).
bool ValidName(const std::string& name) {
  // Bytes are tested unsigned, so UTF-8 bytes of 0x80 and above pass, while "My/Svc" or a name
  // holding a tab fails.
  if (name.empty() || name.size() > kMaxServiceName) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// A drive path ("C:\..." or "C:/...") or a network path.
bool IsAbsolutePath(const std::string& path) {
  // Accepts "C:\App" and "c:/App" but not "C:App", which is relative to that drive's current
  // folder.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
    return true;
  // Two leading separators of either kind mark a network path, and at least one more character is
  // required, so a bare pair is refused.
  return path.size() >= 3 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

// The manager is given command lines with backslashes, so Create converts before quoting.
std::string Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The stored command line back to the one program path: quotes removed,
// nothing split off (a path without quotes, as some managers store it, is
// taken whole).
std::string ProgramPathOf(const std::wstring& binaryPath) {
  // "\"C:\Program Files\App\app.exe\" -k x" gives "C:/Program Files/App/app.exe". An unquoted
  // "C:\App\app.exe -k" stays whole as "C:/App/app.exe -k". With no closing quote, everything
  // after the opening one is kept.
  std::string path = Narrow(binaryPath);
  if (path.size() >= 2 && path.front() == '"') {
    const std::size_t close = path.find('"', 1);
    path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return ForwardSlashes(path);
}

// Boot and system start types have no portable value of their own and read back as Automatic.
ServiceStartType StartTypeOf(DWORD start) {
  switch (start) {
    case SERVICE_DEMAND_START: return ServiceStartType::OnDemand;
    case SERVICE_DISABLED: return ServiceStartType::Disabled;
    default: return ServiceStartType::Automatic;  // boot, system and automatic start
  }
}

// OnDemand, and any value outside the enum, falls through to demand start.
DWORD SystemStartType(ServiceStartType start) {
  switch (start) {
    case ServiceStartType::Automatic: return SERVICE_AUTO_START;
    case ServiceStartType::Disabled: return SERVICE_DISABLED;
    case ServiceStartType::OnDemand: break;
  }
  return SERVICE_DEMAND_START;
}

// The state is cast straight to ServiceState, so it carries the system's numbers. processId is
// left for the caller to fill in.
ServiceStatus StatusOf(const SERVICE_STATUS& s) {
  ServiceStatus out;
  out.serviceType = s.dwServiceType;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.controlsAccepted = s.dwControlsAccepted;
  out.exitCode = s.dwWin32ExitCode;
  out.serviceExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHintMs = s.dwWaitHint;
  return out;
}

// info points into text, which lives until the call returns; an empty description is sent as an
// empty string.
ServiceError Describe(SC_HANDLE service, const std::string& description) {
  std::wstring text = Wide(description);
  SERVICE_DESCRIPTIONW info = {};
  info.lpDescription = text.data();
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return LastError();
  return ServiceError::None;
}

// Wraps one open service handle. m_access records what the caller asked for when opening. Each
// method that changes the service refuses with AccessDenied unless m_access is All, before any
// system call.
class Win32Service : public Service {
 public:
  Win32Service(SC_HANDLE handle, std::string name, ServiceAccess access)
      : m_handle(handle), m_name(std::move(name)), m_access(access) {}

  const std::string& name() const override { return m_name; }

  // The extended query is used to get the process id. Its fields are copied into a plain status so
  // that StatusOf is shared with Control.
  std::optional<ServiceStatus> QueryStatus(ServiceError* error) override {
    SERVICE_STATUS_PROCESS s = {};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(m_handle.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                                &needed)) {
      SetError(error, LastError());
      return std::nullopt;
    }
    SetError(error, ServiceError::None);
    SERVICE_STATUS plain = {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                            s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
    ServiceStatus status = StatusOf(plain);
    status.processId = s.dwProcessId;
    return status;
  }

  // The first call only learns the needed size and its failure is ignored. Up to four filled calls
  // follow, each after resizing to the newly reported size. Any other error, or a fourth failure,
  // returns the system error.
  std::optional<ServiceConfig> QueryConfig(ServiceError* error) override {
    DWORD needed = 0;
    ::QueryServiceConfigW(m_handle.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    // The configuration may grow between the two calls.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (::QueryServiceConfigW(m_handle.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                static_cast<DWORD>(buffer.size()), &needed))
        break;
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 3) {
        SetError(error, LastError());
        return std::nullopt;
      }
      buffer.resize(needed);
    }
    // Every string in the structure points into buffer, so all are converted before buffer goes
    // out of scope.
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    ServiceConfig config;
    config.name = m_name;
    config.displayName = c->lpDisplayName ? Narrow(c->lpDisplayName) : std::string();
    config.programPath = c->lpBinaryPathName ? ProgramPathOf(c->lpBinaryPathName) : std::string();
    config.serviceType = c->dwServiceType;
    config.startType = StartTypeOf(c->dwStartType);
    // The account is narrowed here, and LocalSystem is folded to empty below. This matches Create,
    // which passes a null account for an empty one.
    config.account = c->lpServiceStartName ? Narrow(c->lpServiceStartName) : std::string();
    // Empty stands for the machine's own account.
    if (EqualsNoCase(config.account, "LocalSystem") || EqualsNoCase(config.account, ".\\LocalSystem"))
      config.account.clear();
    // A failed description query yields empty text and does not fail the configuration query.
    config.description = Description();
    SetError(error, ServiceError::None);
    return config;
  }

  // The result is fixed once StartServiceW succeeds. The wait that follows never changes it, even
  // when it ends at the deadline or a status query fails.
  ServiceError Start() override {
    if (m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    if (!::StartServiceW(m_handle.get(), 0, nullptr)) return LastError();
    // The manager may answer before the program has reached its dispatcher:
    // wait (bounded) until it runs or has ended.
    const auto deadline = std::chrono::steady_clock::now() + kStartHandOver;
    while (std::chrono::steady_clock::now() < deadline) {
      SERVICE_STATUS_PROCESS s = {};
      DWORD needed = 0;
      if (!::QueryServiceStatusEx(m_handle.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                                  &needed))
        break;
      // Stops waiting once the service has left start-pending or a process has been assigned to
      // it.
      if (s.dwCurrentState != SERVICE_START_PENDING || s.dwProcessId != 0) break;
      std::this_thread::sleep_for(kStartPoll);
    }
    return ServiceError::None;
  }

  ServiceError Control(ServiceControlCode code, ServiceStatus* status) override {
    // Shutdown is the machine's to send.
    if (code == ServiceControlCode::Shutdown) return ServiceError::InvalidParameter;
    // Interrogate is the one control a read-only handle may send, matching the SERVICE_INTERROGATE
    // right that Open grants it.
    if (code != ServiceControlCode::Interrogate && m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    SERVICE_STATUS s = {};
    // The portable code is passed on as the system's control number unchanged.
    if (!::ControlService(m_handle.get(), static_cast<DWORD>(code), &s)) return LastError();
    if (status) *status = StatusOf(s);
    return ServiceError::None;
  }

  ServiceError Delete() override {
    if (m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    if (!::DeleteService(m_handle.get())) return LastError();
    return ServiceError::None;
  }

  ServiceError SetDescription(const std::string& description) override {
    if (m_access != ServiceAccess::All) return ServiceError::AccessDenied;
    return Describe(m_handle.get(), description);
  }

 private:
  // Same size-then-fill pattern as QueryConfig but with a single filled attempt; any failure gives
  // an empty string.
  std::string Description() const {
    DWORD needed = 0;
    ::QueryServiceConfig2W(m_handle.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    if (!needed) return {};
    std::vector<BYTE> buffer(needed);
    if (!::QueryServiceConfig2W(m_handle.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(), needed, &needed)) return {};
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
    return d->lpDescription ? Narrow(d->lpDescription) : std::string();
  }

  ScHandle m_handle;
  std::string m_name;
  // Set when opened; Create always passes All because it asked for SERVICE_ALL_ACCESS.
  ServiceAccess m_access;
};

class Win32ServiceManager : public ServiceManager {
 public:
  // access is what the manager was opened with, and it limits what Create and Open allow.
  Win32ServiceManager(SC_HANDLE handle, ServiceAccess access) : m_handle(handle), m_access(access) {}

  // Checks run in order (access, name, then path), so a read-only manager reports AccessDenied
  // even for a bad name.
  std::unique_ptr<Service> Create(const ServiceConfig& config, ServiceError* error) override {
    if (m_access != ServiceAccess::All) {
      SetError(error, ServiceError::AccessDenied);
      return nullptr;
    }
    if (!ValidName(config.name)) {
      SetError(error, ServiceError::InvalidName);
      return nullptr;
    }
    // One whole, absolute path: quoted, so that the manager never splits it
    // at a blank and starts some shorter path's program instead.
    if (!IsAbsolutePath(config.programPath) || config.programPath.find('"') != std::string::npos) {
      SetError(error, ServiceError::InvalidParameter);
      return nullptr;
    }
    const std::wstring name = Wide(config.name);
    const std::wstring display = Wide(config.displayName);
    // "C:/Program Files/App/app.exe" becomes "\"C:\Program Files\App\app.exe\"". A quote inside
    // the path was refused above because it would end the quoting early.
    const std::wstring command = Wide("\"" + Backslashes(config.programPath) + "\"");
    const std::wstring account = Wide(config.account);
    // An empty display name and an empty account are both passed as null; a null account means the
    // local system account.
    SC_HANDLE h = ::CreateServiceW(m_handle.get(), name.c_str(), display.empty() ? nullptr : display.c_str(),
                                   SERVICE_ALL_ACCESS, config.serviceType, SystemStartType(config.startType),
                                   SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                   account.empty() ? nullptr : account.c_str(), nullptr);
    if (!h) {
      SetError(error, LastError());
      return nullptr;
    }
    auto service = std::make_unique<Win32Service>(h, config.name, ServiceAccess::All);
    // A failed description does not undo creation, and the service is still returned with None.
    if (!config.description.empty()) service->SetDescription(config.description);
    SetError(error, ServiceError::None);
    return service;
  }

  std::unique_ptr<Service> Open(const std::string& name, ServiceAccess access, ServiceError* error) override {
    if (!ValidName(name)) {
      SetError(error, ServiceError::InvalidName);
      return nullptr;
    }
    // A manager opened read-only cannot hand out full access to a service.
    if (access == ServiceAccess::All && m_access != ServiceAccess::All) {
      SetError(error, ServiceError::AccessDenied);
      return nullptr;
    }
    // Read-only access gets exactly the rights the read paths here use: status, configuration and
    // interrogate.
    const DWORD rights = access == ServiceAccess::All
                             ? SERVICE_ALL_ACCESS
                             : SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE;
    SC_HANDLE h = ::OpenServiceW(m_handle.get(), Wide(name).c_str(), rights);
    if (!h) {
      SetError(error, LastError());
      return nullptr;
    }
    SetError(error, ServiceError::None);
    return std::make_unique<Win32Service>(h, name, access);
  }

 private:
  ScHandle m_handle;
  ServiceAccess m_access;
};

// ---- the service's side -------------------------------------------------

// One dispatcher per process, as the system has it.
struct Dispatcher {
  // Guards every field. Entry points copy what they need under it and call out without it.
  std::mutex mutex;
  // True from RunServiceDispatcher's setup until its cleanup; RegisterControlHandler and
  // ReportStatus require it.
  bool running = false;
  std::string serviceName;
  ServiceMainFunction main;
  ServiceControlHandler handler;
  // Null until RegisterControlHandler succeeds, and ReportStatus cannot report before that.
  SERVICE_STATUS_HANDLE status = nullptr;
  UniqueHandle mainEnded;  // set once the service's main has returned
};

// Built on first use and shared by the caller's thread and the threads the system calls in on.
Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

// The system runs this on a thread of its own.
void WINAPI ServiceMainEntry(DWORD argc, LPWSTR* argv) {
  // main and the event are copied under the lock and used without it. main may therefore call
  // RegisterControlHandler and ReportStatus, which take the same lock.
  Dispatcher& d = TheDispatcher();
  ServiceMainFunction main;
  HANDLE ended = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    main = d.main;
    ended = d.mainEnded.get();
  }
  std::vector<std::string> args;
  // Null entries become empty strings, so the count stays argc.
  for (DWORD i = 0; i < argc; ++i) args.push_back(argv && argv[i] ? Narrow(argv[i]) : std::string());
  if (main) main(args);
  // Lets RunServiceDispatcher stop waiting as soon as main has returned.
  if (ended) ::SetEvent(ended);
}

// The system calls this on the dispatcher's thread.
DWORD WINAPI ControlHandlerEntry(DWORD control, DWORD, void*, void*) {
  // Only codes from Stop to Shutdown, compared as system numbers, reach the handler; others are
  // answered as not implemented.
  if (control < static_cast<DWORD>(ServiceControlCode::Stop) || control > static_cast<DWORD>(ServiceControlCode::Shutdown))
    return ERROR_CALL_NOT_IMPLEMENTED;
  Dispatcher& d = TheDispatcher();
  ServiceControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    handler = d.handler;
  }
  // Called without the lock: the handler reports its status through us.
  if (handler) handler(static_cast<ServiceControlCode>(control));
  // With no handler registered, a control in range is still answered with NO_ERROR.
  return NO_ERROR;
}

class Win32ServiceControl : public ServiceControl {
 public:
  std::unique_ptr<ServiceManager> OpenManager(ServiceAccess access, ServiceError* error) override {
    // Read-only access can connect and list services, which is enough for Open with read rights
    // but not for Create.
    const DWORD rights =
        access == ServiceAccess::All ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, rights);
    if (!h) {
      SetError(error, LastError());
      return nullptr;
    }
    SetError(error, ServiceError::None);
    return std::make_unique<Win32ServiceManager>(h, access);
  }

  ServiceError RunServiceDispatcher(const std::string& serviceName, ServiceMainFunction main) override {
    Dispatcher& d = TheDispatcher();
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // A second call while one runs is refused without touching the running one's state.
      if (d.running) return ServiceError::InvalidParameter;  // one dispatcher per process
      // A fresh manual-reset event for each run; reset closes the one left from an earlier run.
      d.mainEnded.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!d.mainEnded) return LastError();
      d.running = true;
      d.serviceName = serviceName;
      d.main = std::move(main);
    }
    std::wstring name = Wide(serviceName);
    // The table points into name, which lives until this call returns and so outlasts the
    // dispatcher.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMainEntry}, {nullptr, nullptr}};
    // result stays None when the dispatcher ran. The wait for main afterwards is bounded at 30
    // seconds and does not change the result.
    ServiceError result = ServiceError::None;
    // Returns once the service has reported Stopped; fails at once
    // (NotStartedAsService) when the manager did not start this program.
    if (!::StartServiceCtrlDispatcherW(table)) result = LastError();
    else ::WaitForSingleObject(d.mainEnded.get(), kMainEndMs);
    // Clearing running lets a later call start a dispatcher again. serviceName and the event are
    // left until then.
    std::lock_guard<std::mutex> lock(d.mutex);
    d.running = false;
    d.handler = nullptr;
    d.main = nullptr;
    d.status = nullptr;
    return result;
  }

  ServiceError RegisterControlHandler(const std::string& serviceName, ServiceControlHandler handler) override {
    Dispatcher& d = TheDispatcher();
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // Names are compared without regard to case, so "MySvc" and "mysvc" match.
      if (!d.running || !EqualsNoCase(d.serviceName, serviceName)) return ServiceError::NotInProgram;
      d.handler = std::move(handler);
      // When a status handle already exists, only the handler is replaced and the system
      // registration is kept.
      if (d.status) return ServiceError::None;
    }
    // Registered without holding the lock; the handle is stored afterwards under it.
    SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(Wide(serviceName).c_str(), ControlHandlerEntry, nullptr);
    if (!h) return LastError();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.status = h;
    return ServiceError::None;
  }

  ServiceError ReportStatus(const std::string& serviceName, const ServiceStatus& status) override {
    Dispatcher& d = TheDispatcher();
    SERVICE_STATUS_HANDLE h = nullptr;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // No dispatcher, another service's name, or no status handle yet all give InvalidHandle.
      if (!d.running || !EqualsNoCase(d.serviceName, serviceName)) return ServiceError::InvalidHandle;
      h = d.status;
    }
    // The system's status handle comes with the control handler.
    if (!h) return ServiceError::InvalidHandle;
    SERVICE_STATUS s = {};
    // Fields map one to one back onto the system's structure, the reverse of StatusOf; processId
    // is not sent.
    s.dwServiceType = status.serviceType;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.controlsAccepted;
    s.dwWin32ExitCode = status.exitCode;
    s.dwServiceSpecificExitCode = status.serviceExitCode;
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHintMs;
    if (!::SetServiceStatus(h, &s)) return LastError();
    return ServiceError::None;
  }
};

}  // namespace

// One shared instance for the process, built on first use.
ServiceControl& ServiceControl::Default() {
  static Win32ServiceControl control;
  return control;
}

}  // namespace os
