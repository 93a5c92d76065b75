#include "PluginsPlatform.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "LumenHttpRequest.h"
#include "Locations.h"
#include "PluginLog.h"
#include "Process.h"
#include "Registry.h"
#include "Identity.h"
#include "KernelObjects.h"
#include "Profile.h"
#include "ProgramHelpers.h"
#include "Scramble.h"
#include "ServiceSecrets.h"
#include "Text.h"

namespace {
// 0: none; else the language id that replaces the system's.
std::atomic<std::uint16_t> g_languageOverride{0};
}  // namespace

// The process-wide platform is never destroyed: a destructor run among the
// other statics' at exit would join workers that are still inside the HTTP
// and TLS libraries after those have cleaned up. Instead an exit handler
// stops and collects the workers first. It is registered after libcurl's
// (and so the TLS library's) initialisation, and exit handlers run in reverse
// order, so it runs while that state still exists.
CPluginsPlatform& CPluginsPlatform::GetPlatform() {
  alignas(CPluginsPlatform) static std::byte storage[sizeof(CPluginsPlatform)];
  static CPluginsPlatform* platform = [] {
    CLumenHttpRequest::GlobalInit();
    // The services the workers use are made before the exit handler is
    // registered, so that they are destroyed after it has collected the
    // workers (statics go in the reverse order of their making).
    os::Profile::Default();
    os::KernelObjects::Default();
    os::Locations::Default();
    os::Processes::Default();
    os::Registry::Default();
    os::Identity::Default();
    CPluginsPlatform* made = std::construct_at(reinterpret_cast<CPluginsPlatform*>(storage));
    std::atexit([] { GetPlatform().Shutdown(); });
    return made;
  }();
  return *platform;
}

void CPluginsPlatform::Shutdown() {
  // Transfers in progress end within about a second; new ones are refused.
  CLumenHttpRequest::CancelAllTransfers();
  {
    std::lock_guard<std::mutex> guard(m_loginLock);
    m_bLoginClosed = true;
  }
  CancelLogins();
  m_answerOutbox.RequestStop();
  if (!WaitThreadEndBounded(kShutdownWaitMs)) LOG_ERROR("CPluginsPlatform::Shutdown() login thread has not ended");
  m_answerOutbox.Stop();
  // After the login thread: it may have started the heartbeat.
  m_heartBeat.StopHeartBeat();
}

void CPluginsPlatform::SetLanguageOverride(int language) {
  g_languageOverride = language == 1 ? kLanguageChinese : language == 2 ? kLanguageEnglish : 0;
}

std::uint16_t CPluginsPlatform::LanguageIdFromLocale(const std::string& locale) {
  // "ll_CC.charset@modifier": only the language and the country count.
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  for (char& c : name)
    if (c == '-') c = '_';
  const std::string language = os::ToLowerAscii(name.substr(0, name.find('_')));
  const std::string country = name.find('_') == std::string::npos ? "" : os::ToLowerAscii(name.substr(name.find('_') + 1));
  if (language == "zh") {
    // Traditional scripts and the regions that use them have ids of their
    // own; only Simplified Chinese of the mainland is 2052.
    if (country == "tw" || country == "hant" || country == "hant_tw") return 1028;
    if (country == "hk" || country == "hant_hk") return 3076;
    if (country == "mo") return 5124;
    if (country == "sg") return 4100;
    return kLanguageChinese;
  }
  static constexpr struct {
    const char* language;
    std::uint16_t id;
  } kOthers[] = {{"de", 1031}, {"fr", 1036}, {"ja", 1041}, {"ko", 1042}, {"es", 3082}, {"it", 1040},
                 {"ru", 1049}, {"pt", 2070}, {"nl", 1043}};
  for (const auto& other : kOthers)
    if (language == other.language) return other.id;
  return kLanguageEnglish;
}

