/*
 * Writes the update log. Each process run gets one new comma-separated file in a profile's log
 * folder, set up by the LogConfig.xml found from the program's path. Initialisation is lazy:
 * InitLog or the first Write or WriteError runs InitLocked, which reads the configuration, creates
 * the folder, the file and, when configured, a named mutex. A failed attempt is remembered for the
 * user the calling thread acts as. Each record passes the level filter, is formatted by
 * FormatLogRecord, converted to the ANSI code page and appended while m_lock and, when configured,
 * the named mutex are held. Each public member defined here except the constructor and destructor
 * takes m_lock first; the *Locked helpers expect it held.
 */
#include "UpdateLog.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "FileStream.h"
#include "FileSystem.h"
#include "Identity.h"
#include "KernelObjects.h"
#include "Locations.h"
#include "ProgramInfo.h"
#include "Text.h"
#include "UpdRegistry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogSubFolder = "TesselOrraPlugins/UpdateLog/";
constexpr std::int64_t kKeepSeconds = 1209600;  // 14 days
constexpr std::uint32_t kLockSliceMs = 200;

// Leading decimal digits with an optional sign, as the C runtime reads them.
std::int64_t LeadingInteger(const char* text) { return std::strtoll(text, nullptr, 10); }

// Tries a 512-byte stack buffer first; vsnprintf returns the full length it needed. For a
// 600-character message n is 600, so a 601-byte string is filled and cut back to 600 to drop the
// terminator. A separate va_copy is needed for each pass because vsnprintf consumes the list it is
// given.
std::string FormatMessage(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// Keeps the separator itself, so "src/updater/UpdateDriver.cpp" gives "/UpdateDriver.cpp", the
// form shown in the header's sample record.
std::string FromLastSeparator(const char* sourceFile) {
  if (!sourceFile) return {};
  const std::string s = sourceFile;
  const std::size_t pos = s.find_last_of("\\/");
  return pos == std::string::npos ? s : s.substr(pos);
}

// Puts the low 16 bits of the error number under 0x80070000, so an errno of 2 becomes 0x80070002.
std::int32_t FromErrno(int e) { return static_cast<std::int32_t>(0x80070000u | (static_cast<unsigned>(e) & 0xFFFFu)); }

}  // namespace

LogConfig ReadLogConfig(const std::string& path) {
  LogConfig config;  // the defaults of a missing or unreadable file
  pugi::xml_document doc;
  const std::optional<std::string> text = path.empty() ? std::nullopt : os::ReadFile(path);
  // An empty path, a file that cannot be read or XML that does not parse keeps the file defaults
  // of LogConfig.
  if (!text || !doc.load_buffer(text->data(), text->size())) return config;

  // Present and readable: a missing element takes its own default.
  config.processSecurity = false;
  config.logFolderSize = 0;
  config.logFolderCleanScale = 0.0;
  config.logLevel = 4;
  // pugixml may throw on an XPath query. When no LogConfig element exists the node is null, the
  // loop below does not run, and the element defaults set above are returned.
  pugi::xml_node root;
  try {
    root = doc.select_node("//LogConfig").node();
  } catch (const std::exception&) {
    return config;
  }
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    const char* text = child.text().get();
    if (name == "ProcessSecurity") {
      config.processSecurity = LeadingInteger(text) != 0;
    } else if (name == "LogFolderDir") {
      // Longer values are cut to 259 UTF-16 units.
      config.logFolderDir = os::TruncateUtf16Units(text, 259);
    } else if (name == "LogFolderSize") {
      config.logFolderSize = LeadingInteger(text);
    } else if (name == "LogFolderCleanScale") {
      config.logFolderCleanScale = std::strtod(text, nullptr);
    } else if (name == "LogLevel") {
      const std::int64_t level = LeadingInteger(text);
      // A level outside 0..6, for example "7", gives levelValid false and level 4. InitLocked then
      // fails with kLogInvalidArg.
      config.levelValid = level >= 0 && level <= 6;
      config.logLevel = config.levelValid ? static_cast<int>(level) : 4;
    }
  }
  return config;
}

