/*
 * Runs the settings dialog for the add-in's account. It loads the stored account, shows the
 * account and the mail language, and hands login, settings query, binding and saving to one worker
 * thread at a time. The window thread starts a run with StartWorker and shows a delayed waiting
 * dialog with a time-out. When the worker ends it posts kMsgWorkerDone with the run's id;
 * OnWorkerDone drops the notices of older runs, shows the result, and for a save finishes through
 * OnSaveDone. The worker shares the account, password, session and result fields, m_saveInput and
 * m_bWorkerRunning with the window thread, never the widgets, and after EndDialog every handler
 * ignores input.
 */
#include "MainDlg.h"

#include <algorithm>

#include <cmath>

#include "Locations.h"
#include "UiMessageBox.h"
#include "OrraHelper.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "ProgramHelpers.h"
#include "Text.h"
#include "Time.h"
#include "VeloVersion.h"

namespace {
constexpr std::uint32_t kThreadStartWaitMs = 1000;
constexpr std::uint32_t kThreadEndWaitMs = 1000;
constexpr std::uint32_t kWorkerPauseMs = 500;
// Counted in UTF-16 units; OnOK cuts longer input to these lengths before checking it for
// emptiness.
constexpr std::size_t kMaxAccountChars = 126;
constexpr std::size_t kMaxPasswordChars = 63;
constexpr const char* kProgramFileName = "VeloSetting.exe";

// Shares of the client height for the compact layout.
constexpr double kCompactLogoY = 0.13601533;
constexpr double kCompactAccountY = 0.348659;
constexpr double kCompactSaveY = 0.55938697;
}  // namespace

CMainDlg::CMainDlg(CPluginsPlatform& platform, std::int32_t opType, bool autoBind,
                   std::function<void(int)> endProgram)
    : m_platform(platform), m_iOpType(opType), m_bAutoBind(autoBind), m_endProgram(std::move(endProgram)) {}

CMainDlg::~CMainDlg() {
  // The worker reads this object; it never outlives it.
  StopAndJoinThread();
  m_window.reset();
  if (m_view) m_view->Destroy();
}

int CMainDlg::MapLoginError(int error) {
  // Negative errors give 1, the four listed codes give 2 and any other non-zero error gives 3;
  // these are the result codes that MessageKeyOf and ShowWorkerResult turn into messages.
  if (error < 0) return 1;
  if (error == 10127 || error == 10128 || error == 10137 || error == 20103) return 2;
  return 3;
}

const char* CMainDlg::MessageKeyOf(int resultCode) {
  switch (resultCode) {
    // 0 is success and has no message; codes above 5 fall to the general error text.
    case 0: return nullptr;
    case 1: return lang::kOverTime.key;
    case 2: return lang::kRsAccountError.key;
    case 3: return lang::kServerFail.key;
    case 4: return lang::kGetSetinfoErr.key;
    case 5: return lang::kSaveSetinfoErr.key;
    default: return lang::kOtherErr.key;
  }
}

std::string CMainDlg::GetMyselfVersion() {
  const std::string path = os::Locations::Default().ProgramFolder() + kProgramFileName;
  std::string version = velo::kFileVersion;
  // The path is only logged; an empty version string gives an empty result, so the version label
  // shows its caption alone.
  if (version.empty()) {
    LOG_ERROR("GetMyselfVersion() failed! erron=%d szCurDir=%s", 1813, path.c_str());
    return std::string();
  }
  if (version.size() > 259) version.resize(259);
  for (char& c : version)
    if (c == ',') c = '.';
  LOG_INFO("-------file version=%s", version.c_str());
  LOG_INFO("GetCurDir: szCurDir=%s", path.c_str());
  return version;
}

