#include "PluginLog.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "FileSystem.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr const char* kLogExtension = "log";
// How many later seconds are tried for a new file name before the line is
// given up (each try is one existence check).
constexpr int kMaxNameTries = 3600;

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  return (m >= 1 && m <= 12) ? kDays[m - 1] : 31;
}

void AddOneSecond(os::LocalTime& t) {
  if (++t.second < 60) return;
  t.second = 0;
  if (++t.minute < 60) return;
  t.minute = 0;
  if (++t.hour < 24) return;
  t.hour = 0;
  if (++t.day <= DaysInMonth(t.year, t.month)) return;
  t.day = 1;
  if (++t.month <= 12) return;
  t.month = 1;
  ++t.year;
}

// Reads exactly `width` decimal digits.
bool ReadDigits(std::string_view s, std::size_t& pos, int width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool ReadChar(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "_YYYY-MM-DD[hh-mm-ss]" at `pos`, forming a valid local time.
bool ParseStamp(std::string_view s, std::size_t pos, std::int64_t& when) {
  os::LocalTime t;
  if (!(ReadChar(s, pos, '_') && ReadDigits(s, pos, 4, t.year) && ReadChar(s, pos, '-') &&
        ReadDigits(s, pos, 2, t.month) && ReadChar(s, pos, '-') && ReadDigits(s, pos, 2, t.day) &&
        ReadChar(s, pos, '[') && ReadDigits(s, pos, 2, t.hour) && ReadChar(s, pos, '-') &&
        ReadDigits(s, pos, 2, t.minute) && ReadChar(s, pos, '-') && ReadDigits(s, pos, 2, t.second) &&
        ReadChar(s, pos, ']')))
    return false;
  return os::LocalToUnix(t, when);
}

bool HasLogExtension(std::string_view name) {
  const std::string ext = std::string(".") + kLogExtension;
  return name.size() >= ext.size() && os::EqualsNoCase(name.substr(name.size() - ext.size()), ext);
}

// The longest start of `s` of at most `maxBytes` bytes that ends on a UTF-8
// character boundary.
std::string_view CutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// As the system converts a wide message: what the page cannot hold is '?',
// so that a file never mixes encodings.
std::string ToAnsiOrKeep(std::string_view utf8) { return os::Utf8ToAnsiLossy(utf8); }

// A control character in a message would let a logged value (a mail's UID,
// a server's reply) end the line and write lines of its own: C0 controls and
// DEL, the C1 controls and the Unicode line and paragraph separators are
// written as escapes (backslash and r, n, t, xHH or uHHHH), so every
// event stays one line.
std::string EscapeControls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  char buf[16];
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
      }
      continue;
    }
    // U+0080..U+009F: C2 80..C2 9F; U+2028/U+2029: E2 80 A8/A9.
    const unsigned char c1 = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    const unsigned char c2 = i + 2 < utf8.size() ? static_cast<unsigned char>(utf8[i + 2]) : 0;
    if (c == 0xC2 && c1 >= 0x80 && c1 <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", c1);
      out += buf;
      ++i;
      continue;
    }
    if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", 0x2000 + c2 - 0x80);
      out += buf;
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string FormatMessage(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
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

}  // namespace

PluginLog::PluginLog(unsigned sinks, std::uint32_t maxFileSize, std::int64_t maxTotalSize,
                     std::uint32_t levelMask)
    : m_nSinks(sinks), m_nMaxFileSize(maxFileSize), m_nMaxTotalSize(maxTotalSize), m_nLevelMask(levelMask) {}

bool PluginLog::Open(const std::string& filePrefix, const std::string& folder) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bFileOpen = false;
  if (!(m_nSinks & PLUGINLOG_SINK_FILE)) return true;

  // Paths stay UTF-8: that is what the file system takes here.
  if (filePrefix.size() > kMaxPrefixLength) return false;
  m_strPrefix = filePrefix;
  std::string target;
  if (!folder.empty()) {
    m_strFolder = os::WithTrailingSeparator(folder);
    target = m_strFolder;
  } else {
    m_strCurrentFile = m_strPrefix;
    target = m_strCurrentFile;
  }

  if (!m_strFolder.empty()) {
    // The lines carry account names: the folder is its owner's only, made
    // or checked step by step without following a link, also when an
    // earlier version made it readable by others. A folder that is a link or
    // someone else's gets no lines.
    std::string why;
    if (!os::PrepareOwnerOnlyFolder(m_strFolder, &why)) {
      std::fprintf(stderr, "log folder refused: %s\n", why.c_str());
      return false;
    }
  } else if (!os::CanReadWrite(target)) {
    // Walk the path and make each folder that is missing; the part after the
    // last separator (the file itself, without a folder) is not a folder.
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] != '\\' && target[i] != '/') continue;
      const std::string dir = target.substr(0, i);
      if (dir.empty() || os::CanReadWrite(dir)) continue;
      if (!os::CreateDirectory(dir, os::FileMode::OwnerOnly)) return false;
    }
  }
  m_bFileOpen = true;
  // The console (standard output) and the debugger stand-in (standard error)
  // exist in every process here; nothing to allocate.
  return true;
}

