// Users of the process and the thread on Windows: names from the tokens,
// administrators by the built-in Administrators group, the console user from
// the active console session, and acting as a user by impersonating its
// token on the calling thread.

#include "Identity.h"

#include <windows.h>
#include <lm.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include "Text.h"
#include "Win32Detail.h"

namespace os {

namespace {

using detail::ErrorText;
using detail::Narrow;
using detail::UniqueHandle;
using detail::Wide;

constexpr DWORD kNoSession = 0xFFFFFFFF;

std::vector<std::uint8_t> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return {};
  return std::vector<std::uint8_t>(sid, sid + size);
}

UniqueHandle ProcessToken(DWORD access) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), access, &token)) return {};
  return UniqueHandle(token);
}

// The token the calling thread acts with: its impersonation token (opened
// with the process's rights), else the process's.
UniqueHandle EffectiveToken(DWORD access) {
  HANDLE token = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), access, TRUE, &token)) return UniqueHandle(token);
  return ProcessToken(access);
}

// Whether a token's user is in the built-in Administrators group. A limited
// token (an administrator without elevation) is judged by its linked full
// token, so that membership, not the current elevation, counts.
bool TokenIsAdministrator(HANDLE token) {
  const std::vector<std::uint8_t> administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  if (!token || administrators.empty()) return false;
  UniqueHandle check;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size) &&
      type == TokenElevationTypeLimited) {
    TOKEN_LINKED_TOKEN linked = {};
    if (::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size)) check.reset(linked.LinkedToken);
  }
  if (!check) {
    // The membership check wants an impersonation token.
    HANDLE duplicate = nullptr;
    if (!::DuplicateToken(token, SecurityIdentification, &duplicate)) return false;
    check.reset(duplicate);
  }
  BOOL member = FALSE;
  std::vector<std::uint8_t> sid = administrators;
  if (!::CheckTokenMembership(check.get(), sid.data(), &member)) return false;
  return member != FALSE;
}

// A named user's membership through its local groups (direct and through
// global groups), for a user whose token this process does not have.
bool GroupsHoldAdministrators(const std::string& user) {
  const std::vector<std::uint8_t> administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS status = ::NetUserGetLocalGroups(nullptr, Wide(user).c_str(), 0, LG_INCLUDE_INDIRECT,
                                                        reinterpret_cast<BYTE**>(&groups), MAX_PREFERRED_LENGTH,
                                                        &read, &total);
  bool found = false;
  if (status == NERR_Success && groups) {
    // The group's name is the system language's: compare SIDs.
    for (DWORD i = 0; i < read && !found; ++i)
      found = detail::SidOfUser(Narrow(groups[i].lgrui0_name)) == administrators;
  }
  if (groups) ::NetApiBufferFree(groups);
  return found;
}

std::vector<std::uint8_t> ProcessUserSid() { return detail::SidOfProcess(::GetCurrentProcess()); }

// The token of the user signed in at the console, or the reason there is none.
UniqueHandle ConsoleUserToken(std::string* whyNot) {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == kNoSession) {
    if (whyNot) *whyNot = "nobody is signed in at the console";
    return {};
  }
  HANDLE token = nullptr;
  // Only the machine's own account may ask for it.
  if (!::WTSQueryUserToken(session, &token)) {
    if (whyNot) *whyNot = ErrorText("WTSQueryUserToken");
    return {};
  }
  return UniqueHandle(token);
}

// A token of a running process of the user with `sid`, when this process may
// open one (its own user's, or any with administrator rights).
UniqueHandle ProcessTokenOfUser(const std::vector<std::uint8_t>& sid) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return {};
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token)) continue;
    UniqueHandle owned(token);
    if (detail::SidOfToken(token) == sid) return owned;
  }
  return {};
}

