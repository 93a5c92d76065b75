// The registry on Windows: the system's own, with the 64- and 32-bit views.
// Key paths are tidied first (empty parts dropped) so that both builds
// accept the same paths.

#include "Registry.h"

#include <windows.h>

#include "Text.h"
#include "Win32Detail.h"

namespace os {

namespace {

using detail::Narrow;
using detail::Wide;

// Maps a registry status to the portable result. The three not-found codes collapse to NotFound
// and access denial stays apart. Every other code becomes Failed, so callers lose the exact system
// number.
RegResult FromError(LONG e) {
  switch (e) {
    case ERROR_SUCCESS: return RegResult::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED: return RegResult::NotFound;
    case ERROR_ACCESS_DENIED: return RegResult::AccessDenied;
    default: return RegResult::Failed;
  }
}

// When both view flags are set the 64-bit view wins. With neither, 0 leaves the process's default
// view.
REGSAM ViewOf(unsigned flags) {
  if (flags & kReg64BitView) return KEY_WOW64_64KEY;
  if (flags & kReg32BitView) return KEY_WOW64_32KEY;
  return 0;
}

// Splits on either kind of slash and joins the non-empty parts with single backslashes, so
// "/Software//Vendor\App/" gives "Software\Vendor\App". A path of only separators, or an empty
// one, gives "", which names the hive root itself.
std::string TidyPath(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find_first_of("\\/", i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(path, i, j - i);
    }
    // Steps past the separator at j; when j is path.size() this ends the loop.
    i = j + 1;
  }
  return out;
}

// The root of a hive for the calling thread: HKEY_CURRENT_USER follows the
// user the thread acts as.
class HiveRoot {
 public:
  // For CurrentUser the key is the hive of the user the thread acts as, opened by
  // RegOpenCurrentUser and then owned. LocalMachine and ClassesRoot use the predefined handles,
  // which are never owned.
  explicit HiveRoot(Hive hive) {
    switch (hive) {
      case Hive::LocalMachine: m_key = HKEY_LOCAL_MACHINE; break;
      case Hive::ClassesRoot: m_key = HKEY_CLASSES_ROOT; break;
      case Hive::CurrentUser:
        if (::RegOpenCurrentUser(MAXIMUM_ALLOWED, &m_key) == ERROR_SUCCESS) {
          m_owned = true;
        } else {
          m_key = nullptr;
          // The predefined key is the process user's hive: right only for a
          // thread that acts as no one else; otherwise the call fails rather
          // than touch another user's settings.
          HANDLE token = nullptr;
          // A thread token is found only while the thread acts as someone. Success therefore
          // leaves m_key null, and every caller then returns Failed. Only a thread without a token
          // falls back to the process user's predefined key.
          if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) ::CloseHandle(token);
          else m_key = HKEY_CURRENT_USER;
        }
        break;
    }
  }
  // Only the handle from RegOpenCurrentUser is closed; a predefined root is never passed to
  // RegCloseKey.
  ~HiveRoot() {
    if (m_owned) ::RegCloseKey(m_key);
  }
  // Copying is barred so the owned handle is closed exactly once.
  HiveRoot(const HiveRoot&) = delete;
  HiveRoot& operator=(const HiveRoot&) = delete;
  HKEY get() const { return m_key; }

 private:
  // Null means the hive is not usable for this thread; every caller tests get() before use.
  HKEY m_key = nullptr;
  // True only when m_key came from RegOpenCurrentUser.
  bool m_owned = false;
};

