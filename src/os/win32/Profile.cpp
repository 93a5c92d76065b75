// Profile strings on Windows: the system's GetPrivateProfileStringW and
// WritePrivateProfileStringW, so its own rules apply. Writes go to a copy of
// the file that then replaces it, under a mutex per file, so that a reader
// or another writer sees every old value or every new one, never a mix.

#include "Profile.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "Text.h"
#include "Win32Detail.h"

namespace os {

namespace {

using detail::UniqueHandle;
using detail::Wide;

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::wstring Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return Wide(path);
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\x1A";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The default as the system gives it back: trailing spaces removed, one
// pair of matching quotes dropped, cut to the buffer.
std::string DefaultOf(const std::string& value, std::size_t bufferChars) {
  if (bufferChars == 0) return {};
  std::string v = value;
  while (!v.empty() && v.back() == ' ') v.pop_back();
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return TruncateUtf16Units(v, bufferChars - 1);
}

// One writer per file at a time, across processes: a mutex named after the
// file's full path (case-folded, as the file system compares), hashed so
// that a long path still makes a valid object name.
class FileLock {
 public:
  explicit FileLock(const std::wstring& file) {
    std::wstring full(32768, L'\0');
    const DWORD n = ::GetFullPathNameW(file.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    std::wstring path = (n && n < full.size()) ? full.substr(0, n) : file;
    ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (wchar_t c : path) {
      h ^= static_cast<std::uint16_t>(c);
      h *= 1099511628211ull;
    }
    wchar_t name[64];
    ::wsprintfW(name, L"Local\\VeloProfile-%08lx%08lx", static_cast<unsigned long>(h >> 32),
                static_cast<unsigned long>(h & 0xFFFFFFFFu));
    m_mutex.reset(::CreateMutexW(nullptr, FALSE, name));
    if (m_mutex) {
      const DWORD w = ::WaitForSingleObject(m_mutex.get(), 10000);
      m_held = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    }
  }
  ~FileLock() {
    if (m_held) ::ReleaseMutex(m_mutex.get());
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return m_held; }

 private:
  UniqueHandle m_mutex;
  bool m_held = false;
};

// Applies `change` to a copy of the file and puts the copy in its place.
bool ReplaceThroughCopy(const std::string& file, const std::function<bool(const std::wstring&)>& change) {
  const std::wstring target = Backslashes(file);
  FileLock lock(target);
  if (!lock.held()) return false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return false;
  // A new name each time: the system caches profiles by name and must not
  // take an earlier copy's content for this one's.
  static std::atomic<unsigned> counter{0};
  const std::wstring copy = target + L".velo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter) + L".tmp";
  if (exists && !::CopyFileW(target.c_str(), copy.c_str(), FALSE)) return false;
  bool ok = change(copy);
  if (ok && !exists && ::GetFileAttributesW(copy.c_str()) == INVALID_FILE_ATTRIBUTES) return true;  // nothing written
  // The system keeps a written profile in memory for a moment; flush it
  // before the copy moves.
  ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, copy.c_str());
  // The copy has the file's attributes already; a rename puts it in place in
  // one step. A reader that opened the file without delete sharing holds the
  // rename up for a moment: wait for it, boundedly.
  for (int attempt = 0; ok; ++attempt) {
    if (::MoveFileExW(copy.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD e = ::GetLastError();
    ok = (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) && attempt < 500;
    if (ok) ::Sleep(10);
  }
  if (!ok) ::DeleteFileW(copy.c_str());
  return ok;
}

class Win32Profile : public Profile {
 public:
  std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue,
                        const std::string& file, std::size_t bufferChars, bool* found) override {
    if (found) *found = false;
    // Keys before the first section belong to none, and an empty key name
    // finds nothing: the same answers on every platform.
    if (Trim(key).empty()) return {};
    if (Trim(section).empty()) return DefaultOf(defaultValue, bufferChars);
    const std::wstring wfile = Backslashes(file);
    const std::wstring wsection = Wide(Trim(section));
    const std::wstring wkey = Wide(Trim(key));
    // A default no value can hold tells a present key from a missing one.
    static const wchar_t kAbsent[] = L"\x1\x2\x3";
    const DWORD size = static_cast<DWORD>(std::max<std::size_t>(std::min<std::size_t>(bufferChars, 1u << 20), 4));
    std::wstring buffer(size, L'\0');
    DWORD n = ::GetPrivateProfileStringW(wsection.c_str(), wkey.c_str(), kAbsent, buffer.data(), size, wfile.c_str());
    buffer.resize(n);
    if (buffer == kAbsent) {
      // The system's own handling of the default (trailing blanks removed,
      // cut to the buffer).
      std::wstring def(size, L'\0');
      const DWORD d = ::GetPrivateProfileStringW(wsection.c_str(), wkey.c_str(), Wide(defaultValue).c_str(),
                                                 def.data(), size, wfile.c_str());
      def.resize(d);
      buffer = def;
    } else if (found) {
      *found = true;
    }
    if (bufferChars == 0) return {};
    if (buffer.size() > bufferChars - 1) buffer.resize(bufferChars - 1);
    return detail::Narrow(buffer);
  }

  bool WriteStrings(const std::vector<ProfileEntry>& entries, const std::string& file) override {
    for (const auto& e : entries) {
      if (HasLineBreak(e.section) || HasLineBreak(e.key) || (e.value && HasLineBreak(*e.value))) return false;
      const std::string section = Trim(e.section), key = Trim(e.key);
      if (section.empty() || key.empty()) return false;
      // Names that would read back as something else: a key with '=' or
      // one that looks like a section header, a section with ']'.
      if (key.find('=') != std::string::npos || key[0] == '[' || section.find(']') != std::string::npos) return false;
    }
    return ReplaceThroughCopy(file, [&](const std::wstring& copy) {
      for (const auto& e : entries) {
        const std::wstring section = Wide(Trim(e.section));
        const std::wstring key = Wide(Trim(e.key));
        if (e.value) {
          const auto start = e.value->find_first_not_of(" \t");
          const std::wstring value = Wide(start == std::string::npos ? std::string() : e.value->substr(start));
          if (!::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), copy.c_str())) return false;
        } else {
          // Removing a key that is not there is no failure; a file that is
          // not there stays away.
          if (::GetFileAttributesW(copy.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
          if (!::WritePrivateProfileStringW(section.c_str(), key.c_str(), nullptr, copy.c_str())) return false;
        }
      }
      return true;
    });
  }
};

}  // namespace

Profile& Profile::Default() {
  static Win32Profile profile;
  return profile;
}

}  // namespace os
