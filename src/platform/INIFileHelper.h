#pragma once
// INI files of the platform: the common base that binds one file and reads and
// writes single values, the per-user Setting.ini and the read-only
// RequestInterfaces.ini. Texts are UTF-8; length limits count UTF-16 units.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The classic profile-string read limit (a 64-unit buffer with its terminator).
// Language texts keep this display cut; account values are read whole.
inline constexpr std::size_t kIniReadLimit = 63;

class CINIFileHelper {
 public:
  CINIFileHelper() = default;
  virtual ~CINIFileHelper() = default;

  // Binds the file (logs "config file:%s"; "config file does not exist!" when
  // missing). Always true.
  bool SetFile(const std::string& path);
  const std::string& GetFile() const { return m_strFile; }

  // maxChars = 0 reads the whole value; otherwise the value is cut to maxChars
  // UTF-16 units (language texts pass kIniReadLimit).
  std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue,
                         std::size_t maxChars = 0);
  // Logs and writes. A value holding CR or LF is refused (it would create new
  // keys). False when nothing was written; callers may ignore it.
  bool WriteString(const std::string& value, const std::string& section, const std::string& key);
  // Values that belong together (a session id's halves and its time stamp, an
  // account and its password) written as one replacement of the file: a
  // reader or another writer never sees some of them old and some new. Logs
  // each value as WriteString does; refuses all when one holds a line break.
  struct Value {
    std::string section;
    std::string key;
    std::string value;
  };
  bool WriteStrings(const std::vector<Value>& values);
  // -1 when missing; leading decimal digits of the text, 0 when none.
  std::int32_t ReadInt(const std::string& section, const std::string& key);
  bool WriteInt(const std::string& section, const std::string& key, std::int32_t value);

  // Keys whose values never reach the log readable.
  static bool IsSecretKey(const std::string& key);

 protected:
  // Files holding secrets: the folder is created owner-only on write and the
  // file is kept readable by its owner only.
  void SetOwnerOnly(bool ownerOnly) { m_bOwnerOnly = ownerOnly; }

 private:
  // Owner-only files: false (logged) when the file or its folder is a link or
  // another user's; such a file is neither read nor written.
  bool IsOwnFile();

  std::string m_strFile;
  bool m_bOwnerOnly = false;
};

// Setting.ini: the bound account, the session and the service addresses.
class CSettingInfoFile : public CINIFileHelper {
 public:
  CSettingInfoFile();

  std::string GetAccountName();
  bool SetAccountName(const std::string& name);
  std::string GetAccountPwd();
  bool SetAccountPwd(const std::string& pwd);
  // The account and its password together.
  bool SetAccount(const std::string& name, const std::string& pwd);
  std::string GetSessionID();
  // Stores the scrambled id in two halves and stamps "SessionIDUpdateTime".
  bool SetSessionID(const std::string& sessionId);
  std::int32_t GetSessionIDUpdateTime();
  std::int32_t GetUserID();
  bool SetUserID(std::int32_t userId);
  std::string GetServerUrl();
  bool SetServerUrl(const std::string& url);
  std::string GetOrraDownloadUrl();
  bool SetOrraDownloadUrl(const std::string& url);
  // Everything a successful login binds, in one write: account, password,
  // service address, session id (with its time stamp), user id, download page.
  struct AccountRecord {
    std::string accountName;
    std::string password;
    std::string serverUrl;
    std::string sessionId;
    std::int32_t userId = 0;
    std::string downloadUrl;
  };
  bool SetAccountRecord(const AccountRecord& record);
  bool SetUpgradeCheckUrl(const std::string& url);
  bool SetUpgradeDownUrl(const std::string& url);
  // "System"/"MAC": created once ("%05d-%05d-plug") when empty.
  std::string GetMachineId();
};

// RequestInterfaces.ini, section "Interface", with built-in defaults.
class CInterfaceFile : public CINIFileHelper {
 public:
  static constexpr const char* kDefaultLookupInterface = "https://lookup.orra.example/cas/casapi/auth/lookup";
  static constexpr const char* kDefaultLoginInterface = "/uccserver/uccapi/user/login";
  static constexpr const char* kDefaultHeartBeatInterface = "/uccserver/uccapi/message/heartbeat";
  static constexpr const char* kDefaultConfAnswer = "/uniform/rs/conference/processConferenceInvitation";
  static constexpr const char* kDefaultConfSettingInterface = "/uccserver/uccapi/user/confsetting";
  static constexpr const char* kDefaultConfSettingUpdateInterface = "/uccserver/uccapi/user/confsettingupdate";

  std::string GetLookupInterface();
  std::string GetLoginInterface();
  std::string GetHeartBeatInterface();
  std::string GetConfAnswerInterface();
  std::string GetConfSettingInterface();
  std::string GetConfSettingUpdateInterface();
  // "CABundle": a deployment's own CA bundle for the service; empty = system store.
  std::string GetCABundle();
  // "AnswerMaxAgeDays": how long a meeting answer waits for the service
  // before it is dropped; the default for a missing or unusable value.
  static constexpr std::int64_t kDefaultAnswerMaxAgeDays = 14;
  std::int64_t GetAnswerMaxAgeDays();
};