std::string CsvQuote(std::string_view field) {
  // Quotes only a field that holds a space, comma, line feed or double quote. Each quote inside is
  // doubled, so a"b c becomes "a""b c".
  if (field.find_first_of(" ,\n\"") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string FormatLogRecord(const os::LocalTime& t, const char* module, const char* sourceFile, int line,
                            int level, const std::string& message) {
  // Carriage returns and line feeds in the message become spaces, so one record never spans two
  // lines.
  std::string text = message;
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  char head[64];
  std::snprintf(head, sizeof head, "%s:%03d , ", clock, t.millisecond);
  std::string out = head;
  out += CsvQuote(module ? module : "");
  out += " , \"";
  out += CsvQuote(FromLastSeparator(sourceFile));
  out += " : " + std::to_string(line) + "\" , " + std::to_string(level) + " , ";
  out += CsvQuote(text);
  out += "\r\n";
  return out;
}

std::string UpdateLogMutexName(const std::string& programFileName) {
  // A substring test, so a full path that contains one of these names also matches.
  for (const char* name : {"orra_bkupd.exe", "orra_bkupdserv.exe", "orra_RegBrisk.exe"})
    if (programFileName.find(name) != std::string::npos) return "Local\\Lumen_Kelp_Log_Mutex_For_update";
  return "Local\\Lumen_Kelp_Log_Mutex";
}

std::string UpdateLogFileName(const std::string& programFileName, const os::LocalTime& t) {
  // Drops the last four characters, meant for ".exe"; a name of four characters or fewer leaves an
  // empty stem. The result is then like "orra_bkupd_<date>[<time>].log".
  const std::string stem =
      programFileName.size() > 4 ? programFileName.substr(0, programFileName.size() - 4) : std::string();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.4d-%.2d-%.2d[%.2d-%.2d-%.2d-%.3d]", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return stem + "_" + stamp + ".log";
}

std::string LogConfigFolderFor(const std::string& programPath) {
  const std::string folder = os::DirName(programPath);  // ends with the separator
  std::string trimmed = folder;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const std::string folderName = os::BaseName(trimmed);
  // For ".../Suite/Update/orra_bkupd.exe", the folder's own name is "Update" once trailing
  // separators are removed, so ".../Suite/" is returned.
  if (os::EqualsNoCase(folderName, "Update") || programPath.find("Tessel Plug-in for") != std::string::npos)
    return os::DirName(trimmed);
  // Anywhere else only an administrator's setting counts.
  const bool outlook = programPath.find("OUTLOOK.EXE") != std::string::npos;
  return GetMachineInstallPath(InstallKeyOf(outlook ? Edition::Outlook : Edition::Office));
}

std::int32_t TrimLogFolder(const std::string& folder, std::int64_t limit, double scale) {
  return TrimLogFolderAt(folder, limit, scale, os::UnixTime());
}

std::int32_t TrimLogFolderAt(const std::string& folder, std::int64_t limit, double scale, std::int64_t nowUnix) {
  // Counts only the low 32 bits of each file's size, and only plain files.
  const auto folderSize = [&folder]() -> std::int64_t {
    std::int64_t total = 0;
    if (auto entries = os::ListDirectory(folder)) {
      for (const auto& e : *entries)
        if (!e.isDirectory) total += static_cast<std::int64_t>(e.size & 0xFFFFFFFFu);
    }
    return total;
  };
  if (folderSize() <= limit) return kLogOk;
  // With the defaults, a limit of 100000000 and a scale of 0.4 give a target of 60000000 bytes.
  const auto target = static_cast<std::int64_t>(static_cast<double>(limit) * (1.0 - scale));

  std::optional<std::vector<os::DirEntry>> entries = os::ListDirectory(folder);
  if (!entries) return kLogFail;
  const std::string base = os::WithTrailingSeparator(folder);
  for (const auto& e : *entries) {
    if (e.isDirectory) continue;
    const fs::path path = os::FsPath(base + e.name);
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    // A file whose write time cannot be read is kept. Any file within 14 days of now in either
    // direction is kept too, so the folder can stay above the target.
    if (!ec) {
      const auto sinceEpoch = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(written).time_since_epoch());
      const std::int64_t age = nowUnix - sinceEpoch.count();
      if (age > kKeepSeconds || age < -kKeepSeconds) {
        // The first file that cannot be removed ends the trim with its error code, or kLogFail
        // when none was given.
        if (!fs::remove(path, ec) || ec) return ec ? FromErrno(ec.value()) : kLogFail;
      }
    }
    // The folder is measured again after each entry, and trimming stops as soon as it falls below
    // the target.
    if (folderSize() < target) break;
  }
  return kLogOk;
}

void CUpdateLog::FileCloser::operator()(std::FILE* f) const {
  if (f) std::fclose(f);
}

CUpdateLog::CUpdateLog(std::string programPath, std::string profileFolder)
    : m_strProgramPath(std::move(programPath)), m_strProfileFolder(std::move(profileFolder)) {}

CUpdateLog::~CUpdateLog() = default;

std::int32_t CUpdateLog::InitLog() {
  std::lock_guard<std::mutex> guard(m_lock);
  return InitLocked();
}

std::int32_t CUpdateLog::InitLocked() {
  if (m_bInitialised) return kLogOk;
  const std::string caller = os::Identity::Default().CurrentUserName();
  // A different user gets kLogFail without a new attempt; the same user tries again on every call.
  if (m_failedInitUser && !os::EqualsNoCase(*m_failedInitUser, caller)) return kLogFail;
  const std::int32_t result = TryInitLocked();
  if (result == kLogOk)
    m_failedInitUser.reset();
  else
    m_failedInitUser = caller;
  return result;
}

std::int32_t CUpdateLog::TryInitLocked() {
  const std::string programPath = m_strProgramPath.empty() ? os::ProgramPath() : m_strProgramPath;

  const std::string configFolder = LogConfigFolderFor(programPath);
  // The configuration is read before the folder is known; its LogFolderDir is then overwritten, so
  // records always go under the profile.
  m_config = ReadLogConfig(configFolder.empty() ? std::string() : WithSeparator(configFolder) + "LogConfig.xml");

  // The account the process runs as, not a user the calling thread may act as.
  std::string profile = m_strProfileFolder;
  if (profile.empty())
    profile = os::Locations::Default().ProfileFolderOf(os::Identity::Default().ProcessUserName());
  m_strFolder = os::WithTrailingSeparator(profile) + kLogSubFolder;
  m_config.logFolderDir = m_strFolder;
  // The mutex is made before the level check. It is reset on each failure path below, so a failed
  // initialisation holds no handle.
  if (!os::IsDirectory(m_strFolder) && !os::CreateDirectories(m_strFolder)) return kLogFail;

  if (m_config.processSecurity) {
    m_processLock = os::KernelObjects::Default().CreateMutex(UpdateLogMutexName(os::BaseName(programPath)), false);
    if (!m_processLock) return kLogFail;
  }
  if (!m_config.levelValid) {
    m_processLock.reset();
    return kLogInvalidArg;
  }

  const std::string file = m_strFolder + UpdateLogFileName(os::BaseName(programPath), os::Now());
  // "x": only a file that does not exist yet; two runs of one program in the
  // same millisecond do not share a file.
  std::unique_ptr<std::FILE, FileCloser> f(os::OpenFile(file, "wbx").release());
  if (!f) {
    m_processLock.reset();
    return FromErrno(errno);
  }
  const std::string_view header = kUpdateLogHeader;
  // The flush puts the header on disk before any record.
  if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size() || std::fflush(f.get()) != 0) {
    m_processLock.reset();
    return kLogFail;
  }
  m_file = std::move(f);
  m_strFile = file;
  m_bInitialised = true;
  return kLogOk;
}

