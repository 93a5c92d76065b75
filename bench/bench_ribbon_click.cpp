// What a click on "Schedule Meeting" costs the mail client's UI thread until
// orra.exe is started (client installed and recent, account bound: every
// check of the click runs, the waiting dialog is armed, the request is built,
// logged and started), side by side with a bare start of a trivial program
// and of the client stand-in itself in the same run. Started processes are
// waited for outside the timed part.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <clocale>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "Locations.h"
#include "MeetingController.h"
#include "OrraDialog.h"
#include "OutlookModel.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "Process.h"
#include "Time.h"
#include "Window.h"

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "bench_ribbon_click";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    auto* a = new QApplication(argc, argv);
    std::setlocale(LC_ALL, locale.c_str());
    return a;
  }();
  return *app;
}

// Waits (untimed) until the started clients have ended, the way the bare
// starts below wait for theirs: blocked until the child is reaped. (Polling
// or sleeping instead leaves the processor idle or busy with other work when
// the next click starts, which alone changes a start's time several-fold on a
// shared machine.)
bool IsOurChild(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return parent == static_cast<long>(::getpid());
}

void WaitClientsGone() {
  for (const os::ProcessEntry& p : os::Processes::Default().List())
    if (p.imageName == "orra.exe" && IsOurChild(p.pid)) os::Processes::Default().WaitForExit(p.pid, 10000);
}

class NoFinish : public IOperationFinish {
 public:
  void OnOperateFinish(const std::string&, std::int32_t) override {}
};

// A machine root with the client stand-in installed (answering nothing, so
// each started client ends at once), a bound account, the plugin log, the
// reply window and the controller, as the add-in has them after connecting.
// One for the whole run: the plugin log is created once per process and keeps
// writing into the first root's folder.
class AddinWorld {
 public:
  AddinWorld() {
    qputenv("VELO_MACHINE_ROOT", m_root.path().toUtf8() + "/");
    qputenv("VELO_USER", "bench");
    const std::string folder = m_root.path().toStdString() + "/Program Files/Orra";
    const std::string orra = os::Locations::Default().ProgramFolder() + "../bin/orra.exe";
    os::StartOptions wait;
    wait.wait = true;
    const auto r = os::Processes::Default().Start(
        orra, {"--install", folder, "--version", "2.2.4.80", "--script", R"({"default": {"no_reply": true}})"}, wait);
    m_ok = r.started && r.exitCode == 0;
    const std::string profile = os::Locations::Default().ProfileFolder();
    CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", profile + "TesselOrraPlugins/VeloPluginsLog/",
                    kPluginLogMaxFileSize, kPluginLogMaxTotalSize, kPluginLogLevelMask);
    platform = std::make_unique<CPluginsPlatform>();
    platform->Init(nullptr);
    platform->SaveAccount("alice@example.com", "s3cret");
    controller = std::make_unique<CMeetingController>(*platform);
    os::WindowSystem::Default().RegisterWindowClass(CCOrraDialog::kClassName);
    window = std::make_unique<CCOrraDialog>(*platform, finish);
    m_ok = m_ok && window->Create();
    controller->SetReplyWindow(window.get());
  }
  ~AddinWorld() {
    if (getenv("KEEPLOG")) system(("cp -r " + m_root.path().toStdString() + "/Users/bench/TesselOrraPlugins/VeloPluginsLog /tmp/addin_benchlog").c_str());
    window.reset();
    controller.reset();
    platform.reset();
    qunsetenv("VELO_MACHINE_ROOT");
    qunsetenv("VELO_USER");
  }
  bool ok() const { return m_ok; }

  std::unique_ptr<CPluginsPlatform> platform;
  std::unique_ptr<CMeetingController> controller;
  NoFinish finish;
  std::unique_ptr<CCOrraDialog> window;

 private:
  QTemporaryDir m_root{QDir::tempPath() + "/velo-bench-click-XXXXXX"};
  bool m_ok = false;
};

AddinWorld* g_world = nullptr;

void BM_RibbonClickToOrraStarted(benchmark::State& state) {
  AddinWorld& world = *g_world;
  if (!world.ok()) {
    state.SkipWithError("cannot set up the add-in (build sim_orra)");
    return;
  }
  auto control = MakeComObject<simoutlook::SimRibbonControl>("CustomButton1");
  for (auto _ : state) {
    world.controller->OnCreateConf(control.get());
    state.PauseTiming();
    if (world.controller->m_nCurrentOperation != OP_CREATE) {
      state.SkipWithError("the click did not send a create request");
      break;
    }
    WaitClientsGone();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RibbonClickToOrraStarted)->UseRealTime();

void StartAndWait(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const os::StartResult r = os::Processes::Default().Start(program, args, {});
    state.PauseTiming();
    if (!r.started) {
      state.SkipWithError("cannot start the program");
      break;
    }
    os::Processes::Default().WaitForExit(r.pid, 10000);
    state.ResumeTiming();
  }
}

void BM_BareStartTrivialProgram(benchmark::State& state) { StartAndWait(state, "/bin/true", {}); }
BENCHMARK(BM_BareStartTrivialProgram)->UseRealTime();

void BM_BareStartClientStandIn(benchmark::State& state) {
  // The same program the click starts, with an argument it rejects at once.
  StartAndWait(state, os::Locations::Default().ProgramFolder() + "../bin/orra.exe", {"--install"});
}
BENCHMARK(BM_BareStartClientStandIn)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  App();
  {
    AddinWorld world;
    g_world = &world;
    benchmark::RunSpecifiedBenchmarks();
    g_world = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
