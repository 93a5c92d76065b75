// The add-in's signal to the update service when the service is missing in
// part or in whole: logged, nothing created, nothing waited for.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KernelObjects.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "Process.h"
#include "UpdateService.h"

namespace {

using platformtest::LogCapture;

TEST(SignalUpdateService, WithoutTheServiceLogsEachMissingEventAndCreatesNone) {
  struct Case {
    const char* what;
    std::vector<const char*> present;  // events the (partial) service holds
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      {"no service at all", {}, {"update start fail", "repair start fail"}},
      {"only the running event", {kOutlookRunningEvent}, {"update start fail", "send repair event success!"}},
      {"only the update event", {kUpdateForOutlookEvent}, {"send update event success!", "repair start fail"}},
  };
  auto& objects = os::KernelObjects::Default();
  for (const auto& c : cases) {
    velotest::MachineRoot root("tester");
    std::vector<std::unique_ptr<os::NamedEvent>> held;
    for (const char* name : c.present)
      held.push_back(objects.CreateEvent(name, true, false, nullptr, os::ObjectSecurity::EveryUser));
    LogCapture log;
    // The install folder holds no service program: it cannot be started.
    SignalUpdateService(root.path() + "Program Files (x86)/Tessel/missing/");
    for (const char* line : c.lines) EXPECT_EQ(log.Count(line), 1u) << c.what << ": " << line;
    for (const auto& event : held) EXPECT_TRUE(event->IsSet()) << c.what << ": " << event->name();
    // The add-in never creates the service's events.
    for (const char* name : {kUpdateForOutlookEvent, kOutlookRunningEvent}) {
      bool ours = false;
      for (const char* p : c.present) ours = ours || std::string(p) == name;
      if (ours) continue;
      os::OpenResult r = os::OpenResult::Failed;
      EXPECT_FALSE(objects.OpenEvent(name, &r)) << c.what << ": " << name;
      EXPECT_EQ(r, os::OpenResult::NotFound) << c.what << ": " << name;
    }
    EXPECT_FALSE(os::Processes::Default().IsRunning(kUpdateServiceImage)) << c.what;
  }
}

}  // namespace