// records is a copy, so m_layout keeps the recorded positions and every call starts from them; a
// full layout gives back exactly the recorded places.
std::vector<LayoutRecord> CMainDlg::ComputeLayout(bool full, std::vector<LayoutRecord> records, int clientHeight) {
  auto find = [&](int id) -> LayoutRecord* {
    for (auto& r : records)
      if (r.id == id) return &r;
    return nullptr;
  };
  for (auto& r : records) {
    r.x = r.recorded.x;
    r.y = r.recorded.y;
  }
  if (full) return records;
  // Anchors get a fixed share of the client height, truncated to whole pixels.
  auto moveY = [&](int id, double share) {
    if (LayoutRecord* r = find(id)) r->y = static_cast<int>(clientHeight * share);
  };
  moveY(IDC_LOGO, kCompactLogoY);
  moveY(IDC_ACCOUNT, kCompactAccountY);
  moveY(IDC_SAVE, kCompactSaveY);
  // A follower keeps its recorded offset from its anchor. Example: logo recorded at (20,100),
  // plugin name at (80,110); the logo moved to y 136 puts the name at (80,146). A missing record
  // on either side leaves the follower where it was.
  auto follow = [&](int id, int reference) {
    LayoutRecord* r = find(id);
    const LayoutRecord* ref = find(reference);
    if (!r || !ref) return;
    r->x = ref->x + (r->recorded.x - ref->recorded.x);
    r->y = ref->y + (r->recorded.y - ref->recorded.y);
  };
  follow(IDC_PLUGIN_NAME, IDC_LOGO);
  follow(IDC_VERSION, IDC_LOGO);
  follow(IDC_ACCOUNT_LABEL, IDC_ACCOUNT);
  follow(IDC_PASSWORD_LABEL, IDC_ACCOUNT);
  follow(IDC_PASSWORD, IDC_ACCOUNT);
  follow(IDC_HELP_LINK, IDC_SAVE);
  return records;
}

bool CMainDlg::Create() {
  // The view is made before the window, and OnInitDialog runs only when both exist; the window
  // procedure calls back into this object, so the object must outlive m_window.
  m_view = CreateMainDlgView(*this);
  if (!m_view || !m_view->Create()) return false;
  CLanguageInfoFile& language = m_platform.GetLanguageFile();
  m_strCaption = language.ReadText(lang::kGroupCaption);
  std::string error;
  m_window = os::WindowSystem::Default().CreateWindow(
      kWindowClass, m_strCaption,
      [this](std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam, const os::CopyDataView* copyData) {
        return WindowProc(msg, wParam, lParam, copyData);
      },
      &error);
  if (!m_window) {
    LOG_ERROR("CMainDlg::Create() window failed: %s", error.c_str());
    return false;
  }
  OnInitDialog();
  return true;
}

void CMainDlg::Show() {
  if (m_view) m_view->Show();
}

std::intptr_t CMainDlg::WindowProc(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                                   const os::CopyDataView* copyData) {
  // After EndDialog every message is dropped, including a worker's late done notice and pending
  // timers.
  if (m_bEnded) return 0;
  switch (msg) {
    case os::kWmCopyData:
      OnCopyData(copyData);
      return 0;
    case kMsgShowWait:
      OnShowWait();
      return 0;
    case kMsgWorkerDone:
      OnWorkerDone(static_cast<std::uint32_t>(wParam), lParam);
      return 0;
    case os::kWmTimer:
      TimerProc(static_cast<std::uint32_t>(wParam));
      return 0;
    case os::kWmSysCommand:
      if (wParam == os::kScRestore && m_view) {
        LOG_INFO("CMainDlg::OnSysCommand() restore and activate");
        m_view->RestoreAndActivate();
      }
      return 0;
    case os::kWmCommand:
      // The buttons' commands, as a click or a keyboard sends them: Save
      // (1, IDOK) and Cancel (2, IDCANCEL), notification 0 only.
      if ((wParam >> 16) == 0 && (wParam & 0xFFFF) == 1) OnOK();
      else if ((wParam >> 16) == 0 && (wParam & 0xFFFF) == 2) OnCancel();
      return 0;
    case os::kWmClose:
      // Closing the window is a cancel: the add-in is told the setting failed, then the dialog
      // ends.
      OnCancel();
      return 0;
    default:
      return 0;
  }
}

