#pragma once
// The update log of the updater and the update service: one comma-separated
// file per process run in the profile folder of the account the process runs
// as ("TesselOrraPlugins/UpdateLog/"), configured by "LogConfig.xml" in the
// install folder (level, lock mode, size limit of the folder). Records are
// stored in the ANSI code page; logging never fails its callers.
//
//   RecordDateTime,ModuleName,FileNameAndLineNum,LogLevel,Description
//   14:03:07:041 , Brisk , "/UpdateDriver.cpp : 88" , 4 , begin DoDownload
//
// Levels: 2 failure, 4 progress, 5 detail; a record is written when its level
// is at most the configured "LogLevel".

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Time.h"

namespace os {
class NamedMutex;
}

// Result codes of the log (HRESULT-style, as the rest of the updater reports).
inline constexpr std::int32_t kLogOk = 0;
inline constexpr std::int32_t kLogFail = static_cast<std::int32_t>(0x80004005u);        // E_FAIL
inline constexpr std::int32_t kLogInvalidArg = static_cast<std::int32_t>(0x80070057u);  // E_INVALIDARG
inline constexpr std::int32_t kLogOutOfMemory = static_cast<std::int32_t>(0x8007000Eu); // E_OUTOFMEMORY

struct LogConfig {
  bool processSecurity = false;       // named mutex (true) or an in-process lock
  std::string logFolderDir;           // read, then replaced by the per-user folder
  std::int64_t logFolderSize = 100000000;
  double logFolderCleanScale = 0.4;
  int logLevel = 4;
  bool levelValid = true;             // "LogLevel" was within 0..6 (else 4 is used)
};

// Reads "LogConfig.xml": the children of the first "LogConfig" element. A
// missing or unreadable file gives the file defaults, a missing element its
// element default (size 0, scale 0.0, level 4, no process lock).
LogConfig ReadLogConfig(const std::string& path);

// The record pieces, exposed for the tests that check the format.
std::string CsvQuote(std::string_view field);
inline constexpr const char* kUpdateLogHeader = "RecordDateTime,ModuleName,FileNameAndLineNum,LogLevel,Description\r\n";
// One record line (UTF-8, before the conversion to the ANSI code page).
std::string FormatLogRecord(const os::LocalTime& time, const char* module, const char* sourceFile, int line,
                            int level, const std::string& message);
// "Local\Lumen_Kelp_Log_Mutex_For_update" for the updater, the service and the
// registration helper, "Local\Lumen_Kelp_Log_Mutex" for any other program.
std::string UpdateLogMutexName(const std::string& programFileName);
// "<program without its last 4 characters>_YYYY-MM-DD[hh-mm-ss-mmm].log"
std::string UpdateLogFileName(const std::string& programFileName, const os::LocalTime& start);
// Where "LogConfig.xml" lies for a program at `programPath`: the install
// folder above the program's "Update" folder (or two levels above a program
// inside a "Tessel Plug-in for" folder), else the machine-wide install folder
// of the edition. Empty when none is known.
std::string LogConfigFolderFor(const std::string& programPath);

// Deletes plain files of `folder` whose last write lies more than 14 days from
// `now` (either direction) while the folder holds more than `limit` bytes,
// until it holds less than limit × (1 − scale). kLogOk or the failing code.
std::int32_t TrimLogFolder(const std::string& folder, std::int64_t limit, double scale);
std::int32_t TrimLogFolderAt(const std::string& folder, std::int64_t limit, double scale, std::int64_t nowUnix);

class CUpdateLog {
 public:
  static constexpr std::size_t kRecordBufferChars = 100000;

  // Empty arguments: the running program's path, and the profile folder of
  // the account the process runs as.
  explicit CUpdateLog(std::string programPath = {}, std::string profileFolder = {});
  ~CUpdateLog();
  CUpdateLog(const CUpdateLog&) = delete;
  CUpdateLog& operator=(const CUpdateLog&) = delete;

  std::int32_t InitLog();
  void CloseLog();
  // Closes without trimming the folder: for a caller that found the folder
  // unsafe to trim with its rights.
  void CloseLogKeepFolder();
  // The profile folder whose log folder the next initialisation uses (empty:
  // the process's account). The update service logs into the console user's.
  void SetProfileFolder(const std::string& profileFolder);
  void Write(const char* module, const char* sourceFile, int line, int level, const char* format, va_list args)
      __attribute__((format(printf, 6, 0)));
  void WriteError(std::int32_t code, const char* module, const char* sourceFile, int line);

  // The longest a record waits for the named mutex before it is dropped: a
  // process that holds the mutex for good must not stop this one's threads.
  void SetLockWaitLimitMs(std::uint32_t ms);

  bool initialised() const { return m_bInitialised; }
  const std::string& currentFile() const { return m_strFile; }
  const std::string& folder() const { return m_strFolder; }
  const LogConfig& config() const { return m_config; }

 private:
  std::int32_t InitLocked();
  std::int32_t TryInitLocked();
  void CloseLocked(bool trim = true);
  void WriteLocked(const char* module, const char* sourceFile, int line, int level, const std::string& message);

  struct FileCloser {
    void operator()(std::FILE* f) const;
  };

  std::string m_strProgramPath;
  std::string m_strProfileFolder;
  LogConfig m_config;
  std::string m_strFolder;
  std::string m_strFile;
  std::unique_ptr<std::FILE, FileCloser> m_file;
  std::unique_ptr<os::NamedMutex> m_processLock;
  bool m_bInitialised = false;
  std::uint32_t m_nLockWaitLimitMs = 5000;
  // After a failed initialisation: the user the calling thread acted as. Only
  // a thread acting as that user tries again, so that an attempt that failed
  // for a user is never repeated with more rights (by a thread of the service
  // account) in a folder that user controls.
  std::optional<std::string> m_failedInitUser;
  // Serialises the threads of this process (the critical section); the named
  // mutex above adds the processes that share its name.
  std::mutex m_lock;
};

// The process-wide log. It is never destroyed, so a thread still writing
// while the process ends is safe.
CUpdateLog& UpdateLog();
std::int32_t InitLog();
void CloseLog();
void WriteLogRecord(const char* module, const char* sourceFile, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// "Error 0x%08X." at level 2.
void WriteLogError(std::int32_t code, const char* module, const char* sourceFile, int line);

#define BRISK_LOG(level, ...) WriteLogRecord("Brisk", __FILE__, __LINE__, level, __VA_ARGS__)
#define UPDATE_LOG(level, ...) WriteLogRecord("Update", __FILE__, __LINE__, level, __VA_ARGS__)
#define UPDATE_LOG_ERROR(code) WriteLogError(code, "Update", __FILE__, __LINE__)
