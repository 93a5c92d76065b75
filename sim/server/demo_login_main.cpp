// velo_demo_login: binds an account and logs in through the platform object
// against the meeting-service stand-in, lets the heartbeat run once, and
// prints Setting.ini and the log lines of the exchange.
//
//   velo_demo_login [--server BASEURL --ca CAFILE] [--account NAME] [--password PWD]
//
// Without --server a stand-in is started in this process. Runs only inside a
// machine root (VELO_MACHINE_ROOT), so no real user's files are touched.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Locations.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "SimMeetingServer.h"

namespace {

// Records the value the platform passes to onAfterLogin. It is atomic because main polls it while
// the platform reports it.
class DemoOwner : public IPlatformInterface {
 public:
  void onAfterLogin(std::int32_t value) override { m_value = value; }
  std::atomic<int> m_value{0};
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks `f` before sleeping, so a condition already true returns at once. Otherwise it re-checks
// every 50 ms and gives up once `limit` has passed.
bool WaitFor(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: velo_demo_login [--server BASEURL --ca CAFILE] [--account NAME] [--password PWD]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, ca, account = "demo.user@tessel.example", password = "Demo-Passw0rd!";
  // Every option takes a value. A trailing option without one, or an unknown option, ends with the
  // usage message and exit code 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--server") server = v;
    else if (a == "--ca") ca = v;
    else if (a == "--account") account = v;
    else if (a == "--password") password = v;
    else return Usage();
  }
  // --server and --ca must be given together or not at all.
  if (server.empty() != ca.empty()) return Usage();
  const char* root = std::getenv("VELO_MACHINE_ROOT");
  if (!root || !*root) {
    std::fprintf(stderr, "velo_demo_login: set VELO_MACHINE_ROOT to a scratch folder first\n");
    return 2;
  }

  std::unique_ptr<velosim::SimMeetingServer> local;
  if (server.empty()) {
    velosim::SimServerOptions options;
    options.certsFolder = std::string(root) + "/simcerts";
    local = std::make_unique<velosim::SimMeetingServer>(options);
    velosim::SimAccount acc;
    acc.account = account;
    acc.password = password;
    acc.userId = 4711;
    local->AddAccount(acc);
    std::string error;
    if (!local->Start(&error)) {
      std::fprintf(stderr, "velo_demo_login: stand-in did not start: %s\n", error.c_str());
      return 1;
    }
    server = local->BaseUrl();
    ca = local->CaBundlePath();
    std::printf("== meeting service stand-in on %s\n", server.c_str());
  }

  const std::string dataFolder = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/";
  const std::string logFolder = dataFolder + "VeloPluginsLog/";
  CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", logFolder, kPluginLogMaxFileSize, kPluginLogMaxTotalSize,
                  kPluginLogLevelMask);

  DemoOwner owner;
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  // This first Init only settles the install path, where the interface file is written next.
  platform.Init(&owner);
  // The deployment's interface file, in the install folder the platform chose.
  const std::string ini = platform.GetInstallPath() + "RequestInterfaces.ini";
  {
    std::ofstream out(ini, std::ios::binary | std::ios::trunc);
    // The same layout as SimMeetingServer::WriteRequestInterfaces, built here from the server and
    // CA that may have come from the command line.
    out << "[Interface]\r\nLookupInterface=" << server << velosim::kLookupPath << "\r\nCABundle=" << ca << "\r\n";
  }
  std::printf("== %s\n%s\n", ini.c_str(), ReadAll(ini).c_str());
  platform.Init(&owner);  // picks up the CA bundle

  platform.SaveAccount(account, password);
  std::printf("== bound account %s, logging in\n", account.c_str());
  platform.StartLogin();
  // Login counts as successful only when onAfterLogin reports 1 within 30 seconds.
  const bool loggedIn = WaitFor([&] { return owner.m_value.load() == 1; }, std::chrono::seconds(30));
  // With no plugin log the path is empty, so the heartbeat wait below reads nothing and times out.
  const std::string logFile = GetPluginLog() ? GetPluginLog()->currentFile() : std::string();
  // The heartbeat is judged by its success line in the log, and only waited for after a successful
  // login.
  const bool beat = loggedIn && WaitFor([&] { return ReadAll(logFile).find("CHeartBeat req succ!") != std::string::npos; },
                                        std::chrono::seconds(30));
  // The heartbeat is stopped before waiting for the login to end.
  platform.GetHeartBeat().StopHeartBeat();
  platform.WaitLoginEnd();

  std::printf("== login %s, heartbeat %s, session %s\n", loggedIn ? "succeeded" : "FAILED",
              beat ? "answered" : "NOT answered", platform.GetHeartBeat().IsSessionEnabled() ? "enabled" : "stopped");
  std::printf("\n== %sSetting.ini\n%s\n", dataFolder.c_str(), ReadAll(dataFolder + "Setting.ini").c_str());
  std::printf("== log %s\n%s\n", logFile.c_str(), ReadAll(logFile).c_str());
  if (local) std::printf("== the stand-in received %zu requests\n", local->Requests().size());
  // Exit code 0 needs both a login and an answered heartbeat.
  return loggedIn && beat ? 0 : 1;
}
