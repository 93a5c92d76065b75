#pragma once
// COrraHelper: the one class that talks to the Orra client (orra.exe).
//
// A request is a JSON object that travels as the single command-line argument
// of a newly started orra.exe; the client answers with a copy-data message
// (UTF-16 text: a JSON object or the bare word "CLOSELOADING") to the window
// whose caption the request named in "appname". The window hands that text to
// ParseResponse, which fills the result records and says whether the reply
// finishes the pending request. The class also finds the client: its install
// folder from the registry, the program file, the running process and the
// release file's version.
//
// Everything runs on the owning program's UI thread; the class takes no lock.
// Texts are UTF-8.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Process.h"

// Outcome of a create or modify reply. errorCode: -1 no reply yet, 0 success,
// any other value the client's failure code.
struct ConfResult {
  int errorCode = -1;
  int type = 0;  // the reply type that filled it
  std::string request_id;
};

// The account the client reports (type-3 reply, or a create reply that bound
// an account). `password` is plain text: never log it.
struct AccountInfoResult {
  int errorCode = -1;
  int type = 0;
  std::string account;
  std::string password;
  std::string sessionid;
  std::string request_id;
};

class COrraHelper {
 public:
  // Request and reply types.
  static constexpr int kTypeCreate = 1;
  static constexpr int kTypeModify = 2;
  static constexpr int kTypeAccountInfo = 3;
  // The oldest client version the bridge works with, group by group.
  static constexpr int kMinVersion[4] = {2, 2, 4, 80};

  // `account` and `password` point at the owning platform object's current
  // account name and password; they are read at each request, never copied
  // here, and must outlive this object (nullptr reads as ""). Programs are
  // started through `processes` (tests pass a recording stand-in).
  COrraHelper(const std::string* account, const std::string* password,
              os::Processes& processes = os::Processes::Default());
  // The account and password as `credentials` gives them at each request: an
  // owner whose account another thread may replace hands out copies taken
  // under its own lock.
  using CredentialsSource = std::function<void(std::string& account, std::string& password)>;
  explicit COrraHelper(CredentialsSource credentials, os::Processes& processes = os::Processes::Default());
  COrraHelper(const COrraHelper&) = delete;
  COrraHelper& operator=(const COrraHelper&) = delete;

  // The three requests. Each resets the records it will fill, takes a fresh
  // request id, starts orra.exe with the JSON text and returns 1 (a failed
  // start is only logged; the caller's waiting dialog times out).
  // `appname` is the caption of the window that expects the reply.
  int RequestCreateConf(const std::string& appname, bool bindflag);
  // `eventid` is decimal text (its leading digits are sent as a number);
  // the low 32 bits of `starttime` are sent.
  int RequestModifyConf(const std::string& appname, const std::string& eventid, bool bindflag,
                        std::int64_t starttime);
  int RequestAccountInfo(const std::string& appname, bool bindflag);

  // Parses one reply. True when it finishes the pending operation (its id is
  // the pending one, it reports success, or it is not JSON at all), false when
  // it is to be ignored ("CLOSELOADING", a stale or foreign failure).
  bool ParseResponse(const std::string& text);
  // The same for the UTF-16 text of a copy-data block, read up to its first NUL.
  bool ParseResponse(const std::u16string& text);
  // The UTF-16 text of a copy-data block: up to the first NUL, and never past
  // `cbData` bytes when the sender left out the terminator. Empty for an empty
  // or missing block.
  static std::u16string TextFromCopyData(const void* data, std::size_t cbData);

  const ConfResult& GetCreateResult() const { return m_createResult; }
  const ConfResult& GetModifyResult() const { return m_modifyResult; }
  const AccountInfoResult& GetAccountInfoResult() const { return m_accountInfoResult; }
  // Sets the errorCode of all three records to -1.
  void ResetResults();

  // First part of each request id ("orlplug_" unless changed).
  void SetRequestIdPrefix(const std::string& prefix) { m_strRequestIdPrefix = prefix; }
  // The id of the request waited for; empty when none.
  const std::string& GetCurrentRequestId() const { return m_strCurrentRequestId; }

  // Client detection.
  // The "installDir" value of HKEY_CURRENT_USER "Software\Orra", or empty.
  std::string GetOrraInstallPath();
  // True when orra.exe exists in the install folder. The folder is read once
  // successfully and then kept; a failed read is retried at the next call.
  bool IsOrraInstall();
  // True when a process with the image name "orra.exe" (exact case) runs.
  bool IsOrraRunning();
  // True when the release file's version is below kMinVersion, compared
  // group by group as numbers (2.2.10.1 is newer than 2.2.4.80); a version
  // without any digit is old. A missing or unreadable file is not old.
  bool IsOrraVersionOld();

  const std::string& GetInstallFolder() const { return m_strInstallFolder; }
  const std::string& GetOrraAppPath() const { return m_strOrraAppPath; }
  const std::string& GetOrraConfigPath() const { return m_strOrraConfigPath; }

 private:
  std::string NextRequestId();
  // Builds, logs and sends one request; `method` names it in the log.
  void SendRequest(const char* method, int type, const std::string& appname, bool bindflag, bool withAccount,
                   const std::string* eventid, std::int64_t starttime);
  void FillInstallFolder();

  ConfResult m_createResult;
  ConfResult m_modifyResult;
  AccountInfoResult m_accountInfoResult;
  std::string m_strInstallFolder;
  std::string m_strOrraAppPath;
  std::string m_strOrraConfigPath;
  const std::string* m_pAccount;
  const std::string* m_pPassword;
  CredentialsSource m_credentials;
  int m_nRequestCounter = 1;
  std::string m_strCurrentRequestId;
  std::string m_strRequestIdPrefix = "orlplug_";
  os::Processes& m_processes;
};

// Helpers of the bridge, exposed for their tests.
namespace orra {
// The signed decimal number that `text` starts with (after blanks), saturated
// to the int range; 0 when it starts with no digit.
int LeadingInt(std::string_view text);
// Whether the dotted version `text` is below `minimum`, group by group: each
// group is the number its leading digits give (0 without any, saturated when
// huge), missing groups are 0. A text without any digit is below.
bool IsVersionBelow(std::string_view text, const int (&minimum)[4]);
// `json` (a request) with the value of its "password" member replaced by
// "******" (an empty one stays); the rest of the text is kept as it is.
std::string MaskRequestForLog(const std::string& json);
// `reply`, cut to what one log line holds, with the values of "password" and
// "sessionid" (strings, numbers, literals) replaced by "******" (empty strings
// stay).
std::string MaskReplyForLog(const std::string& reply);
}  // namespace orra
