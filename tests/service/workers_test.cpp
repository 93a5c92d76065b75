// The update worker inside this process, with the update event set before
// the worker first waits: deterministic where the end-to-end test depends on
// timing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  {
    COutlookWorkers workers;
    workers.StartOutlookWorkers(true);
    ASSERT_TRUE(workers.coreRunning());
    ASSERT_TRUE(velotest::WaitUntil([&] { return fs::exists(starts); }));
    // Reset before the updater was started.
    EXPECT_FALSE(event->IsSet());
    workers.JoinWorkers();
  }
  // Every start happened before the worker ended; let the started ones finish.
  ASSERT_TRUE(velotest::WaitUntil([] { return !os::Processes::Default().IsRunning("orra_bkupd.exe"); }));
  EXPECT_EQ(velotest::Slurp(starts), "admin 0\n");
}

// Every user may write the update event: one that shortens its file leaves
// the worker with a damaged event. The worker makes the event anew and goes
// on serving requests.
TEST(UpdateWorkerTest, ADamagedUpdateEventIsMadeAnew) {
  velotest::MachineRoot root("admin", true);
  const std::string updater = UpdaterProgramPath();
  fs::create_directories(fs::path(updater).parent_path());
  fs::copy_file(velotest::TestBinDir() + "service/child_updater", updater);
  const std::string file = root.path() + "run/objects/o.Orra_OutlookUpdateForOutlook";
  const std::string starts = root.path() + "updater-starts.txt";

  COutlookWorkers workers;
  workers.StartOutlookWorkers(true);
  ASSERT_TRUE(workers.coreRunning());
  ASSERT_TRUE(fs::exists(file));
  fs::resize_file(file, 0);
  // Made anew: a page again, and a request through it starts the updater.
  ASSERT_TRUE(velotest::WaitUntil([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
  auto event = os::KernelObjects::Default().OpenEvent(kUpdateEventName);
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->Set());
  EXPECT_TRUE(velotest::WaitUntil([&] { return fs::exists(starts); }));
  workers.JoinWorkers();
  ASSERT_TRUE(velotest::WaitUntil([] { return !os::Processes::Default().IsRunning("orra_bkupd.exe"); }));
  EXPECT_EQ(velotest::Slurp(starts), "admin 0\n");
}

}  // namespace
