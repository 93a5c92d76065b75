/*
 * Runs the built programs through os::Processes::Default() with bounded waits: a process still
 * running after its limit is terminated and given 5 s more. For OUTLOOK.exe the scenario is
 * written to scenario.json in the folder and the report is read back from report.json. Also reads
 * .jsonl records and scans a root's log files for secrets in clear text.
 */
#include "SystemRun.h"

#include <filesystem>
#include <sstream>

#include <json/json.h>

#include "MachineRoot.h"
#include "Process.h"

namespace velotest {

namespace fs = std::filesystem;

// nullopt both when the start failed and when the limit passed. The 5 s wait after Terminate only
// reaps, and its result is discarded.
std::optional<int> RunProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto& processes = os::Processes::Default();
  const os::StartResult started = processes.Start(program, args);
  if (!started.started) return std::nullopt;
  auto code = processes.WaitForExit(started.pid, static_cast<std::uint32_t>(limit.count()));
  if (!code) {
    processes.Terminate(started.pid);
    processes.WaitForExit(started.pid, 5000);
  }
  return code;
}

std::uint32_t StartOutlook(const std::string& folder, const Json::Value& scenario) {
  const std::string file = folder + "scenario.json";
  Spit(file, Json::StyledWriter().write(scenario));
  std::error_code ec;
  // A stale report from an earlier run is removed, so a run that writes none yields none.
  fs::remove(folder + "report.json", ec);
  // FinishOutlook treats pid 0 as "did not start".
  return os::Processes::Default().Start(BinDir() + "OUTLOOK.exe", {"--scenario", file, "--report", folder + "report.json"}).pid;
}

HostRun FinishOutlook(std::uint32_t pid, const std::string& folder, std::chrono::milliseconds limit) {
  HostRun run;
  if (pid == 0) return run;
  auto& processes = os::Processes::Default();
  // On timeout exitCode stays -1.
  if (auto code = processes.WaitForExit(pid, static_cast<std::uint32_t>(limit.count()))) {
    run.exitCode = *code;
  } else {
    processes.Terminate(pid);
    processes.WaitForExit(pid, 5000);
  }
  // Slurp gives empty text for a missing report, and the parse result is not checked.
  Json::Reader().parse(Slurp(folder + "report.json"), run.report);
  return run;
}

HostRun PlayOutlook(const std::string& folder, const Json::Value& scenario, std::chrono::milliseconds limit) {
  return FinishOutlook(StartOutlook(folder, scenario), folder, limit);
}

Json::Value Step(const std::string& what, const std::string& key, const Json::Value& value) {
  Json::Value step(Json::objectValue);
  step["do"] = what;
  // With an empty key the step is just {"do": what}.
  if (!key.empty()) step[key] = value;
  return step;
}

std::vector<Json::Value> JsonLines(const std::string& path) {
  std::vector<Json::Value> out;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    Json::Value v;
    // Lines that do not parse, blank ones included, are skipped.
    if (Json::Reader().parse(line, v)) out.push_back(v);
  }
  return out;
}

std::vector<std::string> SecretsInLogs(const std::string& root, const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  std::error_code ec;
  // An iteration error ends the walk quietly, keeping what was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    const std::string folder = it->path().parent_path().filename().string();
    // A file counts as a log by its ".log" extension or by a parent folder whose name contains
    // "Log", as in ".../PluginLogs/a.txt".
    const bool log = it->path().extension() == ".log" || folder.find("Log") != std::string::npos;
    if (!log) continue;
    const std::string text = Slurp(path);
    for (const auto& secret : secrets) {
      if (!secret.empty() && text.find(secret) != std::string::npos) {
        found.push_back(path + ": " + secret);
        // Only the first secret found is reported for each file.
        break;
      }
    }
  }
  return found;
}

}  // namespace velotest
