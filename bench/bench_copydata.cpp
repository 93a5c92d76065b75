// Window messages between two processes: a copy-data block sent to a window
// of a child process and the procedure's result back (the Orra client's
// reply path), and a posted message acknowledged by the receiver (the
// settings program's notifications).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "Locations.h"
#include "Process.h"
#include "Time.h"
#include "Window.h"

namespace {

constexpr const char* kClass = "OutlookPlugin";
constexpr const char* kCaption = "BenchReplyWindow";

// The child: one window that answers a block with its size and ends on WM_CLOSE.
int Serve(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto& ws = os::WindowSystem::Default();
  ws.RegisterWindowClass(kClass);
  auto window = ws.CreateWindow(kClass, kCaption,
                                [](std::uint32_t msg, std::uintptr_t, std::intptr_t, const os::CopyDataView* cd)
                                    -> std::intptr_t {
                                  if (msg == os::kWmClose) QCoreApplication::quit();
                                  return cd ? static_cast<std::intptr_t>(cd->cbData) : 0;
                                });
  return window ? app.exec() : 2;
}

// A machine root of its own and the serving child, for one benchmark.
class Peer {
 public:
  Peer() {
    qputenv("VELO_MACHINE_ROOT", m_root.path().toUtf8() + "/");
    qputenv("VELO_USER", "bench");
    const auto r = os::Processes::Default().Start(os::Locations::Default().ProgramFolder() + "bench_copydata",
                                                  {"--serve"});
    m_pid = r.pid;
    const std::uint64_t end = os::MonotonicMillis() + 10000;
    while (r.started && !(m_window = os::WindowSystem::Default().FindWindow(kClass, kCaption)) &&
           os::MonotonicMillis() < end)
      os::SleepMillis(10);
  }
  ~Peer() {
    auto& p = os::Processes::Default();
    if (m_window) os::WindowSystem::Default().PostMessage(m_window, os::kWmClose, 0, 0);
    if (m_pid && !p.WaitForExit(m_pid, 5000)) p.Terminate(m_pid);
    qunsetenv("VELO_MACHINE_ROOT");
    qunsetenv("VELO_USER");
  }
  os::WindowHandle window() const { return m_window; }

 private:
  QTemporaryDir m_root;
  std::uint32_t m_pid = 0;
  os::WindowHandle m_window;
};

void BM_CopyDataRoundTripAcrossProcesses(benchmark::State& state) {
  Peer peer;
  if (!peer.window()) {
    state.SkipWithError("the serving child did not come up");
    return;
  }
  std::vector<char> block(static_cast<std::size_t>(state.range(0)), 'x');
  auto& ws = os::WindowSystem::Default();
  for (auto _ : state) {
    const os::SendResult r =
        ws.SendCopyData(peer.window(), {}, 0, block.data(), static_cast<std::uint32_t>(block.size()), 5000);
    if (!r.ok() || r.result != static_cast<std::intptr_t>(block.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 400 bytes is a typical reply (UTF-16 JSON); 64 KiB and 1 MiB for scale.
BENCHMARK(BM_CopyDataRoundTripAcrossProcesses)->Arg(400)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void BM_PostMessageAcrossProcesses(benchmark::State& state) {
  Peer peer;
  if (!peer.window()) {
    state.SkipWithError("the serving child did not come up");
    return;
  }
  auto& ws = os::WindowSystem::Default();
  for (auto _ : state) {
    if (!ws.PostMessage(peer.window(), 0x7E9, 5, 1)) {
      state.SkipWithError("post failed");
      break;
    }
  }
}
BENCHMARK(BM_PostMessageAcrossProcesses)->UseRealTime();

void BM_FindWindow(benchmark::State& state) {
  Peer peer;
  if (!peer.window()) {
    state.SkipWithError("the serving child did not come up");
    return;
  }
  auto& ws = os::WindowSystem::Default();
  for (auto _ : state) benchmark::DoNotOptimize(ws.FindWindow(kClass, kCaption));
}
BENCHMARK(BM_FindWindow)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
