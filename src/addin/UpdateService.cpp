#include "UpdateService.h"

#include <chrono>
#include <thread>

#include "KernelObjects.h"
#include "PluginLog.h"
#include "ProgramHelpers.h"

namespace {

// Sets one of the service's events; the add-in never creates them.
bool SetServiceEvent(const char* name) {
  auto event = os::KernelObjects::Default().OpenEvent(name);
  if (!event) return false;
  event->Set();
  return true;
}

}  // namespace

void SignalUpdateService(const std::string& installFolder, std::uint32_t eventWaitMs) {
  bool started = false;
  if (!IsProcessRunning(kUpdateServiceImage)) {
    const std::string program = installFolder + kUpdateServiceProgram;
    // "-i %s" with "installoutlook", as two arguments of the program.
    started = RunApplication(program, {"-i", "installoutlook"}, "", /*wait=*/false, kShowHide) != 0;
  }
  if (started) {
    // A service started just now needs a moment to create its events.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(eventWaitMs);
    while (!os::KernelObjects::Default().OpenEvent(kOutlookRunningEvent) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (SetServiceEvent(kUpdateForOutlookEvent)) {
    LOG_INFO("send update event success!");
  } else {
    LOG_ERROR("update start fail");
  }
  if (SetServiceEvent(kOutlookRunningEvent)) {
    LOG_INFO("send repair event success!");
  } else {
    LOG_ERROR("repair start fail");
  }
}