void CMainDlg::OnInitDialog() {
  CLanguageInfoFile& language = m_platform.GetLanguageFile();
  LOG_INFO("initialize setting dialog's UI from %s", CLanguageInfoFile::FileNameFor(m_platform.GetLanguageID()));
  MainDlgTexts texts;
  texts.caption = m_strCaption;
  texts.accountLabel = language.ReadText(lang::kAccountName);
  texts.passwordLabel = language.ReadText(lang::kAccountPwd);
  texts.pluginName = language.ReadText(lang::kOrraPlugins);
  texts.version = language.ReadText(lang::kOrraVer) + " " + GetMyselfVersion();
  texts.help = language.ReadText(lang::kHelpLabel);
  texts.company = language.ReadText(lang::kComanyName) + " " + language.ReadText(lang::kComanyOther);
  texts.mailGroup = language.ReadText(lang::kSetMailLang);
  texts.chineseEnglish = language.ReadText(lang::kLabelCNEN);
  texts.chinese = language.ReadText(lang::kLabelCN);
  texts.english = language.ReadText(lang::kLabelEN);
  texts.save = language.ReadText(lang::kSave);
  m_view->SetTexts(texts);
  m_strHelpUrl = m_platform.GetServerHelper().GetInterfaceFile().ReadString("Interface", "HelpUrl", kDefaultHelpUrl);

  // Positions are recorded once, before anything moves, and every later layout is computed from
  // them; the dialog starts compact until a mail language is known.
  m_layout = m_view->RecordLayout();
  ApplyLayout(false);

  InitAccountInfo();

  m_WaitDlg.SetTexts(language.ReadText(lang::kTsrl), language.ReadText(lang::kLoadTips),
                     language.ReadText(lang::kButtonCancel));
  COrraHelper& orra = m_platform.GetOrraHelper();
  orra.SetRequestIdPrefix("orlset_");

  // With no stored account no worker runs: the account may come later from the client as
  // WM_COPYDATA (OnCopyData), or the user types it and saves.
  if (m_strAccountName.empty()) {
    if (!m_bAutoBind) {
      LOG_INFO("----disable autobind!");
    } else if (orra.IsOrraInstall()) {
      if (orra.IsOrraRunning()) {
        LOG_INFO("OnInitDialog() not bind, Orra install and running, call Orra.exe to auto bind!");
        orra.RequestAccountInfo(m_strCaption, false);
      } else {
        LOG_INFO("OnInitDialog() not bind, Orra install but not running, request you to manual bind account!");
      }
    } else {
      LOG_INFO("OnInitDialog() not bind, Orra not install, request you to manual bind account!");
    }
    return;
  }

  // The waiting dialog shows only if the run takes over 300 ms; the time-out fires 30300 ms after
  // this call (see ShowWaitDialog).
  ShowWaitDialog(300, 30000);
  // A session emptied by InitAccountInfo's age check forces a full login; a current session needs
  // only the settings query.
  if (m_strSessionId.empty()) {
    LOG_INFO("OnInitDialog() binded, session disable, startThread(THREAD_RUN_LOGIN)");
    StartWorker(THREAD_RUN_LOGIN);
  } else {
    LOG_INFO("OnInitDialog() binded, session enable, startThread(THREAD_RUN_QUERY_PARAM)");
    StartWorker(THREAD_RUN_QUERY_PARAM);
  }
  // -1 fills the fields but checks no language, so the compact layout stays until the worker's
  // result arrives.
  UpdateDialogInfo(m_strAccountName, m_strPassword, -1);
}

void CMainDlg::InitAccountInfo() {
  LOG_INFO("init account info from setting.ini");
  m_platform.InitAccountInfoFromIni();
  m_strAccountName = m_platform.GetAccountName();
  if (m_strAccountName.empty()) {
    LOG_ERROR("account is empty");
    return;
  }
  CSettingInfoFile& settings = m_platform.GetSettingFile();
  m_strPassword = settings.GetAccountPwd();
  m_strServerUrl = m_platform.GetServerUrl();
  m_strSessionId = m_platform.GetSessionID();
  m_strUserId = std::to_string(m_platform.GetUserID());
  const std::int64_t stamp = settings.GetSessionIDUpdateTime();
  // An injected clock replaces the system time when set.
  const std::int64_t now = m_clock ? m_clock() : os::UnixTime();
  // A session stamped longer ago than kSessionMaxAge, in os::UnixTime's units, is dropped, which
  // sends OnInitDialog to a login.
  if (now - stamp > kSessionMaxAge) m_strSessionId.clear();
}

bool CMainDlg::StartWorker(std::uint32_t arg) {
  if (m_bWorkerRunning) {
    // The previous run has not ended: the start is refused, as the thread
    // base would refuse it; the waiting dialog's time-out tells the user.
    LOG_ERROR("CMainDlg::StartWorker() previous run still active, arg=%u refused", arg);
    return false;
  }
  // The flag is set and the run id taken before the thread starts, so the worker reads the new id
  // and OnWorkerDone can tell this run's notice from an older one's.
  m_bWorkerRunning = true;
  m_nWorkerRunId = ++m_nRunId;
  // Only a return of 1 counts as started; any other value clears the flag again.
  if (StartThread(arg, kThreadStartWaitMs) != 1) {
    m_bWorkerRunning = false;
    return false;
  }
  return true;
}

