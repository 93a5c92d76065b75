#pragma once
// Private helpers shared by the Win32 implementation of the os layer. This
// header stays free of <windows.h>: handles are kept as void*.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os::detail {

// A kernel handle, closed on destruction. Holds nothing for both null and
// INVALID_HANDLE_VALUE, which the system's functions use for "no handle".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* h) : m_h(h) {}
  ~UniqueHandle();
  UniqueHandle(UniqueHandle&& o) noexcept : m_h(o.m_h) { o.m_h = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& o) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  void* get() const { return m_h; }
  explicit operator bool() const;
  void reset(void* h = nullptr);

 private:
  void* m_h = nullptr;
};

// The SID (its bytes) of the user this thread acts as; empty when the token
// cannot be read.
std::vector<std::uint8_t> CurrentUserSid();
// The SID of the user a token (a HANDLE) stands for; empty when it cannot be
// read.
std::vector<std::uint8_t> SidOfToken(void* token);
// The SID of the user a process (a HANDLE with query rights) runs as; empty
// when its token cannot be read.
std::vector<std::uint8_t> SidOfProcess(void* process);
// The SID of a named account; empty when the system does not know it.
std::vector<std::uint8_t> SidOfUser(const std::string& user);
// The account name of a SID (without its domain); empty when unknown.
std::string NameOfSid(const std::vector<std::uint8_t>& sid);

// The access list that the system keeps for a named event or mutex: who may
// do what (SIDs in their string form, access masks).
struct AccessEntry {
  std::string sid;
  std::uint32_t mask = 0;
  bool allowed = true;  // false: a deny entry
};
struct AccessList {
  bool readable = false;  // the object exists and its list could be read
  bool present = false;   // false: no list at all, which lets everyone do everything
  bool inherits = false;  // entries may come from a parent
  std::vector<AccessEntry> entries;
};
AccessList AccessListOfNamedObject(const std::string& name);

// UTF-8 <-> UTF-16 for the wide-character calls (malformed input is replaced,
// never dropped silently: the call then fails to find what it was given).
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// '/' for the system's '\' (paths inside the programs use '/').
std::string ForwardSlashes(std::string s);

// "<what> failed: error <n> (<system text>)" for the calling thread's last
// error, or for `error` when given.
std::string ErrorText(const char* what);
std::string ErrorText(const char* what, std::uint32_t error);

}  // namespace os::detail
