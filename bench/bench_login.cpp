// One lookup-and-login exchange against the meeting-service stand-in on
// loopback: through the platform's server helper (libcurl in process, as the
// add-in does it) and, for comparison, the same two requests made with the
// curl command-line tool (one process per request). Wall time: the curl
// tool spends its CPU in child processes, which the process CPU clock misses.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FileSystem.h"
#include "LumenHttpRequest.h"
#include "Process.h"
#include "ServerHelper.h"
#include "SimMeetingServer.h"
#include "Time.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "bench";
// The space and the ampersand must be encoded in a form body, so this password exercises the body
// builder; both benchmarks log in with it.
constexpr const char* kPassword = "bench pw&1";

struct Fixture {
  Fixture() {
    folder = (fs::temp_directory_path() / ("velo-bench-login-" + std::to_string(os::CurrentProcessId()))).string();
    fs::create_directories(folder);
    velosim::SimServerOptions options;
    options.certsFolder = folder + "/certs";
    server = std::make_unique<velosim::SimMeetingServer>(options);
    velosim::SimAccount account;
    account.account = kAccount;
    account.password = kPassword;
    account.userId = 88;
    server->AddAccount(account);
    ok = server->Start() && server->WriteRequestInterfaces(folder + "/RequestInterfaces.ini");
    cookieFile = folder + "/cookie.txt";
    // These settings belong to the request class as a whole, so they hold for every request the
    // process makes afterwards, including those of the library benchmark.
    CLumenHttpRequest::SetCABundle(server->CaBundlePath());
    CLumenHttpRequest::SetCookieFile(cookieFile);
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::string folder, cookieFile;
  std::unique_ptr<velosim::SimMeetingServer> server;
  bool ok = false;
};

void BM_LoginExchange_Library(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  CAccountState account;
  CServerHelper helper(&account);
  helper.GetInterfaceFile().SetFile(f.folder + "/RequestInterfaces.ini");
  const std::string clientInfo = CServerHelper::MakeClientInfo("12345-54321-plug");
  for (auto _ : state) {
    LookupResult lookup;
    LoginResult login;
    // Both calls report success as 1; the login runs only after a successful lookup, and the first
    // failure ends the run.
    if (helper.RequestLookup(kAccount, lookup) != 1 || helper.RequestLogin(login, kAccount, kPassword, clientInfo) != 1) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(login.session_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginExchange_Library)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One request with the curl tool, with the options the client uses: the CA
// bundle, the cookie file, redirects, time-outs; the body is written to `out`.
bool CurlTool(const Fixture& f, const std::string& url, const std::string& body, const std::string& out,
              bool identity) {
  // -s silences progress while -S still prints errors; -b and -c read and write the same cookie
  // file, so cookies set by the lookup go along with the login.
  std::vector<std::string> args = {"-s", "-S", "-o", out, "--cacert", f.server->CaBundlePath(),
                                   "-b", f.cookieFile, "-c", f.cookieFile, "-L", "--max-redirs", "5",
                                   "--connect-timeout", "10", "-m", "30",
                                   "-H", "Content-Type:application/x-www-form-urlencoded",
                                   "--data-binary", body};
  // Only the login request asks for an uncompressed reply.
  if (identity) {
    args.push_back("-H");
    args.push_back("Accept-Encoding:identity");
  }
  args.push_back(url);
  os::StartOptions options;
  options.hidden = true;
  // With wait set, Start returns after curl exits and exitCode holds its status; a failed transfer
  // gives a non-zero code.
  options.wait = true;
  const os::StartResult r = os::Processes::Default().Start("curl", args, options);
  return r.started && r.exitCode == 0;
}

void BM_LoginExchange_CurlTool(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  // Both replies go to the same file, each request overwriting the last one.
  const std::string out = f.folder + "/reply.json";
  const std::string loginBody =
      CServerHelper::MakeLoginBody(kAccount, kPassword, CServerHelper::MakeClientInfo("12345-54321-plug"));
  const std::string lookupBody = CServerHelper::MakeLookupBody(kAccount);
  for (auto _ : state) {
    if (!CurlTool(f, f.server->UrlOf(velosim::SimInterface::Lookup), lookupBody, out, false)) {
      state.SkipWithError("curl lookup failed");
      break;
    }
    LookupResult lookup;
    // A missing reply file reads as empty text.
    if (CServerHelper::ParseLookupResponse(os::ReadFile(out).value_or(""), lookup) != 1) {
      state.SkipWithError("lookup reply rejected");
      break;
    }
    // The login URL is the cluster URL taken from the lookup reply plus the login path.
    if (!CurlTool(f, lookup.uc_cluster_url + velosim::kLoginPath, loginBody, out, true)) {
      state.SkipWithError("curl login failed");
      break;
    }
    LoginResult login;
    if (CServerHelper::ParseLoginResponse(os::ReadFile(out).value_or(""), login) != 1) {
      state.SkipWithError("login reply rejected");
      break;
    }
    benchmark::DoNotOptimize(login.session_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginExchange_CurlTool)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