bool CMainDlg::StopWorker(std::uint32_t limitMs) {
  // The stop event also cuts the worker's closing pause short; the flag is then polled every 10 ms
  // until the worker clears it or limitMs passes, and the result says which came first.
  GetStopEvent().Set();
  const std::uint64_t start = os::MonotonicMillis();
  while (m_bWorkerRunning && os::MonotonicMillis() - start < limitMs) os::SleepMillis(10);
  WaitThreadEnd(0);
  return !m_bWorkerRunning;
}

void CMainDlg::OnOK() {
  if (m_bEnded) return;
  const std::string account = os::TruncateUtf16Units(m_view->GetAccount(), kMaxAccountChars);
  const std::string password = os::TruncateUtf16Units(m_view->GetPassword(), kMaxPasswordChars);
  if (account.empty()) {
    ShowBox(lang::kEmptyAccount, ui::kMbIconWarning);
    return;
  }
  if (password.empty()) {
    ShowBox(lang::kEmptyPassword, ui::kMbIconWarning);
    return;
  }
  // Up to kThreadEndWaitMs is given to a worker that is ending. The input is copied only when none
  // runs, because a save run copies m_saveInput.
  WaitThreadEnd(kThreadEndWaitMs);
  if (!m_bWorkerRunning) {
    // The worker gets the values as they are now; it never reads widgets.
    m_saveInput.account = account;
    m_saveInput.password = password;
    m_saveInput.mailLanguage = m_view->CheckedMailLanguage();
  }
  StartWorker(THREAD_RUN_SAVE);
  // The waiting dialog shows after 3000 ms, and the time-out fires 33000 ms after this call.
  ShowWaitDialog(3000, 30000);
}

void CMainDlg::OnCancel() {
  if (m_bEnded) return;
  // The add-in learns that the setting ended without success before the dialog goes.
  SendSettingFinishNotication(false);
  EndDialog(kExitCancelled);
}

void CMainDlg::OnHelpClick() {
  if (!m_strHelpUrl.empty()) OpenUrl(m_strHelpUrl, kShowNormal);
}

void CMainDlg::OnCopyData(const os::CopyDataView* copyData) {
  LOG_INFO("CMainDlg::OnCopyData()");
  if (!copyData) {
    LOG_ERROR("COrraHelper::OnCopyData(): pCopyDataStruct = %d", 0);
    return;
  }
  // An empty or missing payload is logged and ignored, and a waiting dialog, if one shows, stays.
  if (copyData->cbData == 0 || !copyData->lpData) {
    LOG_ERROR("COrraHelper::OnCopyData(): pCopyDataStruct->cbData = %d, pCopyDataStruct->lpData = 0x%08x",
              static_cast<int>(copyData->cbData),
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(copyData->lpData)));
    return;
  }
  COrraHelper& orra = m_platform.GetOrraHelper();
  // A reply that cannot be parsed closes the waiting dialog; a parsed reply with an error code is
  // ignored and leaves it as it is.
  if (!orra.ParseResponse(COrraHelper::TextFromCopyData(copyData->lpData, copyData->cbData))) {
    HideWaitDialog();
    return;
  }
  const AccountInfoResult& reply = orra.GetAccountInfoResult();
  if (reply.errorCode != 0) return;
  WaitThreadEnd(kThreadEndWaitMs);
  // The fields are replaced only when no worker runs, since the worker reads m_strAccountName and
  // m_strPassword.
  if (m_bWorkerRunning) {
    LOG_ERROR("CMainDlg::OnCopyData() a worker still runs, the client's account waits");
  } else {
    m_strAccountName = reply.account;
    m_strPassword = reply.password;
  }
  if (m_view) m_view->RestoreAndActivate();
  ShowWaitDialog(3000, 30000);
  // A bind run logs in with the received account, stores it and queries the settings.
  StartWorker(THREAD_RUN_BIND);
}

int CMainDlg::Login(const std::string& account, const std::string& password) {
  return m_platform.Login(account, password);
}

