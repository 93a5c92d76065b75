// What one client request costs the caller: building the JSON request alone,
// building it and starting the installed client stand-in (orra.exe), and, for
// comparison, starting a trivial program (/bin/true). The started processes
// are waited for outside the timed part.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <QTemporaryDir>

#include "OrraHelper.h"
#include "Locations.h"
#include "Process.h"

namespace {

// Forwards to the real process service and remembers what it started, so
// that each iteration can wait for its child untimed.
class TrackingProcesses : public os::Processes {
 public:
  explicit TrackingProcesses(bool really) : m_really(really) {}
  os::StartResult Start(const std::string& program, const std::vector<std::string>& args,
                        const os::StartOptions& options) override {
    if (!m_really) {
      os::StartResult r;
      r.started = true;
      return r;
    }
    os::StartResult r = m_real.Start(program, args, options);
    if (r.started) started.push_back(r.pid);
    return r;
  }
  std::vector<os::ProcessEntry> List() override { return m_real.List(); }
  bool IsRunning(const std::string& name, bool caseSensitive) override { return m_real.IsRunning(name, caseSensitive); }
  bool IsAlive(std::uint32_t pid) override { return m_real.IsAlive(pid); }
  std::optional<int> WaitForExit(std::uint32_t pid, std::uint32_t ms) override { return m_real.WaitForExit(pid, ms); }
  bool Terminate(std::uint32_t pid) override { return m_real.Terminate(pid); }
  bool OpenUrl(const std::string& url) override { return m_real.OpenUrl(url); }

  void WaitAll() {
    for (auto pid : started)
      if (!m_real.WaitForExit(pid, 10000)) m_real.Terminate(pid);
    started.clear();
  }
  std::vector<std::uint32_t> started;

 private:
  os::Processes& m_real = os::Processes::Default();
  bool m_really;
};

// A machine root with the client stand-in installed; it answers nothing, so
// each started client ends at once.
class InstalledClient {
 public:
  InstalledClient() {
    qputenv("VELO_MACHINE_ROOT", m_root.path().toUtf8() + "/");
    qputenv("VELO_USER", "bench");
    const std::string folder = m_root.path().toStdString() + "/Program Files/Orra";
    // The stand-in is built next to the deliverables: <build>/bin.
    const std::string orra = os::Locations::Default().ProgramFolder() + "../bin/orra.exe";
    os::StartOptions wait;
    wait.wait = true;
    const auto r = os::Processes::Default().Start(
        orra, {"--install", folder, "--version", "2.2.4.80", "--script", R"({"default": {"no_reply": true}})"}, wait);
    m_ok = r.started && r.exitCode == 0;
  }
  ~InstalledClient() {
    qunsetenv("VELO_MACHINE_ROOT");
    qunsetenv("VELO_USER");
  }
  bool ok() const { return m_ok; }

 private:
  QTemporaryDir m_root;
  bool m_ok = false;
};

void BM_BuildRequestOnly(benchmark::State& state) {
  InstalledClient client;
  std::string account = "alice@example.com", password = "s3cret";
  TrackingProcesses processes(false);
  COrraHelper helper(&account, &password, processes);
  for (auto _ : state) benchmark::DoNotOptimize(helper.RequestCreateConf("VeloPlugins", true));
}
BENCHMARK(BM_BuildRequestOnly);

void BM_BuildAndStartOrraRequest(benchmark::State& state) {
  InstalledClient client;
  if (!client.ok()) {
    state.SkipWithError("cannot install the client stand-in (build sim_orra)");
    return;
  }
  std::string account = "alice@example.com", password = "s3cret";
  TrackingProcesses processes(true);
  COrraHelper helper(&account, &password, processes);
  for (auto _ : state) {
    helper.RequestCreateConf("VeloPlugins", true);
    state.PauseTiming();
    if (processes.started.empty()) {
      state.SkipWithError("orra.exe did not start");
      break;
    }
    processes.WaitAll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildAndStartOrraRequest)->UseRealTime();

void BM_StartTrivialProgram(benchmark::State& state) {
  TrackingProcesses processes(true);
  for (auto _ : state) {
    processes.Start("/bin/true", {}, {});
    state.PauseTiming();
    processes.WaitAll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartTrivialProgram)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