// The thread acts with `token` until destruction, then with what it had
// before (another impersonation, or the process's own identity).
class Win32Impersonation : public Identity::Impersonation {
 public:
  Win32Impersonation(UniqueHandle previous, std::string* whyNot, HANDLE token) : m_previous(std::move(previous)) {
    m_ok = ::ImpersonateLoggedOnUser(token) != FALSE;
    if (!m_ok && whyNot) *whyNot = ErrorText("ImpersonateLoggedOnUser");
  }
  ~Win32Impersonation() override {
    if (!m_ok) return;
    if (m_previous) ::SetThreadToken(nullptr, m_previous.get());
    else ::RevertToSelf();
  }
  Win32Impersonation(const Win32Impersonation&) = delete;
  Win32Impersonation& operator=(const Win32Impersonation&) = delete;
  bool ok() const { return m_ok; }

 private:
  UniqueHandle m_previous;
  bool m_ok = false;
};

// Acting as the thread's own user: nothing changes.
class SameUser : public Identity::Impersonation {};

class Win32Identity : public Identity {
 public:
  std::string CurrentUserName() const override { return detail::NameOfSid(detail::CurrentUserSid()); }

  std::string ProcessUserName() const override { return detail::NameOfSid(ProcessUserSid()); }

  bool IsAdministrator() const override {
    UniqueHandle token = EffectiveToken(TOKEN_QUERY | TOKEN_DUPLICATE);
    return TokenIsAdministrator(token.get());
  }

  bool IsUserAdministrator(const std::string& user) const override {
    // An empty name would look up the machine's own domain.
    if (user.empty()) return false;
    const std::vector<std::uint8_t> sid = detail::SidOfUser(user);
    if (sid.empty()) return false;
    if (sid == detail::CurrentUserSid()) return IsAdministrator();
    if (sid == ProcessUserSid()) {
      UniqueHandle token = ProcessToken(TOKEN_QUERY | TOKEN_DUPLICATE);
      return TokenIsAdministrator(token.get());
    }
    // The machine's own account, which services run as, is one.
    if (sid == WellKnownSid(WinLocalSystemSid)) return true;
    return GroupsHoldAdministrators(user);
  }

  std::optional<std::string> ConsoleUserName() const override {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == kNoSession) return std::nullopt;
    wchar_t* name = nullptr;
    DWORD bytes = 0;
    if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes)) {
      const std::string user = name ? Narrow(name) : std::string();
      if (name) ::WTSFreeMemory(name);
      if (user.empty()) return std::nullopt;
      return user;
    }
    // Without the session's information, its token names the user.
    UniqueHandle token = ConsoleUserToken(nullptr);
    const std::string user = token ? detail::NameOfSid(detail::SidOfToken(token.get())) : std::string();
    if (user.empty()) return std::nullopt;
    return user;
  }

  std::unique_ptr<Impersonation> ActAs(const std::string& user, std::string* whyNot) override {
    auto refuse = [whyNot](std::string reason) -> std::unique_ptr<Impersonation> {
      if (whyNot) *whyNot = std::move(reason);
      return nullptr;
    };
    if (user.empty()) return refuse("no user given");
    const std::vector<std::uint8_t> sid = detail::SidOfUser(user);
    if (sid.empty()) return refuse("no such user: " + user);
    // The console session's token first: acting as the console user is what
    // the callers ask for, and it carries that user's session.
    std::string consoleWhyNot;
    UniqueHandle token = ConsoleUserToken(&consoleWhyNot);
    if (token && detail::SidOfToken(token.get()) != sid) {
      consoleWhyNot = user + " is not the console user";
      token.reset();
    }
    if (!token && sid == detail::CurrentUserSid()) return std::make_unique<SameUser>();
    if (!token) token = ProcessTokenOfUser(sid);
    if (!token)
      return refuse("cannot act as " + user + ": " + consoleWhyNot + "; no process of that user may be opened");

    HANDLE previous = nullptr;
    ::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &previous);
    auto acting = std::make_unique<Win32Impersonation>(UniqueHandle(previous), whyNot, token.get());
    if (!acting->ok()) return nullptr;
    return acting;
  }
};

}  // namespace

Identity& Identity::Default() {
  static Win32Identity identity;
  return identity;
}

}  // namespace os