std::uint32_t CMainDlg::ThreadCallbackFunc(std::uint32_t arg) {
  LOG_INFO("CMainDlg::ThreadCallbackFunc() arg=%d", static_cast<int>(arg));
  // Taken at the start and sent with the done notice, so the window thread can match the result to
  // the run it started.
  const std::intptr_t runId = m_nWorkerRunId;
  m_bReLogin = false;
  m_nResultCode = 0;
  bool saveFailed = false;
  // The loop exists for one case, the retry of a failed settings query as a login; every other
  // path leaves it through a break.
  for (;;) {
    if (arg == THREAD_RUN_BIND || arg == THREAD_RUN_LOGIN) {
      const int error = Login(m_strAccountName, m_strPassword);
      if (error != 0) {
        m_nResultCode = MapLoginError(error);
        break;
      }
      // A failed store does not end the run; it is remembered and becomes a pending save on the
      // window thread.
      if (!m_platform.SaveAccountInfo()) saveFailed = true;
    }
    if (arg == THREAD_RUN_BIND || arg == THREAD_RUN_QUERY_PARAM || arg == THREAD_RUN_LOGIN) {
      if (m_platform.GetAccountInfoFromServer()) {
        m_strSessionId = m_platform.GetSessionID();
        m_strAccountName = m_platform.GetAccountName();
        m_nMailLanguage = m_platform.GetMailLanguage();
        m_bShowPwdType = m_platform.GetShowPwdType();
        m_nPasswordType = m_platform.GetPasswordType();
        // The add-in reloads Setting.ini on this notice: not while it holds
        // the session before this login.
        if (arg == THREAD_RUN_LOGIN && !saveFailed) SendSettingReloginNotication();
        break;
      }
      // m_nQueryRetryCount is a member that is not reset here, so only the first failed query in
      // the dialog's life is retried with a login, and later failures give 4 at once.
      const int tries = m_nQueryRetryCount++;
      if (tries >= 1) {
        LOG_INFO("CMainDlg::ThreadCallbackFunc() getSetting failed, abort!");
        m_nResultCode = 4;
        break;
      }
      LOG_INFO("CMainDlg::ThreadCallbackFunc() getSetting failed,relogin!");
      // Example: a query run fails, arg becomes THREAD_RUN_LOGIN, and the next pass logs in with
      // the stored account and then queries again.
      arg = THREAD_RUN_LOGIN;
      continue;
    }
    if (arg == THREAD_RUN_SAVE) {
      const SaveInput input = m_saveInput;
      // A changed account or password, or no session, means a login with the typed values. Only a
      // successful login replaces the stored values and sets m_bReLogin, so that OnSaveDone stores
      // them.
      if (input.account != m_strAccountName || input.password != m_strPassword || m_strSessionId.empty()) {
        const int error = Login(input.account, input.password);
        if (error != 0) {
          m_nResultCode = MapLoginError(error);
        } else {
          m_bReLogin = true;
          m_strAccountName = input.account;
          m_strPassword = input.password;
          m_strSessionId = m_platform.GetSessionID();
        }
      } else if (input.mailLanguage < 0) {
        // No language radio is checked (the settings query failed or the
        // service's language is unknown): nothing is sent, so the account's
        // language on the service stays as it is.
        LOG_INFO("CMainDlg::ThreadCallbackFunc() no mail language chosen, nothing to update");
      } else if (input.mailLanguage != m_nMailLanguage) {
        // A failed update is retried once after a fresh login with the stored account, and a
        // second failure gives 5. The local language changes only when no error is left.
        if (!m_platform.UpdateAccountInfoToServer(input.mailLanguage, -1)) {
          const int error = Login(m_strAccountName, m_strPassword);
          if (error != 0) {
            m_nResultCode = MapLoginError(error);
          } else if (!m_platform.UpdateAccountInfoToServer(input.mailLanguage, -1)) {
            m_nResultCode = 5;
          }
        }
        if (m_nResultCode == 0) m_nMailLanguage = input.mailLanguage;
      }
    }
    break;
  }
  // A stop (the program ends) cuts the pause short.
  GetStopEvent().Wait(kWorkerPauseMs);
  // Kept until the UI thread has taken it, even past a later run.
  if (saveFailed) m_bSaveFailed = true;
  LOG_INFO("Exit wait dialog");
  // The flag is cleared before the notice is posted, so a new run can start as soon as
  // OnWorkerDone runs.
  m_bWorkerRunning = false;
  // wParam carries the run's kind, which the retry may have turned from a query into a login;
  // lParam carries the run id.
  if (m_window) os::WindowSystem::Default().PostMessage(m_window->handle(), kMsgWorkerDone, arg, runId);
  return 0;
}