// The user-interface language as the locale names it (the categories in the
// order the C library reads them for messages).
std::uint16_t CPluginsPlatform::SystemLanguageId() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return LanguageIdFromLocale(value);
  }
  return kLanguageEnglish;
}

std::uint16_t CPluginsPlatform::ChooseLanguageId() {
  if (std::uint16_t forced = g_languageOverride.load()) return forced;
  return SystemLanguageId();
}

CPluginsPlatform::CPluginsPlatform()
    : m_nLanguageId(ChooseLanguageId()),
      // Fallback texts follow the chosen language: an English user never
      // sees a Chinese default because one key is missing.
      m_languageFile(m_nLanguageId == kLanguageChinese),
      m_orraHelper([this](std::string& account, std::string& password) {
        const CAccountState::Snapshot values = m_account.Get();
        account = values.accountName;
        password = values.password;
      }),
      m_serverHelper(&m_account),
      m_answerOutbox(m_serverHelper) {
  // Answers go out only with a session the service has confirmed (a running
  // heartbeat, or a login of this process): a session read from Setting.ini
  // may have expired, and the service would refuse them for good.
  m_answerOutbox.SetSessionSource([this]() -> std::optional<CAnswerOutbox::Session> {
    const CAccountState::Snapshot values = m_account.Get();
    if (values.sessionId.empty()) return std::nullopt;
    bool confirmed = m_heartBeat.IsSessionEnabled();
    if (!confirmed) {
      std::lock_guard<std::mutex> guard(m_loginSessionLock);
      confirmed = values.sessionId == m_strLoginSession;
    }
    if (!confirmed) return std::nullopt;
    return CAnswerOutbox::Session{values.sessionId, values.userId};
  });
  m_heartBeat.SetOnSuccess([this] { m_answerOutbox.Wake(); });
  LOG_INFO("The operation system language:0x%08x", static_cast<unsigned>(m_nLanguageId));
  SetScrambleKey(LoadScrambleKey());
}

CPluginsPlatform::~CPluginsPlatform() {
  // The login thread works on this object; it must not outlive it.
  {
    std::lock_guard<std::mutex> guard(m_loginLock);
    m_bLoginClosed = true;
  }
  CancelLogins();
  StopAndJoinThread();
}

void CPluginsPlatform::Init(IPlatformInterface* callback) {
  LOG_INFO("CPluginsPlatform::Init()");
  // Not under the callback lock: a new owner need not wait for a login
  // thread that is still calling the previous one.
  m_pCallback = callback;

  os::Locations& locations = os::Locations::Default();
  const std::string dataFolder = locations.ProfileFolder() + kDataFolderName;
  const std::string programFolder =
      (IsVistaOrLater() ? locations.ProgramFilesX86Folder() : locations.ProgramFilesFolder()) + kProgramFolderName;
  const std::string installPath = IsMemberOfAdministratorsGroup() ? programFolder : dataFolder;
  LOG_INFO("The program install path:%s", installPath.c_str());
  // The add-in connected again in the same process: the files are bound
  // already, and a login thread of the earlier connection that has not
  // ended yet may still be reading their paths.
  if (m_bInitialised && installPath == m_strInstallPath && dataFolder == m_strDataFolder) return;
  m_bInitialised = true;
  m_strDataFolder = dataFolder;
  m_strInstallPath = installPath;

  m_languageFile.SetFile(m_strInstallPath + CLanguageInfoFile::FileNameFor(m_nLanguageId));
  m_serverHelper.GetInterfaceFile().SetFile(m_strInstallPath + "RequestInterfaces.ini");
  m_settingFile.SetFile(m_strDataFolder + "Setting.ini");
  m_answerOutbox.SetFile(m_strDataFolder + CAnswerOutbox::kFileName);
  OutboxTimings timings = m_answerOutbox.GetTimings();
  timings.maxAgeSeconds = m_serverHelper.GetInterfaceFile().GetAnswerMaxAgeDays() * 86400;
  m_answerOutbox.SetTimings(timings);

  // Process-wide HTTP settings: the deployment's CA bundle (relative to the
  // install folder unless absolute) and the owner-only cookie file.
  std::string caBundle = m_serverHelper.GetInterfaceFile().GetCABundle();
  // Absolute from the root (a slash or backslash first) or from a drive letter.
  const bool absolute = !caBundle.empty() &&
                        (caBundle.front() == '/' || caBundle.front() == '\\' ||
                         (caBundle.size() > 2 && caBundle[1] == ':' && (caBundle[2] == '/' || caBundle[2] == '\\')));
  if (!caBundle.empty() && !absolute) caBundle = m_strInstallPath + caBundle;
  CLumenHttpRequest::SetCABundle(caBundle);
  CLumenHttpRequest::SetCookieFile(m_strDataFolder + "cookie.txt");
  SetScrambleKey(LoadScrambleKey());

  // Requests to the client carry the password on its command line.
  if (os::CommandLinesReadableByOthers())
    LOG_WARN("Other local users can read the command line of orra.exe, which carries the password: "
             "mount /proc with hidepid=2");
}