// Owns one open key handle and closes it on destruction. It keeps the hive and the tidied path it
// was opened with for hive() and path().
class Win32RegistryKey : public RegistryKey {
 public:
  Win32RegistryKey(HKEY key, Hive hive, std::string path) : m_key(key), m_hive(hive), m_path(std::move(path)) {}
  ~Win32RegistryKey() override { ::RegCloseKey(m_key); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  // Starts with a 256-byte buffer. Each time the API reports ERROR_MORE_DATA, it grows the buffer
  // to the size the API gave and retries. After eight such rounds it gives up with Failed. On
  // success the buffer is cut to the returned size before decoding.
  RegResult QueryValue(const std::string& name, RegValue& out) const override {
    const std::wstring wname = Wide(name);
    DWORD type = 0;
    std::vector<BYTE> data(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
      DWORD size = static_cast<DWORD>(data.size());
      const LONG e = ::RegQueryValueExW(m_key, wname.c_str(), nullptr, &type, data.data(), &size);
      if (e == ERROR_MORE_DATA) {
        data.resize(size + 2);  // the value may grow between the two calls
        continue;
      }
      if (e != ERROR_SUCCESS) return FromError(e);
      data.resize(size);
      // The stored name keeps its case; the caller asked in any case.
      out.name = name;
      // The system's type number is cast straight into RegType, so RegType values carry the
      // system's numbers unchanged.
      out.type = static_cast<RegType>(type);
      out.data = Decode(type, data);
      return RegResult::Ok;
    }
    return RegResult::Failed;
  }

  RegResult SetValue(const RegValue& value) override {
    const DWORD type = static_cast<DWORD>(value.type);
    std::vector<BYTE> data = Encode(type, value.data);
    // Guards the narrowing to DWORD below, where a larger size would wrap instead of failing.
    if (data.size() > 0x7FFFFFFF) return RegResult::Failed;
    return FromError(::RegSetValueExW(m_key, Wide(value.name).c_str(), 0, type, data.data(),
                                      static_cast<DWORD>(data.size())));
  }

  RegResult DeleteValue(const std::string& name) override {
    return FromError(::RegDeleteValueW(m_key, Wide(name).c_str()));
  }

  // Asks for names by increasing index until ERROR_NO_MORE_ITEMS. The output is cleared first, so
  // after a failure midway it holds the names read so far. The 256-character buffer fits the
  // longest key name the registry allows.
  RegResult EnumSubKeys(std::vector<std::string>& out) const override {
    out.clear();
    std::vector<wchar_t> name(256);
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(name.size());
      const LONG e = ::RegEnumKeyExW(m_key, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (e == ERROR_NO_MORE_ITEMS) return RegResult::Ok;
      if (e != ERROR_SUCCESS) return FromError(e);
      // len comes back as the name's length without its terminator.
      out.push_back(Narrow(std::wstring_view(name.data(), len)));
    }
  }

  // Sizes both buffers from the key's largest value name and data, plus two for the terminator and
  // slack. On ERROR_MORE_DATA the same index is retried with larger buffers, so i advances only
  // after a value has been stored.
  RegResult EnumValues(std::vector<RegValue>& out) const override {
    out.clear();
    DWORD maxName = 0, maxData = 0;
    LONG e = ::RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                                &maxData, nullptr, nullptr);
    if (e != ERROR_SUCCESS) return FromError(e);
    std::vector<wchar_t> name(maxName + 2);
    std::vector<BYTE> data(maxData + 2);
    for (DWORD i = 0;;) {
      DWORD nameLen = static_cast<DWORD>(name.size());
      DWORD dataLen = static_cast<DWORD>(data.size());
      DWORD type = 0;
      e = ::RegEnumValueW(m_key, i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
      if (e == ERROR_NO_MORE_ITEMS) return RegResult::Ok;
      if (e == ERROR_MORE_DATA) {
        // Another writer made a value larger meanwhile.
        name.resize(name.size() * 2 + 256);
        // Data grows at least to the size the API just reported; the name buffer doubles plus 256
        // characters.
        data.resize(std::max<std::size_t>(data.size() * 2, dataLen + 2));
        continue;
      }
      if (e != ERROR_SUCCESS) return FromError(e);
      // Only the first dataLen bytes belong to this value; the rest of the buffer may still hold
      // an earlier, longer value.
      std::vector<BYTE> raw(data.begin(), data.begin() + dataLen);
      out.push_back(RegValue{Narrow(std::wstring_view(name.data(), nameLen)), static_cast<RegType>(type),
                             Decode(type, raw)});
      ++i;
    }
  }

  Hive hive() const override { return m_hive; }
  const std::string& path() const override { return m_path; }

 private:
  // These three types hold UTF-16 text and are converted; every other type passes through as raw
  // bytes.
  static bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

  // Text is UTF-16 in the store and UTF-8 in the programs.
  static std::vector<std::uint8_t> Decode(DWORD type, const std::vector<BYTE>& raw) {
    if (!IsText(type)) return std::vector<std::uint8_t>(raw.begin(), raw.end());
    // Bytes are paired low byte first into code units, and an odd last byte is dropped, so 5 raw
    // bytes give 2 units.
    std::u16string wide(raw.size() / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    // Single strings lose every trailing NUL, so bytes 61 00 62 00 00 00 become u"ab" and then
    // "ab". Multi-strings keep their terminators, which separate and end the list.
    if (type != REG_MULTI_SZ)
      while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    const std::string utf8 = Utf16ToUtf8Lossy(wide);
    return std::vector<std::uint8_t>(utf8.begin(), utf8.end());
  }

  static std::vector<BYTE> Encode(DWORD type, const std::vector<std::uint8_t>& data) {
    if (!IsText(type)) return std::vector<BYTE>(data.begin(), data.end());
    std::u16string wide = Utf8ToUtf16Lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // A single string gets one terminator if it has none, so "ab" is stored as 61 00 62 00 00 00.
    // A multi-string is stored exactly as given, terminators included.
    if (type != REG_MULTI_SZ && (wide.empty() || wide.back() != u'\0')) wide.push_back(u'\0');
    std::vector<BYTE> out;
    out.reserve(wide.size() * 2);
    // Each unit is written low byte first, the mirror of Decode.
    for (char16_t u : wide) {
      out.push_back(static_cast<BYTE>(u & 0xFF));
      out.push_back(static_cast<BYTE>(u >> 8));
    }
    return out;
  }

  HKEY m_key;
  Hive m_hive;
  std::string m_path;
};

class Win32Registry : public Registry {
 public:
  // Asks for read and write access first. The returned key records the tidied path, not the
  // caller's spelling.
  std::unique_ptr<RegistryKey> OpenKey(Hive hive, const std::string& path, unsigned flags,
                                       RegResult* result) override {
    const std::string tidy = TidyPath(path);
    // The root stays open for the whole call and is released when the function returns.
    HiveRoot root(hive);
    if (!root.get()) {
      if (result) *result = RegResult::Failed;
      return nullptr;
    }
    HKEY key = nullptr;
    LONG e = ::RegOpenKeyExW(root.get(), Wide(tidy).c_str(), 0, KEY_READ | KEY_WRITE | ViewOf(flags), &key);
    // Without write access (a machine key for an ordinary user) the key is
    // still readable; writes then report AccessDenied.
    if (e == ERROR_ACCESS_DENIED)
      e = ::RegOpenKeyExW(root.get(), Wide(tidy).c_str(), 0, KEY_READ | ViewOf(flags), &key);
    // After a read-only retry the result reflects that retry, so a key that is only readable
    // reports Ok.
    if (result) *result = FromError(e);
    if (e != ERROR_SUCCESS) return nullptr;
    return std::make_unique<Win32RegistryKey>(key, hive, tidy);
  }

  // RegCreateKeyExW also opens a key that already exists. created tells the two cases apart and is
  // written only on success.
  std::unique_ptr<RegistryKey> CreateKey(Hive hive, const std::string& path, unsigned flags, bool* created,
                                         RegResult* result) override {
    const std::string tidy = TidyPath(path);
    HiveRoot root(hive);
    if (!root.get()) {
      if (result) *result = RegResult::Failed;
      return nullptr;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG e = ::RegCreateKeyExW(root.get(), Wide(tidy).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE | ViewOf(flags), nullptr, &key, &disposition);
    if (result) *result = FromError(e);
    if (e != ERROR_SUCCESS) return nullptr;
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    return std::make_unique<Win32RegistryKey>(key, hive, tidy);
  }

  RegResult DeleteKey(Hive hive, const std::string& path, unsigned flags) override {
    const std::string tidy = TidyPath(path);
    // An empty tidied path would name the hive root, so paths made only of slashes are refused as
    // well.
    if (tidy.empty()) return RegResult::AccessDenied;  // never the hive itself
    HiveRoot root(hive);
    if (!root.get()) return RegResult::Failed;
    // RegDeleteKeyExW removes only a key without subkeys; DeleteTree covers keys that have them.
    return FromError(::RegDeleteKeyExW(root.get(), Wide(tidy).c_str(), ViewOf(flags), 0));
  }

  // Opens the key with delete, enumerate and value rights, then empties it with RegDeleteTreeW.
  // Called with no subkey name, that removes everything below but leaves the key. It then closes
  // that handle and deletes the key itself through the root.
  RegResult DeleteTree(Hive hive, const std::string& path, unsigned flags) override {
    const std::string tidy = TidyPath(path);
    if (tidy.empty()) return RegResult::AccessDenied;
    HiveRoot root(hive);
    if (!root.get()) return RegResult::Failed;
    HKEY key = nullptr;
    LONG e = ::RegOpenKeyExW(root.get(), Wide(tidy).c_str(), 0,
                             DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | ViewOf(flags), &key);
    if (e != ERROR_SUCCESS) return FromError(e);
    // Everything below the key (in the key's own view), then the key.
    e = ::RegDeleteTreeW(key, nullptr);
    ::RegCloseKey(key);
    if (e != ERROR_SUCCESS) return FromError(e);
    return FromError(::RegDeleteKeyExW(root.get(), Wide(tidy).c_str(), ViewOf(flags), 0));
  }
};

}  // namespace

// A function-local static, built once on first use and shared by every caller.
Registry& Registry::Default() {
  static Win32Registry registry;
  return registry;
}

}  // namespace os
