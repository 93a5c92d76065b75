// Cost of one plugin-log line: every line rescans the log folder and opens,
// extends and closes the file, so it grows with the number of files there.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "PluginLog.h"

namespace fs = std::filesystem;

static void BM_WriteLogLine(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  std::string tmpl = (fs::temp_directory_path() / "velo-bench-log-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string folder = tmpl + "/";
  for (int i = 0; i < existing; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "VeloPlugins_2020-01-01[%02d-%02d-%02d].log", i / 3600, i / 60 % 60, i % 60);
    std::ofstream(folder + name) << std::string(200, 'x');
  }

  PluginLog log(PLUGINLOG_SINK_FILE, kPluginLogMaxFileSize, kPluginLogMaxTotalSize, kPluginLogLevelMask);
  if (!log.Open("VeloPlugins", folder)) {
    state.SkipWithError("log folder");
    return;
  }
  for (auto _ : state) {
    WriteLog(&log, __FILE__, __LINE__, PLUGINLOG_INFO, "CHeartBeat::StartHeartBeat() session[%s] count[%d]",
             "abcdef", 42);
  }
  state.counters["files"] = existing;
  fs::remove_all(folder);
}
BENCHMARK(BM_WriteLogLine)->Arg(0)->Arg(30)->Arg(300);

BENCHMARK_MAIN();