void CPluginsPlatform::InitAccountInfoFromIni() {
  LOG_INFO("CPluginsPlatform::InitAccountInfoFromIni()");
  std::string account = m_settingFile.GetAccountName();
  if (account.empty()) {
    LOG_INFO("Does not set account yet");
    return;
  }
  CAccountState::Snapshot values;
  values.accountName = account;
  values.password = m_settingFile.GetAccountPwd();
  values.serverUrl = m_settingFile.GetServerUrl();
  values.sessionId = m_settingFile.GetSessionID();
  values.userId = m_settingFile.GetUserID();
  values.downloadUrl = m_settingFile.GetOrraDownloadUrl();
  m_account.Set(values);
}

void CPluginsPlatform::DetachCallback(IPlatformInterface* callback) {
  std::lock_guard<std::mutex> guard(m_callbackLock);
  m_pCallback.compare_exchange_strong(callback, nullptr);
}

int CPluginsPlatform::Login(const std::string& account, const std::string& password) {
  CAccountState::Snapshot stored;
  return Login(account, password, stored);
}

int CPluginsPlatform::Login(const std::string& account, const std::string& password,
                            CAccountState::Snapshot& stored) {
  // The password is never logged, not even scrambled (the transform is reversible).
  LOG_INFO("CPluginsPlatform::Login():start login.account[%s], pwd[%s], UserType[%d]", account.c_str(), kSecretMask,
           kUserType);
  // Copies: the arguments may be the members that the exchange updates.
  const std::string accountCopy = account, passwordCopy = password;

  LookupResult lookup;
  if (!m_serverHelper.RequestLookup(accountCopy, lookup)) {
    LOG_ERROR("CPluginsPlatform::Login():Lookup fail");
    // A failed lookup never reads as success.
    return lookup.code == 0 ? -1 : lookup.code;
  }
  LOG_INFO("ServerInterface:%s", lookup.uc_cluster_url.c_str());

  const std::string clientInfo = CServerHelper::MakeClientInfo(m_settingFile.GetMachineId());
  LoginResult login;
  if (!m_serverHelper.RequestLogin(login, accountCopy, passwordCopy, clientInfo, lookup.uc_cluster_url)) {
    LOG_ERROR("CPluginsPlatform::Login():Login fail");
    return login.code >= 1 ? login.code : -2;
  }
  // A login given up meanwhile stores nothing: the account may have been
  // reloaded since it began.
  if (CTransferScope::Cancelled()) return -2;
  CAccountState::Snapshot values = m_account.Get();
  values.accountName = accountCopy;
  values.password = passwordCopy;
  values.serverUrl = lookup.uc_cluster_url;
  values.sessionId = login.session_id;
  values.downloadUrl = login.package_download_url;
  values.userId = login.user_id;
  m_account.Set(values);
  stored = values;
  LOG_INFO("Session[%s], m_strDownloadUrl[%s] UserID[%d]", kSecretMask, values.downloadUrl.c_str(), values.userId);
  m_settingFile.SetUpgradeCheckUrl(login.upgradeserver_url);
  m_settingFile.SetUpgradeDownUrl(login.package_info_url);
  return 0;
}

