// One heartbeat (a form post over HTTPS and its JSON reply) against the
// meeting-service stand-in on loopback, as the heartbeat thread sends it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "HeartBeat.h"
#include "LumenHttpRequest.h"
#include "SimMeetingServer.h"
#include "Time.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    folder = (fs::temp_directory_path() / ("velo-bench-heartbeat-" + std::to_string(os::CurrentProcessId()))).string();
    fs::create_directories(folder);
    velosim::SimServerOptions options;
    options.certsFolder = folder + "/certs";
    server = std::make_unique<velosim::SimMeetingServer>(options);
    server->AddAccount(velosim::MakeAccount("bench", "pw", 77));
    // ok records only whether the service started; the calls after it run either way.
    ok = server->Start();
    CLumenHttpRequest::SetCABundle(server->CaBundlePath());
    CLumenHttpRequest::SetCookieFile(folder + "/cookie.txt");
    session = server->IssueSession("bench");
  }
  ~Fixture() {
    // The service is destroyed before its folder, which holds its certificates, is removed.
    server.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::string folder;
  std::unique_ptr<velosim::SimMeetingServer> server;
  std::string session;
  bool ok = false;
};

void BM_HeartBeat(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  CHeartBeat heartBeat;
  // The user id 77 matches the account the fixture added, and the session is the one issued for
  // it.
  heartBeat.Init(f.server->UrlOf(velosim::SimInterface::HeartBeat), f.session, 77);
  for (auto _ : state) {
    if (!heartBeat.sendHeartBeatRequest()) {
      state.SkipWithError("heartbeat rejected");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeartBeat)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
