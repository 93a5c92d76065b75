// The add-in as the mail client loads it, through the stand-in OUTLOOK.exe:
// the mail client's start with and without the add-in registered (wall time
// of the whole process, side by side), and the calls the mail client times
// against its one-second limit, as the stand-in measured them inside the
// process: OnConnection, GetCustomUI, and OnDisconnection while a login is
// still waiting for the service.
//
// Run from the build tree: bench/bench_addin_host (finds ../bin/OUTLOOK.exe
// and ../bin/VeloPlugins.dll); --benchmark_repetitions=N gives medians.

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Locations.h"
#include "Process.h"
#include "PluginsPlatform.h"
#include "SimMeetingServer.h"
#include "Time.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BinDir() {
  const std::string self = fs::canonical("/proc/self/exe").string();
  return fs::path(self).parent_path().parent_path().string() + "/bin/";
}

// A machine root of its own for the whole run.
struct Machine {
  Machine() {
    root = (fs::temp_directory_path() / ("velo-bench-host-" + std::to_string(os::CurrentProcessId()))).string() + "/";
    fs::create_directories(root + "etc");
    setenv("VELO_MACHINE_ROOT", root.c_str(), 1);
    setenv("VELO_USER", "bench", 1);
    std::ofstream(root + "etc/administrators") << "";
    std::ofstream(root + "etc/console_user") << "bench\n";
    dataFolder = root + "Users/bench/TesselOrraPlugins/";
    fs::create_directories(dataFolder + "bin");
    library = dataFolder + "bin/VeloPlugins.dll";
    fs::copy_file(BinDir() + "VeloPlugins.dll", library, fs::copy_options::overwrite_existing);
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  int Run(const std::vector<std::string>& args) {
    auto& processes = os::Processes::Default();
    const os::StartResult r = processes.Start(BinDir() + "OUTLOOK.exe", args);
    if (!r.started) return -1;
    auto code = processes.WaitForExit(r.pid, 60000);
    if (!code) {
      processes.Terminate(r.pid);
      processes.WaitForExit(r.pid, 5000);
      return -1;
    }
    return *code;
  }
  bool Register(bool install) {
    return Run({install ? "--regserver" : "--unregserver", library, "--user"}) == 0;
  }
  // Plays the scenario and returns the first add-in's record (null without one).
  Json::Value Play(const std::string& scenario) {
    std::ofstream(root + "scenario.json") << scenario;
    fs::remove(root + "report.json");
    Run({"--scenario", root + "scenario.json", "--report", root + "report.json"});
    Json::Value report;
    Json::Reader().parse(Slurp(root + "report.json"), report);
    return report["addins"].size() ? report["addins"][0] : Json::Value();
  }

  std::string root, dataFolder, library;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_MailClientStart_NoAddin(benchmark::State& state) {
  Machine& m = TheMachine();
  m.Register(false);
  for (auto _ : state) benchmark::DoNotOptimize(m.Play(R"({"version": 16})"));
}

void BM_MailClientStart_WithVeloPlugins(benchmark::State& state) {
  Machine& m = TheMachine();
  if (!m.Register(true)) {
    state.SkipWithError("registration failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.Play(R"({"version": 16})"));
  m.Register(false);
}

// One of the stand-in's own timings of the add-in, as manual time.
void Timed(benchmark::State& state, const std::string& scenario, const char* member) {
  Machine& m = TheMachine();
  if (!m.Register(true)) {
    state.SkipWithError("registration failed");
    return;
  }
  for (auto _ : state) {
    const Json::Value addin = m.Play(scenario);
    if (!addin.isMember(member)) {
      state.SkipWithError((std::string("no ") + member + " in the report").c_str());
      break;
    }
    state.SetIterationTime(addin[member].asDouble() / 1000.0);
  }
  m.Register(false);
}

void BM_OnConnection(benchmark::State& state) { Timed(state, R"({"version": 16})", "onConnectionMs"); }

void BM_GetCustomUI(benchmark::State& state) { Timed(state, R"({"version": 16})", "getCustomUIMs"); }

// A bound account whose lookup the service keeps waiting: the mail client
// shuts down while the login is in flight.
void BM_OnDisconnection_LoginInFlight(benchmark::State& state) {
  Machine& m = TheMachine();
  velosim::SimServerOptions options;
  options.certsFolder = m.root + "certs";
  velosim::SimMeetingServer server(options);
  velosim::SimFault slow;
  slow.delayMs = 20000;
  server.SetFault(velosim::SimInterface::Lookup, slow);
  if (!server.Start() || !server.WriteRequestInterfaces(m.dataFolder + "RequestInterfaces.ini")) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  {
    CPluginsPlatform platform;
    platform.Init(nullptr);
    platform.SaveAccount("bench", "bench pw");
  }
  Timed(state, R"({"version": 16, "steps": [{"do": "wait", "ms": 300}]})", "onDisconnectionMs");
  fs::remove(m.dataFolder + "Setting.ini");
}

// The user answers an invitation of the service while the service keeps the
// answer waiting: the mail client's thread spends this long in the change
// event (the host's own timing of the event). The answer goes into the outbox;
// its sender waits for the service on a thread of its own.
void BM_OnAppointmentItemChange_ServiceHanging(benchmark::State& state) {
  Machine& m = TheMachine();
  velosim::SimServerOptions options;
  options.certsFolder = m.root + "certs";
  velosim::SimMeetingServer server(options);
  server.AddAccount(velosim::MakeAccount("bench", "bench pw", 4242));
  velosim::SimFault hanging;
  hanging.delayMs = 60000;
  server.SetFault(velosim::SimInterface::ConfAnswer, hanging);
  if (!server.Start() || !server.WriteRequestInterfaces(m.dataFolder + "RequestInterfaces.ini")) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  {
    CPluginsPlatform platform;
    platform.Init(nullptr);
    platform.SaveAccountAndLogin("bench", "bench pw");
    platform.WaitLoginEnd();
    platform.GetHeartBeat().StopHeartBeat();
  }
  if (!m.Register(true)) {
    state.SkipWithError("registration failed");
    return;
  }
  const std::string scenario = R"({"version": 16, "items": [
      {"name": "weekly", "kind": "appointment", "uid": "meet.orra.example-4242-678",
       "start": "2031-05-01 10:00:00", "meetingStatus": "received", "responseStatus": "notResponded"},
      {"name": "invite", "kind": "meeting", "appointment": "weekly"}],
    "steps": [{"do": "wait", "ms": 1500}, {"do": "accept", "item": "invite"}, {"do": "wait", "ms": 200}]})";
  for (auto _ : state) {
    std::ofstream(m.root + "scenario.json") << scenario;
    fs::remove(m.root + "report.json");
    m.Run({"--scenario", m.root + "scenario.json", "--report", m.root + "report.json"});
    Json::Value report;
    Json::Reader().parse(Slurp(m.root + "report.json"), report);
    const Json::Value& step = report["steps"][1u];
    if (!step.isMember("itemChangeMs")) {
      state.SkipWithError("no itemChangeMs in the report");
      break;
    }
    state.SetIterationTime(step["itemChangeMs"].asDouble() / 1000.0);
  }
  m.Register(false);
  fs::remove(m.dataFolder + "Setting.ini");
  fs::remove(m.dataFolder + CAnswerOutbox::kFileName);
}

BENCHMARK(BM_MailClientStart_NoAddin)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_MailClientStart_WithVeloPlugins)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_OnConnection)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_GetCustomUI)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_OnDisconnection_LoginInFlight)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_OnAppointmentItemChange_ServiceHanging)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
