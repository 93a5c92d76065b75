#pragma once
// The plugin log of a platform test program: created once in a temporary
// folder (outside every machine root, which tests replace), and a capture of
// what was written since a point in time.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PluginLog.h"
#include "Time.h"

namespace platformtest {

inline std::string LogFolder() {
  static const std::string folder = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("velo-platform-log-" + std::to_string(os::CurrentProcessId()));
    fs::create_directories(dir);
    CreatePluginLog(PLUGINLOG_SINK_FILE, "plat", dir.string(), kPluginLogMaxFileSize, kPluginLogMaxTotalSize,
                    kPluginLogLevelMask);
    // Another test file may have made the log first.
    PluginLog* log = GetPluginLog();
    std::string f = log && !log->folder().empty() ? log->folder() : dir.string() + "/";
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    };
    static Cleanup cleanup{dir};
    return f;
  }();
  return folder;
}

// Every log file of the folder, oldest name first, joined.
inline std::string AllLogText() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(LogFolder(), ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

// What the log received after construction.
class LogCapture {
 public:
  LogCapture() : m_start(AllLogText().size()) {}
  std::string Text() const {
    const std::string all = AllLogText();
    return all.size() > m_start ? all.substr(m_start) : std::string();
  }
  bool Has(const std::string& piece) const { return Text().find(piece) != std::string::npos; }
  std::size_t Count(const std::string& piece) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
    return n;
  }

 private:
  std::size_t m_start;
};

}  // namespace platformtest
