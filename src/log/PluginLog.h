#pragma once
// The diagnostic log of the add-in and the settings program: one line per
// event, with time, thread, level and source position, into dated files in a
// per-user log folder whose total size is bounded. One object per process;
// every writer asks for it first and writes nothing when there is none.
//
// Files are named "<prefix>_YYYY-MM-DD[hh-mm-ss].log" after the local time at
// which they were started. Each process starts a new file with its first line
// and never continues a file that exists already (another process's, or its
// own earlier one of the same second): the file is created exclusively, and
// when the name is taken the next second is tried. A file larger than the max
// file size is not continued. Before each line the folder's files are counted
// (a scan, reused while the folder's entries are unchanged, for at most a
// second); when this program's files (own prefix and a valid time in the name)
// exceed the max total size, the oldest one is deleted.
//
// Messages are printf-style UTF-8; lines are stored in the ANSI code page,
// with '?' for a character the page cannot hold. A line is at most
// kLineBufferSize bytes including its "\r\n"; a longer message is cut.
// Control characters of a message (CR, LF, the other C0 and C1 controls, the
// Unicode line separators) are written escaped: a logged value never starts
// a line of its own.
//
// The folder (made when missing) and the files are readable by their owner
// only: the lines carry account names.

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "FileSystem.h"

enum PluginLogSink : unsigned {
  PLUGINLOG_SINK_DEBUGGER = 1,  // standard error stands in for the debugger output here
  PLUGINLOG_SINK_FILE = 2,
  PLUGINLOG_SINK_CONSOLE = 4,   // standard output
};

enum PluginLogLevel : int {
  PLUGINLOG_ERROR = 1,
  PLUGINLOG_WARNING = 2,
  PLUGINLOG_INFO = 4,
};

class PluginLog {
 public:
  static constexpr std::size_t kLineBufferSize = 4096;
  // Longest file prefix, in bytes.
  static constexpr std::size_t kMaxPrefixLength = 260;

  PluginLog(unsigned sinks, std::uint32_t maxFileSize, std::int64_t maxTotalSize, std::uint32_t levelMask);
  PluginLog(const PluginLog&) = delete;
  PluginLog& operator=(const PluginLog&) = delete;

  // Prepares the file sink: with a folder, the files go there (created with
  // every missing parent); without one, `filePrefix` is the path of the file
  // itself. False when the prefix is too long or a folder cannot be made.
  bool Open(const std::string& filePrefix, const std::string& folder);

  void Write(const char* sourceFile, int sourceLine, int level, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));

  const std::string& folder() const { return m_strFolder; }
  // The file now being appended; empty until the first line. Read it only
  // while no other thread writes.
  const std::string& currentFile() const { return m_strCurrentFile; }

 private:
  std::string FormatLine(const char* sourceFile, int sourceLine, int level, const char* format, va_list args);
  // Whether the folder must be scanned again before this line.
  bool ScanIsStale();
  void ScanFolder();
  // The start time that the name of one of this program's files carries.
  bool StampOf(const std::string& name, std::int64_t& when);
  void DeleteOldestWhenOverLimit();
  // True when the line reached a file.
  bool AppendToFile(const std::string& line);
  // Creates the next file, with the line as its first content.
  bool StartNewFile(const std::string& line);

  unsigned m_nSinks;
  std::uint32_t m_nMaxFileSize;
  std::int64_t m_nMaxTotalSize;
  std::uint32_t m_nLevelMask;
  std::string m_strPrefix;
  std::string m_strFolder;
  std::string m_strCurrentFile;
  std::optional<std::uint64_t> m_nCurrentSize;  // of the current file, when known
  bool m_bFileOpen = false;  // Open accepted the folder: file lines may be written
  std::int64_t m_nTotalSize = 0;
  std::string m_strOldestFile;
  static constexpr std::int64_t kNoStamp = std::numeric_limits<std::int64_t>::min();
  static constexpr std::size_t kStampCacheLimit = 4096;
  std::unordered_map<std::string, std::int64_t> m_stampCache;
  // The last scan and the folder as it was then.
  static constexpr std::uint64_t kRescanAfterMs = 1000;
  bool m_bScanned = false;
  std::optional<os::ChangeStamp> m_folderStamp;
  std::uint64_t m_nLastScanMs = 0;
  std::mutex m_lock;
};

// Creates the process-wide log once; a second call returns true and changes
// nothing. False (and no log) when the log folder cannot be made; a later call
// may try again.
bool CreatePluginLog(unsigned sinks, const std::string& filePrefix, const std::string& folder,
                     std::uint32_t maxFileSize, std::int64_t maxTotalSize, std::uint32_t levelMask);
// The process-wide log, or nullptr. It is never destroyed, so threads still
// writing while the process ends are safe.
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