void CMainDlg::OnWorkerDone(std::uint32_t arg, std::intptr_t runId) {
  if (runId != m_nRunId) {
    // A later run started before this message came: its waiting dialog,
    // timers and result are its own.
    LOG_INFO("CMainDlg::OnWorkerDone() result of an earlier run ignored, arg=%u", arg);
    return;
  }
  // The waiting dialog and its timers belong to this thread: closed here,
  // not by the worker.
  HideWaitDialog();
  // Once the flag is cleared, the thread itself is given up to kThreadEndWaitMs to end.
  WaitThreadEnd(kThreadEndWaitMs);
  // A failed store from any run becomes m_bSavePending, which OnSaveDone acts on even when no new
  // login happened.
  if (m_bSaveFailed) {
    m_bSaveFailed = false;
    m_bSavePending = true;
  }
  ShowWorkerResult();
  // The dialog may end while the result is shown; the save step is then skipped.
  if (m_bEnded) return;
  if (arg == THREAD_RUN_SAVE) OnSaveDone();
}

void CMainDlg::ShowWorkerResult() {
  if (m_nResultCode == 0) {
    // Success refreshes the fields, and a language of 1..3 switches to the full layout
    // (UpdateDialogInfo).
    UpdateDialogInfo(m_strAccountName, m_strPassword, m_nMailLanguage);
    return;
  }
  const LangText* texts[] = {&lang::kOverTime, &lang::kRsAccountError, &lang::kServerFail, &lang::kGetSetinfoErr,
                             &lang::kSaveSetinfoErr};
  // The table is indexed by code minus 1, so its order must match MessageKeyOf; a code outside
  // 1..5 shows the general error.
  const LangText& text = m_nResultCode >= 1 && m_nResultCode <= 5 ? *texts[m_nResultCode - 1] : lang::kOtherErr;
  ShowBox(text, ui::kMbIconError);
}

void CMainDlg::OnSaveDone() {
  if (m_nResultCode != 0) return;
  // Example: the user changed the password, the save run logged in again, so m_bReLogin is true
  // and the account is stored before success is shown.
  if (m_bReLogin || m_bSavePending) {
    LOG_INFO("OnOK() isReLogin,saveAccInfo and notify plug to update");
    // Stored first: success is only reported for an account that the add-in
    // will find in Setting.ini.
    if (!m_platform.SaveAccountInfo()) {
      m_bSavePending = true;
      ShowBox(lang::kSaveSetinfoErr, ui::kMbIconError);
      SendSettingFinishNotication(false);
      return;  // the dialog stays open: the user may try again
    }
    m_bSavePending = false;
    ShowBox(lang::kSettingsSuccess, ui::kMbIconInformation);
    SendSettingFinishNotication(true);
  } else {
    ShowBox(lang::kSettingsSuccess, ui::kMbIconInformation);
  }
  // Only a success ends the dialog; any error code has returned above and leaves the dialog open.
  EndDialog(kExitSaved);
}

void CMainDlg::ShowWaitDialog(std::int32_t delayMs, std::int32_t timeoutMs) {
  // An earlier waiting dialog and its timers are cleared first, so one run has a single set of
  // timers.
  HideWaitDialog();
  if (!m_window) return;
  if (m_waitTimeScale != 1.0) {
    const auto scaled = [this](std::int32_t ms) {
      // Only positive times are scaled, and never below 1 ms; zero or negative keep their meaning.
      // Example: a scale of 0.01 turns 300 and 30000 into 3 and 300.
      return ms > 0 ? std::max<std::int32_t>(1, static_cast<std::int32_t>(ms * m_waitTimeScale)) : ms;
    };
    delayMs = scaled(delayMs);
    timeoutMs = scaled(timeoutMs);
  }
  if (timeoutMs > 0) {
    // The time-out counts from the moment the waiting dialog appears: a delay of 3000 and a
    // time-out of 30000 give a 33000 ms timer.
    const std::int32_t total = delayMs > 0 ? timeoutMs + delayMs : timeoutMs;
    m_window->SetTimer(kTimerTimeout, static_cast<std::uint32_t>(total));
  }
  // Without a delay the show is posted rather than done here, so the modal loop starts from the
  // window procedure and not inside the caller.
  if (delayMs > 0)
    m_window->SetTimer(kTimerShowWait, static_cast<std::uint32_t>(delayMs));
  else
    os::WindowSystem::Default().PostMessage(m_window->handle(), kMsgShowWait, 1, 0);
}

