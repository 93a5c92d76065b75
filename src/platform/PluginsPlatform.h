#pragma once
// The process-wide platform object of the add-in and the settings program:
// folders, language, the account and session in memory, the INI files, the
// client bridge, the server requests and the heartbeat. It logs in on its own
// worker thread and tells its owner when the login has succeeded.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "AccountState.h"
#include "AnswerOutbox.h"
#include "HeartBeat.h"
#include "INIFileHelper.h"
#include "LanguageInfoFile.h"
#include "OrraHelper.h"
#include "ServerHelper.h"
#include "ThreadBase.h"

// The platform's callback to its owner (the add-in's connection object).
class IPlatformInterface {
 public:
  virtual ~IPlatformInterface() = default;
  // Called with 1 on the login thread after every successful login.
  virtual void onAfterLogin(std::int32_t value) = 0;
};

class CPluginsPlatform : public CThreadBase {
 public:
  static constexpr std::uint16_t kLanguageChinese = 2052;
  static constexpr std::uint16_t kLanguageEnglish = 1033;
  static constexpr std::int32_t kUserType = 3;
  static constexpr const char* kDataFolderName = "TesselOrraPlugins/";
  static constexpr const char* kProgramFolderName = "Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
  static constexpr const char* kFixedHeartBeatPath = "/uccserver/uccapi/message/heartbeat";

  // How long the end of the process waits for the workers (their exchanges
  // are cancelled, so they end within about a second).
  static constexpr std::uint32_t kShutdownWaitMs = 3000;

  // The process-wide object, made on first use and never destroyed. When the
  // process ends (exit handler), Shutdown runs first.
  static CPluginsPlatform& GetPlatform();
  // 1 = Chinese, 2 = English; set by the settings program from its command
  // line before the first GetPlatform. Other values clear it.
  static void SetLanguageOverride(int language);

  // The Windows language id of a locale name such as "zh_CN.UTF-8"; 1033 for
  // languages without an id of their own here.
  static std::uint16_t LanguageIdFromLocale(const std::string& locale);

  // Separate instances are for tests; the programs use GetPlatform.
  CPluginsPlatform();
  ~CPluginsPlatform() override;

  void Init(IPlatformInterface* callback);
  // Forgets `callback` if it is the owner's: returns once no login thread
  // is inside it, and none will call it again.
  void DetachCallback(IPlatformInterface* callback);
  // Cancels every transfer of the process, ends the login and heartbeat
  // threads and collects them (bounded waits). Runs at exit; a program may
  // call it earlier.
  void Shutdown();
  void InitAccountInfoFromIni();
  // 0 on success, else the lookup's code (-1 without one), the login's
  // positive code, or -2.
  int Login(const std::string& account, const std::string& password);
  // False (logged) when Setting.ini could not be written.
  bool SaveAccountInfo();
  // Reloads the account and asks the heartbeat to stop, then returns at once:
  // the waits for the heartbeat and for a login still running happen on the
  // login thread (a login still running is cancelled and the login starts
  // afresh after it). 1 when a login will run.
  int StartLogin();
  // True when the heartbeat was started again.
  bool RestartHeartBeat();
  // False when either value could not be written.
  bool SaveAccount(const std::string& account, const std::string& password);
  // 0 without a login when the account could not be saved.
  int SaveAccountAndLogin(const std::string& account, const std::string& password);
  bool IsAccountBound();
  bool IsAccountSwitched();
  // 1 when the login thread had ended (and was collected) within 1000 ms.
  int WaitLoginEnd();
  // Abandons a login in flight (the add-in is being disconnected): its
  // exchange with the service is cancelled and nothing of it is stored. The
  // next StartLogin logs in normally.
  void AbortLogin();

  // Settings program only.
  bool GetAccountInfoFromServer();
  bool UpdateAccountInfoToServer(std::int32_t mailLanguage, std::int32_t passwordType);

  const std::string& GetInstallPath() const { return m_strInstallPath; }
  const std::string& GetDataFolder() const { return m_strDataFolder; }
  // Copies: the login thread may replace the values meanwhile.
  std::string GetAccountName() const { return m_account.GetAccountName(); }
  std::string GetSessionID() const { return m_account.GetSessionId(); }
  std::string GetServerUrl() const { return m_account.GetServerUrl(); }
  std::string GetDownloadUrl() const { return m_account.GetDownloadUrl(); }
  std::int32_t GetUserID() const { return m_account.GetUserId(); }
  std::uint16_t GetLanguageID() const { return m_nLanguageId; }
  std::int32_t GetMailLanguage() const { return MailLanguage; }
  bool GetShowPwdType() const { return m_bShowPwdType; }
  std::int32_t GetPasswordType() const { return PasswordType; }

  COrraHelper& GetOrraHelper() { return m_orraHelper; }
  CServerHelper& GetServerHelper() { return m_serverHelper; }
  CHeartBeat& GetHeartBeat() { return m_heartBeat; }
  // The user's meeting answers waiting for the service (the add-in starts
  // its sender).
  CAnswerOutbox& GetAnswerOutbox() { return m_answerOutbox; }
  CSettingInfoFile& GetSettingFile() { return m_settingFile; }
  CLanguageInfoFile& GetLanguageFile() { return m_languageFile; }

 protected:
  // The login.
  std::uint32_t ThreadCallbackFunc(std::uint32_t param) override;
  void OnThreadEnd() override {}

 private:
  static std::uint16_t SystemLanguageId();
  static std::uint16_t ChooseLanguageId();
  // One login of the login thread with the account in memory.
  void RunLogin();
  // Login, with what it stored in memory copied to `stored`.
  int Login(const std::string& account, const std::string& password, CAccountState::Snapshot& stored);
  bool SaveAccountRecord(const CAccountState::Snapshot& values);
  // Ends the login thread's current and repeated logins (disconnection, end).
  void CancelLogins();

  std::uint16_t m_nLanguageId = kLanguageEnglish;
  std::string m_strInstallPath;
  // Account name, password, service address, session id, download page and
  // user id.
  CAccountState m_account;
  std::int32_t MailLanguage = -1;
  bool m_bShowPwdType = false;
  std::int32_t PasswordType = -1;
  CLanguageInfoFile m_languageFile;
  CSettingInfoFile m_settingFile;
  COrraHelper m_orraHelper;
  CServerHelper m_serverHelper;
  // Before the heartbeat, which wakes it: it goes after the heartbeat's thread.
  CAnswerOutbox m_answerOutbox;
  CHeartBeat m_heartBeat;
  // The session of the last successful login of this process: the service
  // confirmed it, so answers may go out with it even after the heartbeat has
  // given up during an outage.
  std::mutex m_loginSessionLock;
  std::string m_strLoginSession;
  std::mutex m_callbackLock;  // held while the owner is called back
  std::atomic<IPlatformInterface*> m_pCallback{nullptr};
  std::atomic<bool> m_bLoginCancel{false};  // ends the login thread's exchange
  std::mutex m_loginLock;  // guards the three flags below
  bool m_bLoginRunning = false;  // the login thread is in its body
  bool m_bLoginAgain = false;    // it logs in again once the current login ends
  bool m_bLoginClosed = false;   // the process is ending: no further login
  std::string m_strDataFolder;
  bool m_bInitialised = false;  // Init has bound the files (UI thread only)
};
