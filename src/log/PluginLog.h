#pragma once
// The diagnostic log of the add-in and the settings program: one line per
// event, with time, thread, level and source position, into dated files in a
// per-user log folder whose total size is bounded. One object per process;
// every writer asks for it first and writes nothing when there is none.

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

enum PluginLogSink : unsigned {
  PLUGINLOG_SINK_DEBUGGER = 1,
  PLUGINLOG_SINK_FILE = 2,
  PLUGINLOG_SINK_CONSOLE = 4,
};

enum PluginLogLevel : int {
  PLUGINLOG_ERROR = 1,
  PLUGINLOG_WARNING = 2,
  PLUGINLOG_INFO = 4,
};

class PluginLog {
 public:
  static constexpr std::size_t kLineBufferSize = 4096;

  PluginLog(unsigned sinks, std::uint32_t maxFileSize, std::int64_t maxTotalSize, std::uint32_t levelMask);
  // Prepares the file sink (folder creation); false when the folder cannot be made.
  bool Open(const std::string& filePrefix, const std::string& folder);

  void Write(const char* sourceFile, int sourceLine, int level, const char* format, va_list args);

  const std::string& folder() const { return m_strFolder; }
  const std::string& currentFile() const { return m_strCurrentFile; }

 private:
  void ScanFolder();
  void AppendToFile(const std::string& line);

  unsigned m_nSinks;
  std::uint32_t m_nMaxFileSize;
  std::int64_t m_nMaxTotalSize;
  std::uint32_t m_nLevelMask;
  std::string m_strPrefix;
  std::string m_strFolder;
  std::string m_strCurrentFile;
  std::int64_t m_nTotalSize = 0;
  std::string m_strOldestFile;
  std::mutex m_lock;
};

// Creates the process-wide log once; a second call returns true and changes nothing.
bool CreatePluginLog(unsigned sinks, const std::string& filePrefix, const std::string& folder,
                     std::uint32_t maxFileSize, std::int64_t maxTotalSize, std::uint32_t levelMask);
PluginLog* GetPluginLog();
void WriteLog(PluginLog* log, const char* sourceFile, int sourceLine, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The usual call site: skip when there is no log.
#define PLUGIN_LOG(level, ...)                                   \
  do {                                                           \
    if (PluginLog* plugin_log_ = GetPluginLog())                 \
      WriteLog(plugin_log_, __FILE__, __LINE__, level, __VA_ARGS__); \
  } while (0)
#define LOG_ERROR(...) PLUGIN_LOG(PLUGINLOG_ERROR, __VA_ARGS__)
#define LOG_WARN(...) PLUGIN_LOG(PLUGINLOG_WARNING, __VA_ARGS__)
#define LOG_INFO(...) PLUGIN_LOG(PLUGINLOG_INFO, __VA_ARGS__)

// Settings of the two programs.
inline constexpr std::uint32_t kPluginLogMaxFileSize = 20623360u;
inline constexpr std::int64_t kPluginLogMaxTotalSize = 618700800;
inline constexpr std::uint32_t kPluginLogLevelMask = 255;