void CMainDlg::HideWaitDialog() {
  if (m_window) {
    m_window->KillTimer(kTimerTimeout);
    m_window->KillTimer(kTimerShowWait);
  }
  // Ending the modal waiting dialog makes OnShowWait's DoModal return.
  if (m_WaitDlg.IsWindow()) m_WaitDlg.EndDialog(0);
}

void CMainDlg::OnShowWait() {
  // Prevents a second modal waiting dialog when the show is requested twice.
  if (m_WaitDlg.IsWindow()) return;
  LOG_INFO("m_WaitDlg.DoModal()2...");
  m_WaitDlg.DoModal();
  LOG_INFO("m_WaitDlg.DoModal()2 end...");
}

void CMainDlg::TimerProc(std::uint32_t id) {
  if (!m_window) return;
  if (id == kTimerShowWait) {
    // Each timer is killed when it fires, so it acts once.
    m_window->KillTimer(kTimerShowWait);
    os::WindowSystem::Default().PostMessage(m_window->handle(), kMsgShowWait, 1, 0);
  } else if (id == kTimerTimeout) {
    m_window->KillTimer(kTimerTimeout);
    HideWaitDialog();
    LOG_ERROR("CMainDlg::TimerProc,disp loading timeout(30s)");
    // The worker is not stopped; its done notice still arrives later and is handled as usual.
    ShowBox(lang::kTimeoutErr, ui::kMbIconWarning);
  }
}

void CMainDlg::UpdateDialogInfo(const std::string& account, const std::string& password,
                                std::int32_t mailLanguage) {
  LOG_INFO("update setting dialog's infomation");
  if (!m_view) return;
  m_view->SetAccount(account, password);
  // Only 1..3 are languages the view can check; -1 and any other value keep the compact layout.
  if (mailLanguage >= 1 && mailLanguage <= 3) {
    m_view->CheckMailLanguage(mailLanguage);
    ApplyLayout(true);
  } else {
    ApplyLayout(false);
  }
}

void CMainDlg::ApplyLayout(bool full) {
  if (!m_view) return;
  // m_layout is passed as a copy each time, so the recorded positions never change.
  m_view->ApplyLayout(full, ComputeLayout(full, m_layout, m_view->ClientHeight()));
}

void CMainDlg::SendSettingFinishNotication(bool success) {
  LOG_INFO("SendSettingFinishNotication() m_iOpType[%d] bSuccess[%d]", m_iOpType, success ? 1 : 0);
  os::WindowSystem& windows = os::WindowSystem::Default();
  // The add-in's window is found by class and caption, and the op type and success flag go in
  // wParam and lParam; if no such window is open, nothing is sent.
  const os::WindowHandle addin = windows.FindWindow(kWindowClass, kAddinCaption);
  if (addin)
    windows.PostMessage(addin, kMsgSettingFinish, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(m_iOpType)),
                        success ? 1 : 0);
}

void CMainDlg::SendSettingReloginNotication() {
  LOG_INFO("SendSettingReloginNotication");
  os::WindowSystem& windows = os::WindowSystem::Default();
  const os::WindowHandle addin = windows.FindWindow(kWindowClass, kAddinCaption);
  if (addin) windows.PostMessage(addin, kMsgRelogin, 0, 0);
}

void CMainDlg::EndDialog(int exitCode) {
  if (m_bEnded) return;
  // Set before anything else, so a second call and any message that arrives during teardown do
  // nothing.
  m_bEnded = true;
  HideWaitDialog();
  if (m_view) m_view->Destroy();
  // Ending the program is left to the callback, with kExitSaved or kExitCancelled as its exit
  // code.
  if (m_endProgram) m_endProgram(exitCode);
}

void CMainDlg::ShowBox(const LangText& text, unsigned style) {
  CLanguageInfoFile& language = m_platform.GetLanguageFile();
  // Every box uses the same language text as its caption.
  ui::ShowMessageBox(language.ReadText(text), language.ReadText(lang::kTsrl), style);
}
