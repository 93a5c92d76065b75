// A program that ends while the platform's login or heartbeat is inside an
// exchange ends cleanly: exit status 0 (no crash, no sanitizer report), soon
// (the exchange is cancelled, not waited for), and without touching the
// working folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "INIFileHelper.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "Process.h"
#include "SimMeetingServer.h"

namespace {

using namespace std::chrono_literals;
using velosim::SimInterface;
namespace fs = std::filesystem;

TEST(PlatformExit, ProgramEndingWithARequestInFlightExitsCleanly) {
  platformtest::LogFolder();
  const struct {
    const char* mode;
    SimInterface slow;
    const char* inFlight;  // the log line of the exchange that was cut short
  } cases[] = {
      {"login", SimInterface::Lookup, "CPluginsPlatform::ThreadCallbackFunc():login cancelled"},
      {"heartbeat", SimInterface::HeartBeat, "CHeartBeat::ThreadCallbackFunc():end!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    velotest::MachineRoot root;
    velosim::SimMeetingServer server;
    ASSERT_TRUE(server.Start());
    server.AddAccount(velosim::MakeAccount("alice", "pw", 1001));
    velosim::SimFault slow;
    slow.delayMs = 12000;
    server.SetFault(c.slow, slow);
    const std::string data = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/";
    ASSERT_TRUE(server.WriteRequestInterfaces(data + "RequestInterfaces.ini"));
    CSettingInfoFile settings;
    settings.SetFile(data + "Setting.ini");
    ASSERT_TRUE(settings.SetAccountName("alice"));
    ASSERT_TRUE(settings.SetAccountPwd("pw"));
    const std::string work = root.path() + "work";
    fs::create_directories(work);

    os::StartOptions options;
    options.workingFolder = work;
    const auto start = std::chrono::steady_clock::now();
    const os::StartResult child =
        os::Processes::Default().Start(velotest::TestBinDir() + "/platform/child_exit", {c.mode}, options);
    ASSERT_TRUE(child.started) << child.error;
    const std::optional<int> status = os::Processes::Default().WaitForExit(child.pid, 20000);
    if (!status) os::Processes::Default().Terminate(child.pid);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0);
    // The service answers after 12 s: the exchange was cancelled, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_TRUE(fs::is_empty(work)) << "nothing may appear in the working folder";

    std::string logText;
    for (const auto& e : fs::directory_iterator(data + "VeloPluginsLog"))
      logText += velotest::Slurp(e.path().string());
    EXPECT_NE(logText.find(c.inFlight), std::string::npos) << logText;
    EXPECT_EQ(logText.find("RequestLookup() Login FAILED"), std::string::npos) << "a cancelled login is no failure";
    server.Stop();
  }
}

}  // namespace
