// A service program for the service control tests. It runs the dispatcher
// for the service name in <root>/child_service.name (default "velotest") and
// appends what happens to <root>/service-events.txt:
//   main <user>        its main function ran, as that user
//   control <code>     its handler got that control
//   dispatcher <error> the dispatcher returned
// With <root>/child_service.crash present it ends abruptly once running.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "FileSystem.h"
#include "Identity.h"
#include "Locations.h"
#include "ServiceControl.h"

namespace {

std::string Root() { return os::Locations::Default().MachineRoot(); }

void Note(const std::string& line) {
  std::ofstream out(Root() + "service-events.txt", std::ios::app);
  out << line << "\n";
}

}  // namespace

int main() {
  auto name = os::ReadFile(Root() + "child_service.name");
  std::string service = name && !name->empty() ? *name : "velotest";
  while (!service.empty() && (service.back() == '\n' || service.back() == '\r')) service.pop_back();
  auto& control = os::ServiceControl::Default();
  const os::ServiceError e = control.RunServiceDispatcher(service, [&](const std::vector<std::string>&) {
    Note("main " + os::Identity::Default().ProcessUserName());
    os::ServiceStatus status;
    status.serviceType = os::kServiceOwnProcess | os::kServiceSharedProcess;
    status.state = os::ServiceState::StartPending;
    status.controlsAccepted = os::kAcceptStop | os::kAcceptShutdown;
    control.RegisterControlHandler(service, [&, status](os::ServiceControlCode code) mutable {
      Note("control " + std::to_string(static_cast<unsigned>(code)));
      if (code != os::ServiceControlCode::Stop && code != os::ServiceControlCode::Shutdown) return;
      status.state = os::ServiceState::Stopped;
      control.ReportStatus(service, status);
    });
    status.state = os::ServiceState::Running;
    status.waitHintMs = 1000;
    control.ReportStatus(service, status);
    if (os::FileExists(Root() + "child_service.crash")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::_exit(3);
    }
  });
  Note("dispatcher " + std::to_string(static_cast<unsigned>(e)));
  return 0;
}
