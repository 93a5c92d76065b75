// The update package over loopback, side by side with the tools a person
// would use instead: the two-phase download through HttpOperator::RequestDownload
// against the same exchange made with the curl command-line tool (one process
// per request), and the extraction through the updater against unzip. The
// package is about 50 MB. Wall time: the tools spend their CPU in child
// processes, which the process CPU clock misses.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DownloadTransport.h"
#include "FileSystem.h"
#include "Process.h"
#include "Text.h"
#include "SimUpdateServer.h"
#include "Time.h"
#include "UpdResult.h"
#include "UpdateSteps.h"

namespace {

namespace fs = std::filesystem;

// Shared by every benchmark: it builds a release folder holding one large payload and its
// manifest, starts the simulated update server on it, and downloads once so that later runs find
// the archive already prepared.
struct Fixture {
  Fixture() {
    // The process id in the name keeps concurrent runs apart; remove_all clears anything left by
    // an earlier run with the same id.
    folder = (fs::temp_directory_path() / ("velo-bench-update-" + std::to_string(os::CurrentProcessId()))).string();
    fs::remove_all(folder);
    fs::create_directories(folder + "/release/bin");
    fs::create_directories(folder + "/cache");
    // Logs and settings stay inside a machine root of their own.
    setenv("VELO_MACHINE_ROOT", (folder + "/root").c_str(), 1);
    // 66 MB of six-bit symbols: deflated, about 50 MB.
    {
      std::ofstream out(folder + "/release/bin/payload.dat", std::ios::binary);
      std::string block(1 << 20, '\0');
      std::uint64_t x = 88172645463325252ull;
      // 66 blocks of 1 << 20 bytes give 66 MiB; each byte is '0' plus the low six bits of a
      // shift-and-xor generator, so it runs from '0' (x & 63 == 0) to 'o' (x & 63 == 63).
      for (int i = 0; i < 66; ++i) {
        for (char& c : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>('0' + (x & 63));
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // The manifest names the single payload, the same path that `list` and the curl request ask
    // for.
    std::ofstream(folder + "/release/Config.xml") << "<release version=\"1\"><file path=\"bin/payload.dat\"/></release>";
    velosim::SimUpdateServerOptions options;
    options.releaseFolder = folder + "/release";
    server = std::make_unique<velosim::SimUpdateServer>(options);
    // A failed start leaves ok false, and every benchmark then skips with an error.
    ok = server->Start();
    address = "127.0.0.1:" + std::to_string(server->Port()) + "/package";
    archive = folder + "/cache/tmp.zip";
    // Prepare the server's archive once, so that every run measures the transfer.
    if (ok) ok = Download() == kUpdOk;
  }
  ~Fixture() {
    // The server is stopped before its release folder is removed; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    server.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::int32_t Download() {
    // The previous archive is deleted first, so each call writes the whole file again; the result
    // is RequestDownload's code, which callers compare with kUpdOk.
    os::DeleteFile(archive);
    HttpOperator http;
    int status = 0;
    return http.RequestDownload(address, "80", archive, list, &status, nullptr);
  }
  std::string folder, address, archive;
  std::vector<DownloadEntry> list{{"bin/payload.dat", "1"}};
  std::unique_ptr<velosim::SimUpdateServer> server;
  bool ok = false;
};

// A function-local static: built on first use, shared by all benchmarks and destroyed at process
// exit.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// Blocks until the child ends; it counts as success only when the process started and exited with
// 0, which curl's -f makes false for HTTP errors.
bool RunTool(const std::string& program, const std::vector<std::string>& args) {
  os::StartOptions options;
  options.wait = true;
  options.hidden = true;
  const auto r = os::Processes::Default().Start(program, args, options);
  return r.started && r.exitCode == 0;
}

// Matches the name case-insensitively and only when ':' follows it directly, then trims spaces
// around the value and a trailing CR; for example, "x-kelp-file-path:  /p.zip\r" gives "/p.zip".
// Returns an empty string when no line matches.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && os::EqualsNoCase(line.substr(0, name.size()), name) && line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return {};
}

void BM_PackageDownload_RequestDownload(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("stand-in did not start");
  for (auto _ : state) {
    if (f.Download() != kUpdOk) return state.SkipWithError("download failed");
  }
  // Throughput is taken as the iteration count times the size of the last archive written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(*os::FileSize(f.archive)));
}
BENCHMARK(BM_PackageDownload_RequestDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PackageDownload_CurlTool(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("stand-in did not start");
  const std::string base = "http://127.0.0.1:" + std::to_string(f.server->Port());
  const std::string headers = f.folder + "/curl-headers.txt";
  const std::string target = f.folder + "/cache/curl.zip";
  for (auto _ : state) {
    // The first phase posts the file list and keeps only the response headers; the second fetches
    // the path that the X-Kelp-File-Path header names.
    if (!RunTool("curl", {"-s", "-f", "-o", "/dev/null", "-D", headers, "--data-binary", "f=bin/payload.dat:1",
                          base + "/package/download?yhy_p=d"}))
      return state.SkipWithError("curl post failed");
    std::ifstream in(headers);
    std::stringstream text;
    text << in.rdbuf();
    const std::string path = HeaderValue(text.str(), "X-Kelp-File-Path");
    if (!RunTool("curl", {"-s", "-f", "-o", target, base + path})) return state.SkipWithError("curl get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(*os::FileSize(target)));
}
BENCHMARK(BM_PackageDownload_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PackageExtract_ExtractArchive(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("stand-in did not start");
  const std::string out = f.folder + "/extract-own/";
  for (auto _ : state) {
    // Each round extracts into an emptied folder, so no round finds files left by an earlier one;
    // the clearing is inside the timed loop.
    fs::remove_all(out);
    fs::create_directories(out);
    if (!ExtractArchive(f.archive, out)) return state.SkipWithError("extraction failed");
  }
}
BENCHMARK(BM_PackageExtract_ExtractArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PackageExtract_Unzip(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("stand-in did not start");
  const std::string out = f.folder + "/extract-unzip/";
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    // -o overwrites without asking and -q silences the listing.
    if (!RunTool("unzip", {"-q", "-o", f.archive, "-d", out})) return state.SkipWithError("unzip failed");
  }
}
BENCHMARK(BM_PackageExtract_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