std::uint32_t CPluginsPlatform::ThreadCallbackFunc(std::uint32_t) {
  // A later StartLogin or the process's end cancels the exchange.
  const CTransferScope scope(&m_bLoginCancel);
  for (;;) {
    // Off the caller's thread: the heartbeat may take seconds to end.
    m_heartBeat.StopHeartBeat();
    if (!CTransferScope::Cancelled()) RunLogin();
    std::lock_guard<std::mutex> guard(m_loginLock);
    if (!m_bLoginAgain || m_bLoginClosed) {
      m_bLoginRunning = false;
      return 0;
    }
    // StartLogin came while this login ran: log in again with the account
    // it reloaded.
    m_bLoginAgain = false;
    m_bLoginCancel = false;
  }
}

void CPluginsPlatform::RunLogin() {
  LOG_INFO("CPluginsPlatform::ThreadCallbackFunc():start login");
  const CAccountState::Snapshot account = m_account.Get();
  // What this login stored, kept apart from the shared state, which the
  // mail client's thread may reload from Setting.ini meanwhile.
  CAccountState::Snapshot values;
  const int result = Login(account.accountName, account.password, values);
  if (CTransferScope::Cancelled()) {
    // Not a failed login: the stored session stays, and nothing starts.
    LOG_INFO("CPluginsPlatform::ThreadCallbackFunc():login cancelled");
    return;
  }
  if (result != 0) {
    LOG_INFO("RequestLookup() Login FAILED %d", result);
    m_account.SetSessionId(std::string());
    m_settingFile.SetSessionID(std::string());
    return;
  }
  LOG_INFO("CPluginsPlatform::SaveAccountInfo()");
  SaveAccountRecord(values);
  {
    std::lock_guard<std::mutex> guard(m_loginSessionLock);
    m_strLoginSession = values.sessionId;
  }
  m_heartBeat.Init(values.serverUrl + m_serverHelper.GetInterfaceFile().GetHeartBeatInterface(), values.sessionId,
                   values.userId);
  m_heartBeat.StartHeartBeat();
  // Answers waiting for a session go out now.
  m_answerOutbox.Wake();
  // Under the lock the owner takes to detach itself: it is never called
  // once it has gone.
  std::lock_guard<std::mutex> guard(m_callbackLock);
  if (IPlatformInterface* owner = m_pCallback.load()) owner->onAfterLogin(1);
}

int CPluginsPlatform::StartLogin() {
  // Nothing here waits: the mail client counts the time its add-ins take on
  // its thread. A login still running is cancelled and starts again on its
  // own thread once its exchange has ended; the heartbeat is stopped there.
  InitAccountInfoFromIni();
  m_heartBeat.RequestStop();
  const bool noAccount = m_account.GetAccountName().empty();
  std::unique_lock<std::mutex> guard(m_loginLock);
  if (m_bLoginClosed) return 0;
  if (m_bLoginRunning) {
    m_bLoginCancel = true;
    m_bLoginAgain = !noAccount;
    if (noAccount) LOG_ERROR("Does not set account yet");
    return noAccount ? 0 : 1;
  }
  if (noAccount) {
    LOG_ERROR("Does not set account yet");
    return 0;
  }
  // The earlier run has left its body; only its last steps are left.
  if (HasPendingRun()) WaitThreadEnd(1000);
  m_bLoginCancel = false;
  m_bLoginAgain = false;
  m_bLoginRunning = true;
  const int started = StartThread(0, 1000);
  if (started != 1) m_bLoginRunning = false;
  return started;
}

void CPluginsPlatform::CancelLogins() {
  std::lock_guard<std::mutex> guard(m_loginLock);
  m_bLoginAgain = false;
  m_bLoginCancel = true;
}

