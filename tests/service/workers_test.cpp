// The update worker inside this process, with the update event set before
// the worker first waits: deterministic where the end-to-end test depends on
// timing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Identity.h"
#include "KernelObjects.h"
#include "MachineRoot.h"
#include "Process.h"
#include "ServiceWorkers.h"

namespace {

namespace fs = std::filesystem;

// Two requests set before the worker wakes are one request: the updater is
// started once.
TEST(UpdateWorkerTest, EventSetTwiceBeforeTheWorkerWakesStartsTheUpdaterOnce) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();
  velotest::MachineRoot root("admin", true);
  const std::string updater = UpdaterProgramPath();
  fs::create_directories(fs::path(updater).parent_path());
  fs::copy_file(velotest::TestBinDir() + "service/child_updater", updater);

  // The event as the service makes it, set twice by an ordinary user's process.
  auto event = os::KernelObjects::Default().CreateEvent(kUpdateEventName, true, false, nullptr,
                                                        os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(event);
  {
    auto bob = os::Identity::Default().ActAs("bob");
    ASSERT_TRUE(bob);
    os::StartOptions o;
    o.wait = true;
    const auto r = os::Processes::Default().Start(velotest::TestBinDir() + "service/child_event",
                                                  {kUpdateEventName, "2"}, o);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exitCode, 0);
  }
  ASSERT_TRUE(event->IsSet());

  const std::string starts = root.path() + "updater-starts.txt";
  // The event as the updater finds it when it starts: a request set from
  // then on must be a new request, so the reset has to come first.
  std::vector<bool> setAtStart;
  {
    COutlookWorkers workers(LoadServiceTimings(), [&](const std::string& program) {
      setAtStart.push_back(event->IsSet());
      return os::Processes::Default().Start(program, {});
    });
    workers.StartOutlookWorkers(true);
    ASSERT_TRUE(workers.coreRunning());
    ASSERT_TRUE(velotest::WaitUntil([&] { return fs::exists(starts); }));
    workers.JoinWorkers();
  }
  EXPECT_EQ(setAtStart, std::vector<bool>{false});
  // Every start happened before the worker ended; let the started ones finish.
  ASSERT_TRUE(velotest::WaitUntil([] { return !os::Processes::Default().IsRunning("orra_bkupd.exe"); }));
  EXPECT_EQ(velotest::Slurp(starts), "admin 0\n");
}

// Every user may write the two named events: one that shortens an event's
// file leaves its worker with a damaged event. Each worker makes its event
// anew and goes on serving requests through it.
TEST(UpdateWorkerTest, ADamagedEventIsMadeAnewByItsWorker) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();
  struct Case {
    const char* name;
    const char* file;
    bool mailClientRuns;  // the repair worker waits for its event only then
  };
  const std::vector<Case> cases = {
      {kUpdateEventName, "o.Orra_OutlookUpdateForOutlook", false},
      {kRunningEventName, "o.Orra-OutlookRunning", true},
  };
  for (const auto& c : cases) {
    velotest::MachineRoot root("admin", true);
    const std::string updater = UpdaterProgramPath();
    fs::create_directories(fs::path(updater).parent_path());
    fs::copy_file(velotest::TestBinDir() + "service/child_updater", updater);
    const std::string file = root.path() + "run/objects/" + c.file;
    const std::string starts = root.path() + "updater-starts.txt";
    std::uint32_t mailClient = 0;
    if (c.mailClientRuns) {
      const std::string image = root.path() + "Office/OUTLOOK.exe";
      fs::create_directories(fs::path(image).parent_path());
      fs::copy_file(velotest::TestBinDir() + "service/child_mailclient", image);
      mailClient = os::Processes::Default().Start(image, {}).pid;
      ASSERT_NE(mailClient, 0u) << c.name;
      ASSERT_TRUE(velotest::WaitUntil([] { return IsImageRunning(kOutlookImage); })) << c.name;
    }
    {
      // No repair in the time this takes: only the event is looked at.
      ServiceTimings timings;
      timings.repairWaitMs = 600000;
      COutlookWorkers workers(timings);
      workers.StartOutlookWorkers(true);
      ASSERT_TRUE(workers.coreRunning() && workers.repairRunning()) << c.name;
      ASSERT_TRUE(fs::exists(file)) << c.name;
      fs::resize_file(file, 0);
      // Made anew: a page again, and a request through it is served.
      ASSERT_TRUE(velotest::WaitUntil([&] { return fs::exists(file) && fs::file_size(file) > 0; })) << c.name;
      auto event = os::KernelObjects::Default().OpenEvent(c.name);
      ASSERT_TRUE(event) << c.name;
      ASSERT_TRUE(event->Set()) << c.name;
      if (c.mailClientRuns) {
        // The repair worker takes the announcement and resets the event.
        EXPECT_TRUE(velotest::WaitUntil([&] { return !event->IsSet(); })) << c.name;
      } else {
        EXPECT_TRUE(velotest::WaitUntil([&] { return fs::exists(starts); })) << c.name;
      }
      workers.JoinWorkers();
    }
    if (mailClient) {
      os::Processes::Default().Terminate(mailClient);
      os::Processes::Default().WaitForExit(mailClient, 5000);
    }
    ASSERT_TRUE(velotest::WaitUntil([] { return !os::Processes::Default().IsRunning("orra_bkupd.exe"); }));
    EXPECT_EQ(velotest::Slurp(starts), c.mailClientRuns ? "" : "admin 0\n") << c.name;
  }
}

}  // namespace