std::string PluginLog::FormatLine(const char* sourceFile, int sourceLine, int level, const char* format,
                                  va_list args) {
  const os::LocalTime now = os::Now();
  const std::string bareName = sourceFile ? os::BaseName(sourceFile) : std::string();
  char head[kLineBufferSize];
  int n = std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d,0x%08x,%02d,%s[%d]\t", now.hour, now.minute,
                        now.second, now.millisecond, static_cast<unsigned>(os::CurrentThreadId()), level,
                        bareName.c_str(), sourceLine);
  if (n < 0) return {};
  std::string line(head, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof head - 1));

  static constexpr std::string_view kEnd = "\r\n";
  if (line.size() + kEnd.size() > kLineBufferSize) return {};
  const std::size_t room = kLineBufferSize - line.size() - kEnd.size();

  const std::string message = EscapeControls(FormatMessage(format, args));
  std::string ansi = ToAnsiOrKeep(message);
  // Too long for one line: cut it (on a character boundary) rather than lose
  // the whole line. A character may take more bytes in the ANSI page than in
  // UTF-8, hence the loop.
  std::string_view utf8 = message;
  while (ansi.size() > room && !utf8.empty()) {
    const std::size_t excess = ansi.size() - room;
    utf8 = CutUtf8(utf8, utf8.size() > excess ? utf8.size() - excess : 0);
    ansi = ToAnsiOrKeep(utf8);
  }
  if (ansi.size() > room) return {};
  line += ansi;
  line += kEnd;
  return line;
}