void CPluginsPlatform::AbortLogin() { CancelLogins(); }

bool CPluginsPlatform::RestartHeartBeat() {
  m_heartBeat.StopHeartBeat();
  const CAccountState::Snapshot values = m_account.Get();
  m_heartBeat.Init(values.serverUrl + kFixedHeartBeatPath, values.sessionId, values.userId);
  return m_heartBeat.StartHeartBeat() == 1;
}

bool CPluginsPlatform::SaveAccountInfo() {
  LOG_INFO("CPluginsPlatform::SaveAccountInfo()");
  // One write: another process reading Setting.ini meanwhile never sees the
  // new account with the old password or session.
  return SaveAccountRecord(m_account.Get());
}

bool CPluginsPlatform::SaveAccountRecord(const CAccountState::Snapshot& v) {
  if (m_settingFile.SetAccountRecord({v.accountName, v.password, v.serverUrl, v.sessionId, v.userId, v.downloadUrl}))
    return true;
  LOG_ERROR("CPluginsPlatform::SaveAccountInfo() account not saved to %s", m_settingFile.GetFile().c_str());
  return false;
}

bool CPluginsPlatform::SaveAccount(const std::string& account, const std::string& password) {
  // The account and its password in one write.
  return m_settingFile.SetAccount(account, password);
}

int CPluginsPlatform::SaveAccountAndLogin(const std::string& account, const std::string& password) {
  // The login reads the account back from the file: after a failed save it
  // would log in as the account stored before.
  if (!SaveAccount(account, password)) {
    LOG_ERROR("CPluginsPlatform::SaveAccountAndLogin() account not saved to %s, no login",
              m_settingFile.GetFile().c_str());
    return 0;
  }
  return StartLogin();
}

bool CPluginsPlatform::IsAccountBound() { return !m_settingFile.GetAccountName().empty(); }

bool CPluginsPlatform::IsAccountSwitched() { return m_settingFile.GetAccountName() != m_account.GetAccountName(); }

int CPluginsPlatform::WaitLoginEnd() { return WaitThreadEnd(1000); }

bool CPluginsPlatform::GetAccountInfoFromServer() {
  LOG_INFO("CPluginsPlatform::GetAccountInfoFromServer()");
  ConfSettingInfo info;
  info.code = -1;
  info.email_lang = 3;
  info.pass_type = 1;
  info.security_pass = 1;
  const CAccountState::Snapshot account = m_account.Get();
  if (m_serverHelper.RequestConfSetting(account.sessionId, std::to_string(account.userId), info)) {
    MailLanguage = info.email_lang;
    m_bShowPwdType = info.security_pass == 2;
    PasswordType = info.pass_type;
    LOG_INFO("MailLanguage[%d], m_bShowPwdType[%s], PasswordType[%d]", MailLanguage,
             m_bShowPwdType ? "true" : "false", PasswordType);
    return true;
  }
  LOG_INFO("ConfSetting fail");
  return false;
}

bool CPluginsPlatform::UpdateAccountInfoToServer(std::int32_t mailLanguage, std::int32_t passwordType) {
  LOG_INFO("CPluginsPlatform::UpdateAccountInfoToServer(). MailLanguage[%d], PasswordType[%d]", mailLanguage,
           passwordType);
  const std::string mail = mailLanguage >= 0 ? std::to_string(mailLanguage) : std::string();
  const std::string pass = passwordType >= 0 ? std::to_string(passwordType) : std::string();
  ConfSettingUpdateResult result;
  const CAccountState::Snapshot account = m_account.Get();
  if (m_serverHelper.RequestConfSettingUpdate(account.sessionId, std::to_string(account.userId), mail, pass,
                                              result)) {
    MailLanguage = mailLanguage;
    PasswordType = passwordType;
    return true;
  }
  LOG_INFO("ConfSettingUpdate fail");
  return false;
}
