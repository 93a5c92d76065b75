// What a click on "Schedule Meeting" costs the mail client's UI thread until
// orra.exe is started (client installed and recent, account bound: every
// check of the click runs, the waiting dialog is armed, the request is built,
// logged and started), side by side with a bare start of a trivial program
// and of the client stand-in itself in the same run. Started processes are
// waited for outside the timed part.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <clocale>
#include <memory>
#include <string>

#include "Locations.h"
#include "MeetingController.h"
#include "OrraDialog.h"
#include "OutlookModel.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "Process.h"
#include "ProgramHelpers.h"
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

// Waits (untimed) until the started clients have ended.
void WaitClientsGone() {
  const std::uint64_t end = os::MonotonicMillis() + 10000;
  while (IsProcessRunning("orra.exe") && os::MonotonicMillis() < end) os::SleepMillis(1);
}

class NoFinish : public IOperationFinish {
 public:
  void OnOperateFinish(const std::string&, std::int32_t) override {}
};

// A machine root with the client stand-in installed (answering nothing, so
// each started client ends at once), a bound account, the plugin log, the
// reply window and the controller, as the add-in has them after connecting.
class AddinWorld {
 public:
  AddinWorld() {
    App();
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
  QTemporaryDir m_root;
  bool m_ok = false;
};

void BM_RibbonClickToOrraStarted(benchmark::State& state) {
  AddinWorld world;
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

BENCHMARK_MAIN();
