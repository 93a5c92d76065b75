// Handles, wide strings and error texts for the Win32 implementation.

#include "Win32Detail.h"

#include <windows.h>

#include "Text.h"

namespace os::detail {

// Wraps Win32 handles, security identifiers, wide strings and error texts for the rest of the
// Win32 layer. Token lookups open a token and hold it in a UniqueHandle, so it is closed on every
// return. They then pass it to SidOfToken, which copies the SID bytes out of a TokenUser buffer.
// Wide and Narrow use the lossy UTF-8/UTF-16 converters, and ErrorText appends the system's
// message for an error code.
UniqueHandle::~UniqueHandle() { reset(); }

std::vector<std::uint8_t> CurrentUserSid() {
  HANDLE token = nullptr;
  // The thread token exists only while the thread impersonates; otherwise the process token gives
  // the user the process runs as.
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  UniqueHandle owned(token);
  return SidOfToken(token);
}

std::vector<std::uint8_t> SidOfToken(void* token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call only reports the size it needs; a size of zero means the token could not be
  // queried, and the result is empty.
  std::vector<BYTE> buffer(size);
  if (!size || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  // The SID lies inside the buffer, so its bytes are copied before the buffer goes out of scope.
  return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<std::uint8_t> SidOfProcess(void* process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const UniqueHandle owned(token);
  return SidOfToken(token);
}

std::vector<std::uint8_t> SidOfUser(const std::string& user) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(sid);
  wchar_t domain[256];
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, Wide(user).c_str(), sid, &sidSize, domain, &domainLen, &use)) return {};
  return std::vector<std::uint8_t>(sid, sid + ::GetLengthSid(sid));
}

std::string NameOfSid(const std::vector<std::uint8_t>& sid) {
  if (sid.empty()) return {};
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  std::vector<std::uint8_t> copy = sid;  // the call takes a non-const SID
  if (!::LookupAccountSidW(nullptr, copy.data(), name, &nameLen, domain, &domainLen, &use)) return {};
  // On success nameLen holds the name's length without its terminator, so only the account name is
  // narrowed, not the domain.
  return Narrow(std::wstring_view(name, nameLen));
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& o) noexcept {
  if (this != &o) {
    // reset closes the handle held now, if any, before taking o's; clearing o keeps its destructor
    // from closing the same handle again.
    reset(o.m_h);
    o.m_h = nullptr;
  }
  return *this;
}

UniqueHandle::operator bool() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }

void UniqueHandle::reset(void* h) {
  if (*this) ::CloseHandle(m_h);
  m_h = h;
}

std::wstring Wide(std::string_view utf8) {
  const std::u16string u = Utf8ToUtf16Lossy(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view wide) {
  return Utf16ToUtf8Lossy(std::u16string(wide.begin(), wide.end()));
}

std::string ForwardSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string ErrorText(const char* what) { return ErrorText(what, ::GetLastError()); }

std::string ErrorText(const char* what, std::uint32_t error) {
  std::string text = std::string(what) + " failed: error " + std::to_string(error);
  wchar_t* message = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (n && message) {
    std::wstring m(message, n);
    // System messages end in a period and a line break; stripping them lets the text sit inside
    // the parentheses.
    while (!m.empty() && (m.back() == L'\r' || m.back() == L'\n' || m.back() == L' ' || m.back() == L'.'))
      m.pop_back();
    text += " (" + Narrow(m) + ")";
  }
  if (message) ::LocalFree(message);
  return text;
}

}  // namespace os::detail
