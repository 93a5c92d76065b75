// A service program for the service control tests. Its files lie in its own
// folder, the one place that a test and a program started by the machine's
// service manager both know. It runs the dispatcher for the service name in
// child_service.name there (default "velotest") and appends what happens to
// service-events.txt there:
//   main <user>        its main function ran, as that user
//   args <a> <b> ...   the arguments its main function got
//   control <code>     its handler got that control
//   dispatcher <error> the dispatcher returned
//   user <user>        with child_service.user present: it runs as that
//                      user, and ends without trying the dispatcher
// With child_service.crash present it ends abruptly once running.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "FileSystem.h"
#include "Identity.h"
#include "Locations.h"
#include "ServiceControl.h"

namespace {

std::string Folder() { return os::Locations::Default().ProgramFolder(); }

void Note(const std::string& line) {
  // Binary: the same "\n" line ends on every platform.
  std::ofstream out(Folder() + "service-events.txt", std::ios::app | std::ios::binary);
  out << line << "\n";
}

}  // namespace

int main() {
  if (os::FileExists(Folder() + "child_service.user")) {
    Note("user " + os::Identity::Default().ProcessUserName());
    return 0;
  }
  auto name = os::ReadFile(Folder() + "child_service.name");
  std::string service = name && !name->empty() ? *name : "velotest";
  while (!service.empty() && (service.back() == '\n' || service.back() == '\r')) service.pop_back();
  auto& control = os::ServiceControl::Default();
  const os::ServiceError e = control.RunServiceDispatcher(service, [&](const std::vector<std::string>& args) {
    Note("main " + os::Identity::Default().ProcessUserName());
    std::string line = "args";
    for (const auto& a : args) line += " " + a;
    Note(line);
    os::ServiceStatus status;
    status.serviceType = os::kServiceOwnProcess | os::kServiceSharedProcess;
    status.state = os::ServiceState::StartPending;
    status.controlsAccepted = os::kAcceptStop | os::kAcceptShutdown;
    control.RegisterControlHandler(service, [&, status](os::ServiceControlCode code) mutable {
      Note("control " + std::to_string(static_cast<unsigned>(code)));
      if (code != os::ServiceControlCode::Stop && code != os::ServiceControlCode::Shutdown) return;
      status.state = os::ServiceState::Stopped;
      status.waitHintMs = 0;
      control.ReportStatus(service, status);
    });
    status.state = os::ServiceState::Running;
    status.waitHintMs = 1000;
    control.ReportStatus(service, status);
    if (os::FileExists(Folder() + "child_service.crash")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(3);
    }
  });
  Note("dispatcher " + std::to_string(static_cast<unsigned>(e)));
  return 0;
}