void CUpdateLog::CloseLog() {
  std::lock_guard<std::mutex> guard(m_lock);
  CloseLocked();
}

void CUpdateLog::CloseLogKeepFolder() {
  std::lock_guard<std::mutex> guard(m_lock);
  CloseLocked(false);
}

void CUpdateLog::SetProfileFolder(const std::string& profileFolder) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_strProfileFolder = profileFolder;
  // Takes effect at the next initialisation. An open log keeps its folder until it is closed.
  m_failedInitUser.reset();
}

void CUpdateLog::SetLockWaitLimitMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nLockWaitLimitMs = ms;
}

void CUpdateLog::CloseLocked(bool trim) {
  // Cleared even when the log was never open, so the next write tries again for any user.
  m_failedInitUser.reset();
  if (!m_bInitialised) return;
  m_processLock.reset();
  m_file.reset();
  m_bInitialised = false;
  // The trim runs after the file is closed and uses the last configuration read.
  if (trim) TrimLogFolder(m_strFolder, m_config.logFolderSize, m_config.logFolderCleanScale);
}

void CUpdateLog::Write(const char* module, const char* sourceFile, int line, int level, const char* format,
                       va_list args) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bInitialised && InitLocked() != kLogOk) return;
  // The level is tested only after initialisation, because the configured LogLevel is known only
  // then.
  if (level > m_config.logLevel) return;
  WriteLocked(module, sourceFile, line, level, FormatMessage(format, args));
}

