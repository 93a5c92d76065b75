// Support for the bridge tests (the file name puts it into the test program).
#include "BridgeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "MachineRoot.h"
#include "PluginLog.h"
#include "Text.h"

namespace bridgetest {

// Start launches nothing: it records each call with its program, arguments and options, then
// reports success with the fixed pid 4242, or failure with pid 0 and an error naming the program,
// as startSucceeds says.
os::StartResult RecordingProcesses::Start(const std::string& program, const std::vector<std::string>& args,
                                          const os::StartOptions& options) {
  calls.push_back({program, args, options});
  os::StartResult r;
  r.started = startSucceeds;
  r.pid = startSucceeds ? 4242 : 0;
  if (!startSucceeds) r.error = "cannot start " + program;
  return r;
}

// List makes one entry per name in running, numbering pids upward from 100 in list order (three
// names give 100, 101 and 102), each owned by "tester".
std::vector<os::ProcessEntry> RecordingProcesses::List() {
  std::vector<os::ProcessEntry> out;
  std::uint32_t pid = 100;
  for (const auto& name : running) out.push_back({pid++, name, "tester"});
  return out;
}

// The comparison is exact or goes through os::EqualsNoCase, as the caller asks; an empty running
// list always gives false.
bool RecordingProcesses::IsRunning(const std::string& imageName, bool caseSensitive) {
  for (const auto& name : running)
    if (caseSensitive ? name == imageName : os::EqualsNoCase(name, imageName)) return true;
  return false;
}

// Only appends the URL to urls and reports success.
bool RecordingProcesses::OpenUrl(const std::string& url) {
  urls.push_back(url);
  return true;
}

// The earlier value and whether one existed are saved before overwriting, so the destructor can
// tell an unset variable from one that held text.
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  if (const char* v = std::getenv(name)) {
    m_had = true;
    m_old = v;
  }
  velotest::SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Passing nullopt removes the variable again when it did not exist before this object set it.
  velotest::SetEnv(m_name, m_had ? std::optional<std::string>(m_old) : std::nullopt);
}

namespace {

namespace fs = std::filesystem;

// Folder of the one shared log file, made once for the whole test program.
std::string g_logFolder;
// How many bytes of the current log file TakeLog has already returned.
std::size_t g_logOffset = 0;

// One log for the whole test program, outside every test's machine root
// (which goes away with its test).
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test; a failed ASSERT here fails setup when the file log cannot be
  // created.
  void SetUp() override {
    g_logFolder = velotest::MakeTempFolder("velo-bridge-log-");
    ASSERT_TRUE(CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", g_logFolder, kPluginLogMaxFileSize,
                                kPluginLogMaxTotalSize, kPluginLogLevelMask));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(g_logFolder, ec);
  }
};

// Registering during static initialisation lets gtest run SetUp before any test; gtest takes
// ownership of the environment.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

// Returns only the log text written since the previous call, or empty when no file log exists yet.
std::string TakeLog() {
  PluginLog* log = GetPluginLog();
  if (!log || log->currentFile().empty()) return {};
  const std::string text = velotest::Slurp(log->currentFile());
  // A file now shorter than what was already returned is read again from its start.
  if (text.size() < g_logOffset) g_logOffset = 0;
  std::string fresh = text.substr(g_logOffset);
  g_logOffset = text.size();
  return fresh;
}

}  // namespace bridgetest