void PluginLog::Write(const char* sourceFile, int sourceLine, int level, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(m_lock);
  if ((static_cast<std::uint32_t>(level) & m_nLevelMask) == 0) return;

  const std::string line = FormatLine(sourceFile, sourceLine, level, format, args);
  if (line.empty()) return;

  if ((m_nSinks & PLUGINLOG_SINK_FILE) && m_bFileOpen) {
    if (!m_strFolder.empty()) {
      if (ScanIsStale()) ScanFolder();
      DeleteOldestWhenOverLimit();
    }
    // What this process adds counts without a new scan.
    if (AppendToFile(line)) m_nTotalSize += static_cast<std::int64_t>(line.size());
  }
  if (m_nSinks & PLUGINLOG_SINK_CONSOLE) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (m_nSinks & PLUGINLOG_SINK_DEBUGGER) {
    // Standard error stands in for the debugger's output channel.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

bool PluginLog::ScanIsStale() {
  // A scan costs a read of the folder and a look at each file; the lines of
  // one click come in a burst. The last scan still holds while the folder has
  // the same entries (the stamp), it is recent (files of an earlier process
  // with our prefix do not grow for long), and the total is within the limit
  // (then the oldest file must be found afresh).
  const std::optional<os::ChangeStamp> stamp = os::ChangeStampOf(m_strFolder);
  const std::uint64_t now = os::MonotonicMillis();
  const bool stale = !m_bScanned || !stamp || stamp != m_folderStamp || now - m_nLastScanMs >= kRescanAfterMs ||
                     m_nTotalSize > m_nMaxTotalSize;
  if (stale) {
    m_folderStamp = stamp;
    m_nLastScanMs = now;
    m_bScanned = true;
  }
  return stale;
}

void PluginLog::ScanFolder() {
  m_nTotalSize = 0;
  m_strOldestFile.clear();
  std::optional<std::vector<os::DirEntry>> entries = os::ListDirectory(m_strFolder);
  if (!entries) return;
  std::int64_t earliest = os::UnixTime();
  for (const os::DirEntry& entry : *entries) {
    if (entry.isDirectory || !HasLogExtension(entry.name)) continue;
    if (entry.name.compare(0, m_strPrefix.size(), m_strPrefix) != 0) continue;
    std::int64_t when = 0;
    if (!StampOf(entry.name, when)) continue;
    m_nTotalSize += static_cast<std::int64_t>(entry.size);
    if (when < earliest) {
      earliest = when;
      m_strOldestFile = entry.name;
    }
  }
}

bool PluginLog::StampOf(const std::string& name, std::int64_t& when) {
  // Converting a local time is the costly part of a scan: remember the names
  // seen (a file keeps its name), and start over when the folder is crowded.
  if (auto it = m_stampCache.find(name); it != m_stampCache.end()) {
    when = it->second;
    return when != kNoStamp;
  }
  if (m_stampCache.size() >= kStampCacheLimit) m_stampCache.clear();
  if (!ParseStamp(name, m_strPrefix.size(), when)) when = kNoStamp;
  m_stampCache.emplace(name, when);
  return when != kNoStamp;
}

void PluginLog::DeleteOldestWhenOverLimit() {
  if (m_nTotalSize <= m_nMaxTotalSize || m_strOldestFile.empty()) return;
  const std::string path = m_strFolder + m_strOldestFile;
  // A file another process holds open stays; the next line tries again.
  if (os::CanOpenForWriting(path)) os::DeleteFile(path);
}

bool PluginLog::AppendToFile(const std::string& line) {
  if (!m_strCurrentFile.empty()) {
    // The size the file had after our last line (nobody else writes it), or
    // measured when that write failed.
    std::optional<std::uint64_t> size = m_nCurrentSize ? m_nCurrentSize : os::FileSize(m_strCurrentFile);
    if (size && *size > m_nMaxFileSize) m_strCurrentFile.clear();
  }
  if (!m_strCurrentFile.empty()) {
    // On failure the line is lost; the next one tries again.
    std::uint64_t size = 0;
    const bool written = os::AppendToFile(m_strCurrentFile, line, os::FileMode::Shared, &size);
    m_nCurrentSize = written ? std::optional<std::uint64_t>(size) : std::nullopt;
    return written;
  }
  return StartNewFile(line);
}

bool PluginLog::StartNewFile(const std::string& line) {
  // The name is taken by creating the file exclusively: an existing file
  // belongs to another process or to an earlier file of this one started in
  // the same second, and is never continued; the next second is tried.
  os::LocalTime t = os::Now();
  for (int i = 0; i < kMaxNameTries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "_%04d-%02d-%02d[%02d-%02d-%02d].%s", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, kLogExtension);
    const std::string path = m_strFolder + m_strPrefix + name;
    switch (os::CreateNewFile(path, line, os::FileMode::OwnerOnly)) {
      case os::NewFileResult::Created:
        m_strCurrentFile = path;
        m_nCurrentSize = line.size();
        return true;
      case os::NewFileResult::Exists:
        AddOneSecond(t);
        continue;
      case os::NewFileResult::Failed:
        return false;  // this line is lost; the next one tries again
    }
  }
  return false;
}

namespace {

std::mutex g_createLock;
std::atomic<PluginLog*> g_log{nullptr};
// The log lives in static storage and is never destroyed: threads that still
// write while the process ends never see a destroyed object.
alignas(PluginLog) std::byte g_logStorage[sizeof(PluginLog)];

}  // namespace

bool CreatePluginLog(unsigned sinks, const std::string& filePrefix, const std::string& folder,
                     std::uint32_t maxFileSize, std::int64_t maxTotalSize, std::uint32_t levelMask) {
  std::lock_guard<std::mutex> lock(g_createLock);
  if (g_log.load(std::memory_order_acquire)) return true;
  PluginLog* log =
      std::construct_at(reinterpret_cast<PluginLog*>(g_logStorage), sinks, maxFileSize, maxTotalSize, levelMask);
  if (!log->Open(filePrefix, folder)) {
    std::destroy_at(log);
    return false;
  }
  g_log.store(log, std::memory_order_release);
  return true;
}

PluginLog* GetPluginLog() { return g_log.load(std::memory_order_acquire); }

void WriteLog(PluginLog* log, const char* sourceFile, int sourceLine, int level, const char* format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  log->Write(sourceFile, sourceLine, level, format, args);
  va_end(args);
}
