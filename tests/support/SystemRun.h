#pragma once
// Running the built programs from a test: bounded waits, a report read
// back, and the check that the logs of a machine root keep secrets out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace velotest {

// Starts `program` and waits for its exit code; a program still running
// after `limit` is killed (and waited for) and nullopt returned.
std::optional<int> RunProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// One run of the mail-client stand-in OUTLOOK.exe.
struct HostRun {
  int exitCode = -1;   // -1: it did not start or did not end in time
  Json::Value report;  // its --report, null when it wrote none
};
// Plays `scenario` with OUTLOOK.exe; the scenario and the report are files
// in `folder` (relative paths of the scenario are taken from there).
HostRun PlayOutlook(const std::string& folder, const Json::Value& scenario,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(90000));
// The same in two halves, for a test that acts while the scenario runs:
// StartOutlook gives the process id (0 when it did not start), FinishOutlook
// waits for it (killed after `limit`) and reads the report.
std::uint32_t StartOutlook(const std::string& folder, const Json::Value& scenario);
HostRun FinishOutlook(std::uint32_t pid, const std::string& folder,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(90000));
// A scenario step {"do": what, key: value}.
Json::Value Step(const std::string& what, const std::string& key = "", const Json::Value& value = Json::Value());

// The JSON records of a ".jsonl" file (one object a line) that parse; a
// missing file gives none.
std::vector<Json::Value> JsonLines(const std::string& path);

// The system's log files below `root` (plugin logs, update logs, the service
// supervisor's log, any "*.log"), each with the first of `secrets` it holds in
// clear text: "path: secret". Empty secrets are ignored.
std::vector<std::string> SecretsInLogs(const std::string& root, const std::vector<std::string>& secrets);

}  // namespace velotest
