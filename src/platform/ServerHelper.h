#pragma once
// Request-reply exchanges with the meeting service: lookup of the user's
// cluster, login, the meeting-answer report and the conference settings.
// Each send is serialised by the helper's lock and tried up to three times.

#include <cstdint>
#include <mutex>
#include <string>

#include "AccountState.h"
#include "INIFileHelper.h"

struct LookupResult {
  std::int32_t code = -1;
  std::string uc_cluster_url;
};

struct LoginResult {
  std::int32_t code = -1;
  std::int32_t user_id = 0;
  std::string session_id;
  std::string package_download_url;
  std::string upgradeserver_url;
  std::string package_info_url;
};

// The user's answer to a received meeting (filled by the add-in).
struct ConfAnswerInfo {
  std::string sessionId;
  std::int64_t userId = 0;
  std::int64_t shareUserId = 0;
  std::int64_t eventId = 0;
  std::int32_t status = 0;
  std::int64_t ori_start = 0;
};

struct ConfAnswerResult {
  std::int32_t code = -1;
  // The service answered with a JSON reply (whatever its code): a refusal,
  // not a transport failure.
  bool replied = false;
};

struct ConfSettingInfo {
  std::int32_t code = -1;
  std::int32_t email_lang = 0;
  std::int32_t pass_type = 0;
  std::int32_t security_pass = 0;
};

struct ConfSettingUpdateResult {
  std::int32_t code = -1;
};

class CServerHelper {
 public:
  static constexpr int kSendAttempts = 3;
  // Total time of a call made on the user-interface thread (the meeting
  // answer), its attempts and repeats included.
  static constexpr long kUiCallBudgetMs = 5000;
  // Response texts longer than this are cut in the log.
  static constexpr std::size_t kLogTextLimit = 3896;

  // The account state belongs to the platform object (the lookup stores the
  // service address there); without one the helper keeps its own.
  explicit CServerHelper(CAccountState* account = nullptr);
  CServerHelper(const CServerHelper&) = delete;
  CServerHelper& operator=(const CServerHelper&) = delete;

  // RequestInterfaces.ini; the platform binds it (SetFile).
  CInterfaceFile& GetInterfaceFile() { return m_interfaceFile; }
  std::string GetServerUrl() const { return m_pAccount->GetServerUrl(); }

  // 1 on success, 0 on failure. On success the cluster address becomes the
  // service address.
  int RequestLookup(const std::string& account, LookupResult& result);
  int RequestLogin(LoginResult& result, const std::string& account, const std::string& password,
                   const std::string& clientInfo);
  // The same at the service address `serverUrl` (the lookup's answer, which
  // another thread's reload of the account cannot replace meanwhile).
  int RequestLogin(LoginResult& result, const std::string& account, const std::string& password,
                   const std::string& clientInfo, const std::string& serverUrl);
  // `budgetMs`: the whole call's time (0: the total time-out of a transfer).
  bool RequestConfAnswer(const ConfAnswerInfo& info, ConfAnswerResult& result, long budgetMs = kUiCallBudgetMs);
  int RequestConfSetting(const std::string& sessionId, const std::string& userId, ConfSettingInfo& info);
  // 0 without sending when both values are empty.
  int RequestConfSettingUpdate(const std::string& sessionId, const std::string& userId,
                               const std::string& email_lang, const std::string& pass_type,
                               ConfSettingUpdateResult& result);

  // The client information text sent with the login.
  static std::string MakeClientInfo(const std::string& machineId);
  // The form bodies of the lookup and the login, as they go on the wire.
  static std::string MakeLookupBody(const std::string& account);
  static std::string MakeLoginBody(const std::string& account, const std::string& password,
                                   const std::string& clientInfo);
  // The meeting-answer body (one JSON text, members in the service's order).
  static std::string BuildConfAnswerBody(const ConfAnswerInfo& info);

  // Parsers: 1 when the reply is accepted. JSON \u escapes are kept as text
  // ("//u" and the four digits).
  static int ParseLookupResponse(const std::string& text, LookupResult& result);
  static int ParseLoginResponse(const std::string& text, LoginResult& result);
  static int ParseConfAnswerResponse(const std::string& text, ConfAnswerResult& result);
  static int ParseConfSettingResponse(const std::string& text, ConfSettingInfo& info);
  static int ParseConfSettingUpdateResponse(const std::string& text, ConfSettingUpdateResult& result);

 private:
  // Up to three sends under the lock, all within `budgetMs` (0: the total
  // time-out); true when a response text was received.
  bool SendWithRetry(const std::string& url, const std::string& body, bool isPostMode, bool acceptIdentity,
                     std::string& response, long budgetMs = 0);
  // Copies of texts for the log, with every secret masked.
  std::string MaskForLog(const std::string& text) const;

  std::mutex m_lock;
  CInterfaceFile m_interfaceFile;
  CAccountState m_ownAccount;
  CAccountState* m_pAccount;
};