void CUpdateLog::WriteError(std::int32_t code, const char* module, const char* sourceFile, int line) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bInitialised && InitLocked() != kLogOk) return;
  if (2 > m_config.logLevel) return;
  char text[32];
  // A code of 0x80004005 gives "Error 0x80004005.".
  std::snprintf(text, sizeof text, "Error 0x%08X.", static_cast<unsigned>(code));
  WriteLocked(module, sourceFile, line, 2, text);
}

void CUpdateLog::WriteLocked(const char* module, const char* sourceFile, int line, int level,
                             const std::string& message) {
  if (m_processLock) {
    // In slices, up to the limit: then the record is dropped.
    for (std::uint32_t waited = 0;; waited += kLockSliceMs) {
      if (waited >= m_nLockWaitLimitMs) return;
      const os::WaitResult r = m_processLock->Wait(std::min(kLockSliceMs, m_nLockWaitLimitMs - waited));
      // An abandoned mutex is owned by this thread as well, so the record is written.
      if (r == os::WaitResult::Signaled || r == os::WaitResult::Abandoned) break;
      if (r == os::WaitResult::Failed) return;
    }
  }
  const std::string record = FormatLogRecord(os::Now(), module, sourceFile, line, level, message);
  // The length is measured in UTF-16 units, and a record of 100000 units or more is dropped. When
  // the conversion to ANSI fails, the UTF-8 bytes are written as they are.
  if (os::Utf16Length(record) < kRecordBufferChars) {
    std::optional<std::string> ansi = os::Utf8ToAnsi(record);
    const std::string& bytes = ansi ? *ansi : record;
    if (std::fseek(m_file.get(), 0, SEEK_END) == 0) {
      std::fwrite(bytes.data(), 1, bytes.size(), m_file.get());
      std::fflush(m_file.get());
    }
  }
  if (m_processLock) m_processLock->Release();
}

namespace {

// Plain byte storage, so no destructor of the log runs when the process ends.
alignas(CUpdateLog) std::byte g_logStorage[sizeof(CUpdateLog)];

}  // namespace

CUpdateLog& UpdateLog() {
  // Built once, never destroyed (see the header).
  static CUpdateLog* log = std::construct_at(reinterpret_cast<CUpdateLog*>(g_logStorage));
  return *log;
}

std::int32_t InitLog() { return UpdateLog().InitLog(); }
void CloseLog() { UpdateLog().CloseLog(); }

void WriteLogRecord(const char* module, const char* sourceFile, int line, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UpdateLog().Write(module, sourceFile, line, level, format, args);
  va_end(args);
}

void WriteLogError(std::int32_t code, const char* module, const char* sourceFile, int line) {
  UpdateLog().WriteError(code, module, sourceFile, line);
}
