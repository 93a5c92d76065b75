// Named kernel objects: how fast a Set in one process wakes a Wait in another
// (a round trip between two auto-reset events and a forked child), and the
// cost of uncontended operations within one process.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KernelObjects.h"

namespace {

// A private machine root for one benchmark run: no real runtime folder is touched.
class BenchRoot {
 public:
  BenchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) m_path = tmpl + "/";
    ::setenv("VELO_MACHINE_ROOT", m_path.c_str(), 1);
    ::setenv("VELO_USER", "bench", 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    ::unsetenv("VELO_MACHINE_ROOT");
    ::unsetenv("VELO_USER");
  }
  bool ok() const { return !m_path.empty(); }

 private:
  std::string m_path;
};

// One iteration: Set "ping", the child wakes and sets "pong", Wait "pong"
// returns. Two cross-process wake-ups per iteration.
void BM_EventRoundTripAcrossProcesses(benchmark::State& state) {
  BenchRoot root;
  auto& k = os::KernelObjects::Default();
  auto ping = k.CreateEvent("Global\\bench-ping", false, false);
  auto pong = k.CreateEvent("Global\\bench-pong", false, false);
  if (!root.ok() || !ping || !pong) {
    state.SkipWithError("cannot create the events");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    auto p = k.OpenEvent("Global\\bench-ping");
    auto q = k.OpenEvent("Global\\bench-pong");
    if (!p || !q) ::_exit(1);
    for (;;) {
      if (p->Wait(os::kInfinite) != os::WaitResult::Signaled) ::_exit(1);
      q->Set();
    }
  }
  if (child < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  for (auto _ : state) {
    ping->Set();
    if (pong->Wait(10000) != os::WaitResult::Signaled) {
      state.SkipWithError("the child did not answer");
      break;
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRoundTripAcrossProcesses)->UseRealTime();

void BM_EventSetWaitInProcess(benchmark::State& state) {
  BenchRoot root;
  auto event = os::KernelObjects::Default().CreateEvent("bench-event", false, false);
  if (!event) {
    state.SkipWithError("cannot create the event");
    return;
  }
  for (auto _ : state) {
    event->Set();
    benchmark::DoNotOptimize(event->Wait(os::kInfinite));
  }
}
BENCHMARK(BM_EventSetWaitInProcess);

void BM_MutexWaitReleaseInProcess(benchmark::State& state) {
  BenchRoot root;
  auto mutex = os::KernelObjects::Default().CreateMutex("bench-mutex", false);
  if (!mutex) {
    state.SkipWithError("cannot create the mutex");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(mutex->Wait(os::kInfinite));
    mutex->Release();
  }
}
BENCHMARK(BM_MutexWaitReleaseInProcess);

void BM_CreateAndCloseEvent(benchmark::State& state) {
  BenchRoot root;
  auto& k = os::KernelObjects::Default();
  for (auto _ : state) benchmark::DoNotOptimize(k.CreateEvent("Global\\bench-lifetime", true, false));
}
BENCHMARK(BM_CreateAndCloseEvent);

}  // namespace

BENCHMARK_MAIN();
