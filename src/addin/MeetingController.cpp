/*
 * Turns ribbon clicks into work for the meeting client. Each callback first checks the restart
 * event. It then goes by COrraHelper's view of the client (installed, version too old, running),
 * the bound account and the session state, and does one of these: opens the download page, shows
 * the download dialog, starts the settings program with an operation number, or sends a request
 * while the reply window shows its waiting dialog. The operation sent is kept in
 * m_nCurrentOperation until OnOperateFinish reads it, or reads the number the settings program
 * passes back, and saves any reported account or chains a further step. CButtonStateMap holds the
 * update button's records, keyed by control identity and capped at kMaxRecords. The constructor
 * publishes the instance in a process-wide atomic.
 */
#include "MeetingController.h"

#include <atomic>

#include "KernelObjects.h"
#include "UiMessageBox.h"
#include "OrraDownloadDialog.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "ProgramHelpers.h"
#include "Text.h"
#include "Time.h"

namespace {

// The show command the add-in opens pages and programs with.
constexpr int kSwShow = 5;

std::atomic<CMeetingController*> g_controller{nullptr};

// Keeps the low 32 bits as a signed value so the start time matches the %ld log format whatever
// the width of long. For example, 4294967301 (2^32 + 5) logs as 5, and 0xFFFFFFFF logs as -1.
long Low32(std::int64_t v) { return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); }

// A reply counts as a reported account only when its error code is 0 and the account name is not
// empty.
bool HasAccount(const AccountInfoResult& r) { return r.errorCode == 0 && !r.account.empty(); }

// A static string object that lets AppName return a reference when no reply window is wired.
const std::string kNoCaption;

}  // namespace

bool IsWebAddress(const std::string& url) {
  // Only the scheme is matched without regard to case. The checks that follow index the original
  // text.
  const std::string lower = os::ToLowerAscii(url);
  std::size_t host = 0;
  if (lower.rfind("https://", 0) == 0) host = 8;
  else if (lower.rfind("http://", 0) == 0) host = 7;
  else return false;
  if (url.size() <= host || url[host] == '/') return false;
  // Nothing that a handler could split into a second argument.
  for (unsigned char c : url)
    if (c < 0x20 || c == ' ' || c == 0x7F) return false;
  return true;
}

void RefreshSessionFromIni(CPluginsPlatform& platform, const char* text) {
  LOG_INFO("%s", text);
  platform.InitAccountInfoFromIni();
  // The stamp is in seconds since 1970. A session older than 300 s is only logged; the heartbeat
  // restarts in every case.
  const std::int64_t stamp = platform.GetSettingFile().GetSessionIDUpdateTime();
  if (os::UnixTime() - stamp > CMeetingController::kSessionMaxAgeSeconds)
    LOG_ERROR("OnOperateFinish() sessionId out of date(5min)");
  platform.RestartHeartBeat();
}

CButtonStateMap::CButtonStateMap(Clock clock) : m_clock(std::move(clock)) {}

// An empty clock falls back to the system clock, so only callers that inject a clock get fixed
// times.
std::int64_t CButtonStateMap::Now() const { return m_clock ? m_clock() : os::UnixTime(); }

bool CButtonStateMap::contains(std::uintptr_t control) const { return m_records.count(control) != 0; }

const RibbonButtonState* CButtonStateMap::find(std::uintptr_t control) const {
  auto it = m_records.find(control);
  return it == m_records.end() ? nullptr : &it->second;
}

std::int32_t CButtonStateMap::getOrInsert(RibbonButtonState& record) {
  auto it = m_records.find(record.control);
  if (it != m_records.end()) {
    // The stored values win; a lookup never refreshes the stored stamp.
    record = it->second;
    // Only the caller's copy gets the current time. The stored stamp stays as it was, so reading a
    // record does not protect it from eviction; only update does that.
    record.stamp = Now();
    return it->second.enabled;
  }
  record.stamp = Now();
  m_records.emplace(record.control, record);
  // The limit is checked after the insert, so the map holds 201 entries for a moment and then
  // drops back to 200. The value returned is the caller's own enabled flag.
  if (m_records.size() > kMaxRecords) {
    // The smallest stamp goes; among equal stamps the first in key order.
    auto oldest = m_records.begin();
    for (auto i = m_records.begin(); i != m_records.end(); ++i)
      if (i->second.stamp < oldest->second.stamp) oldest = i;
    m_records.erase(oldest);
  }
  return record.enabled;
}

void CButtonStateMap::update(RibbonButtonState& record) {
  auto it = m_records.find(record.control);
  // An unknown control is ignored, so update never adds records and cannot push the map past its
  // limit.
  if (it == m_records.end()) return;
  record.stamp = Now();
  it->second = record;
}

CMeetingController::CMeetingController(CPluginsPlatform& platform, std::function<void()> showDownloadDialog)
    : m_platform(platform), m_showDownloadDialog(std::move(showDownloadDialog)) {
  g_controller = this;
}

CMeetingController::~CMeetingController() {
  CMeetingController* self = this;
  // Clears the global only while it still points at this instance, so destroying an older
  // controller leaves a newer one published.
  g_controller.compare_exchange_strong(self, nullptr);
}

CMeetingController* CMeetingController::Instance() { return g_controller.load(); }

std::uintptr_t CMeetingController::ControlKey(IDispatch* pRibbonCtrl) {
  // The object's identity: its IUnknown, whichever interface the host passed.
  if (!pRibbonCtrl) return 0;
  // Asking for IUnknown gives the COM identity, so different interface pointers to the same
  // control give the same key. If the query fails, the passed pointer itself is the key.
  auto unknown = ComQuery<IUnknown>(pRibbonCtrl);
  return reinterpret_cast<std::uintptr_t>(unknown ? static_cast<void*>(unknown.get())
                                                  : static_cast<void*>(pRibbonCtrl));
}

// Takes a snapshot of the fields the inspector event wrote, plus the current account name, which
// OnChangeConf later compares to detect a switched account. The stamp stays 0 until the map sets
// it.
RibbonButtonState CMeetingController::MakeButtonState(IDispatch* pRibbonCtrl) const {
  RibbonButtonState s;
  s.control = ControlKey(pRibbonCtrl);
  s.enabled = m_bChgMeetButtonEnable;
  s.recurOne = m_bRecurOne;
  s.startTime = m_llStartTime;
  s.eventId = m_strEventId;
  s.account = m_platform.GetAccountName();
  return s;
}

const std::string& CMeetingController::AppName() const {
  // The caption goes into every client request, because the client addresses its replies to it.
  return m_pReplyWindow ? m_pReplyWindow->GetCaptionText() : kNoCaption;
}

bool CMeetingController::IsSessionEnabled() const { return m_platform.GetHeartBeat().IsSessionEnabled(); }

std::string CMeetingController::DownloadUrl() const {
  const std::string url = m_platform.GetDownloadUrl();
  // An empty address stays empty without a log entry. A non-empty address that is not a web
  // address is logged and turned into empty, so callers treat both cases as no address.
  if (!url.empty() && !IsWebAddress(url)) {
    LOG_ERROR("download address is no http or https address, not opened: [%s]", url.c_str());
    return {};
  }
  return url;
}

bool CMeetingController::RestartPending() {
  // The event is manual-reset and never reset by the add-in: its state now is
  // the answer, so the click does not wait on it.
  if (!m_pRestartEvent || !m_pRestartEvent->IsSet()) return false;
  // When the event is set, the user gets an OK box, and the true result makes the ribbon callback
  // return S_OK without doing anything else.
  CLanguageInfoFile& lang = m_platform.GetLanguageFile();
  ui::ShowMessageBox(lang.ReadText(lang::kRsRestart), lang.ReadText(lang::kTsrl), ui::kMbOk);
  return true;
}

void CMeetingController::ShowDownloadDialog() {
  if (m_showDownloadDialog) {
    m_showDownloadDialog();
    return;
  }
  COrraDownloadDialog dialog(m_platform.GetLanguageFile());
  dialog.DoModal();
}

HRESULT CMeetingController::OnCreateConf(IDispatch* pRibbonCtrl) {
  LOG_INFO("OnCreateConf(%p)", static_cast<void*>(pRibbonCtrl));
  if (RestartPending()) return S_OK;
  COrraHelper& orra = m_platform.GetOrraHelper();

  // Client not installed: nothing stays pending. With an enabled session the download page opens;
  // without one the settings program starts with OP_SETTING.
  if (!orra.IsOrraInstall()) {
    m_nCurrentOperation = OP_NONE;
    if (IsSessionEnabled()) {
      const std::string url = DownloadUrl();
      if (!url.empty()) {
        LOG_INFO("OnCreateConf() orraNoInst,bind and sessionEnable,open orra downUrl[%s]", url.c_str());
        OpenUrl(url, kSwShow);
      } else {
        LOG_ERROR("OnCreateConf() orra not install, already bind, but GetDownloadUrl is empty! FAILED to open orra "
                  "download page!");
      }
    } else if (OpenSettingDialog(false, OP_SETTING)) {
      LOG_INFO("OnCreateConf() orraNoInst,nobind or sessionDisable, run set dlg");
    }
    return S_OK;
  }
  // Client too old: only the download dialog, and nothing stays pending.
  if (orra.IsOrraVersionOld()) {
    ShowDownloadDialog();
    return S_OK;
  }
  const bool bound = m_platform.IsAccountBound();
  // m_nCurrentOperation is not set on this path. The settings program's finish message carries
  // OP_SETTING_THEN_CREATE, and OnOperateFinish then sends the create request.
  if (!IsSessionEnabled() && !bound && !orra.IsOrraRunning()) {
    LOG_INFO("OnCreateConf() orraInst,orraNoRun,nobind(disp set dlg first)");
    OpenSettingDialog(false, OP_SETTING_THEN_CREATE);
    return S_OK;
  }
  // Unbound but with the client running or the session enabled: the request is sent as unbound,
  // and OnOperateFinish saves whatever account the reply reports.
  if (bound) {
    m_nCurrentOperation = OP_CREATE;
    LOG_INFO("OnCreateConf() orrainst,bind");
  } else {
    m_nCurrentOperation = OP_CREATE_AUTOBIND;
    LOG_INFO("OnCreateConf() orrainst,orrarun,nobind");
  }
  // The waiting dialog appears after 3 s and times out 30 s after it appears.
  if (m_pReplyWindow) m_pReplyWindow->showWaittingDialog(false, kWaitDelayMs, kWaitTimeoutMs);
  // A failed request clears the pending operation, so a later stray reply is not taken as its
  // answer.
  if (!orra.RequestCreateConf(AppName(), bound)) {
    LOG_ERROR("create conference fail");
    m_nCurrentOperation = OP_NONE;
  }
  return S_OK;
}

HRESULT CMeetingController::onRibbonDlgBoxClk(IDispatch* pRibbonCtrl) {
  LOG_INFO("onRibbonDlgBoxClk(%p)", static_cast<void*>(pRibbonCtrl));
  if (RestartPending()) return S_OK;
  COrraHelper& orra = m_platform.GetOrraHelper();
  const bool bound = m_platform.IsAccountBound();
  // The client counts as running only when it is also installed.
  const bool running = orra.IsOrraInstall() && orra.IsOrraRunning();
  if (!bound && running) {
    if (orra.IsOrraVersionOld()) {
      ShowDownloadDialog();
      return S_OK;
    }
    m_nCurrentOperation = OP_ACCOUNT_INFO;
    const int ret = orra.RequestAccountInfo(AppName(), IsSessionEnabled());
    // Only a non-zero result shows the waiting dialog; zero clears the pending operation.
    if (ret) {
      if (m_pReplyWindow) m_pReplyWindow->showWaittingDialog(false, kWaitDelayMs, kWaitTimeoutMs);
    } else {
      m_nCurrentOperation = OP_NONE;
    }
    LOG_INFO("onRibbonDlgBoxClk() nobind,orra running,senddata to orra.exe, ask bindinfo! ret[%d]", ret);
    return S_OK;
  }
  const char* bindText = bound ? "bind" : "not bind";
  const char* runText = running ? "orra running" : "orra not running";
  // Every other combination opens the settings program with OP_SETTING. The result only changes
  // the log text.
  if (OpenSettingDialog(false, OP_SETTING))
    LOG_INFO("onRibbonDlgBoxClk() %s, %s, open setting dialog!", bindText, runText);
  else
    LOG_INFO("onRibbonDlgBoxClk() %s, %s, open setting dialog! but failed!!!", bindText, runText);
  return S_OK;
}

HRESULT CMeetingController::OnChangeConf(IDispatch* pRibbonCtrl) {
  void* ctrl = static_cast<void*>(pRibbonCtrl);
  LOG_INFO("OnChangeConf(%p)", ctrl);
  if (RestartPending()) return S_OK;
  const std::uintptr_t key = ControlKey(pRibbonCtrl);
  // A control without a stored record is ignored.
  if (!m_mapButtonState.contains(key)) {
    LOG_INFO("OnChangeConf(%p) no find confinfo!", ctrl);
    return S_OK;
  }
  RibbonButtonState record;
  record.control = key;
  // The record holds only the key. Because contains succeeded, this copies the stored record over
  // it.
  m_mapButtonState.getOrInsert(record);
  if (record.eventId.empty()) return S_OK;
  LOG_INFO("OnChangeConf(%p) eventid[%s] starttime[%ld]", ctrl, record.eventId.c_str(), Low32(record.startTime));

  COrraHelper& orra = m_platform.GetOrraHelper();
  if (!orra.IsOrraInstall()) {
    const std::string url = DownloadUrl();
    if (!url.empty())
      OpenUrl(url, kSwShow);
    else
      LOG_ERROR("OnChangeConf() orra not install, will goto download web page, but strDownloadUrl is empty!");
    return S_OK;
  }
  if (orra.IsOrraVersionOld()) {
    ShowDownloadDialog();
    return S_OK;
  }
  // The account was captured when the record was made. If it differs from the current account
  // (case is ignored), the button is disabled, the ribbon is invalidated so it redraws, and an
  // error is shown.
  if (!os::EqualsNoCase(record.account, m_platform.GetAccountName())) {
    record.enabled = 0;
    m_mapButtonState.update(record);
    refreshToolBar();
    CLanguageInfoFile& lang = m_platform.GetLanguageFile();
    ui::ShowMessageBox(lang.ReadText(lang::kStopForSwaccErr), lang.ReadText(lang::kTsrl), ui::kMbIconError);
    return S_OK;
  }
  m_nCurrentOperation = OP_MODIFY;
  if (m_pReplyWindow) m_pReplyWindow->showWaittingDialog(false, kWaitDelayMs, kWaitTimeoutMs);
  // The result is not checked, so OP_MODIFY stays pending until OnOperateFinish.
  orra.RequestModifyConf(AppName(), record.eventId, IsSessionEnabled(), record.startTime);
  return S_OK;
}

bool CMeetingController::OpenSettingDialog(bool autoBind, std::int32_t operation) {
  const std::string file = m_platform.GetInstallPath() + "bin/VeloSetting.exe";
  // For example, autoBind false with operation 5 gives "__tsparam-outlook-noauto?5".
  const std::string param =
      std::string(autoBind ? "__tsparam-outlook" : "__tsparam-outlook-noauto") + "?" + std::to_string(operation);
  // The settings program can then work with the live session.
  if (!m_platform.GetSessionID().empty() && IsSessionEnabled())
    m_platform.GetSettingFile().SetSessionID(m_platform.GetSessionID());
  // Any non-zero result counts as started.
  const bool started = RunApplication(file, {param}, "", false, kSwShow) != 0;
  if (started)
    LOG_INFO("文件启动成功：%s,strParam[%s]", file.c_str(), param.c_str());
  else
    LOG_INFO("文件启动失败：%s,strParam[%s]", file.c_str(), param.c_str());
  return started;
}

void CMeetingController::refreshToolBar() {
  // Before the ribbon is wired there is nothing to invalidate.
  if (!m_pRibbonUI) return;
  LOG_INFO("CConnect::refreshToolBar");
  m_pRibbonUI->Invalidate();
}

void CMeetingController::OnOperateFinish(const std::string& appname, std::int32_t opType) {
  LOG_INFO("OnOperateFinish() m_nCurrentOperation=%d,opType=%d", m_nCurrentOperation, opType);
  // A non-negative opType comes from the settings program's message. The reply window passes -1
  // for a client reply, which selects the stored operation; with m_nCurrentOperation 3 that is the
  // OP_CREATE branch.
  const std::int32_t operation = opType >= 0 ? opType : m_nCurrentOperation;
  COrraHelper& orra = m_platform.GetOrraHelper();
  const AccountInfoResult& account = orra.GetAccountInfoResult();

  switch (operation) {
    case OP_NONE:
      // Even with nothing pending, an account the client reported is saved and logged in.
      if (HasAccount(account)) {
        LOG_INFO("OnOperateFinish() auto bind ok! continue create conference! ");
        m_platform.SaveAccountAndLogin(account.account, account.password);
      }
      orra.ResetResults();
      break;

    case OP_SETTING:
    case OP_SETTING_THEN_CREATE: {
      // A settings run that ends without a bound account does nothing further, not even the
      // chained create.
      if (!m_platform.IsAccountBound()) {
        LOG_ERROR("OnOperateFinish() Does not set account yet");
        return;
      }
      const bool switched = m_platform.IsAccountSwitched();
      const bool session = IsSessionEnabled();
      // The session is reloaded from the ini file when the account changed or the session is off,
      // and then the update service is signalled if one is wired.
      if (switched || !session) {
        RefreshSessionFromIni(m_platform,
                              !session ? "OnOperateFinish() session not enable,read new param from ini,and start "
                                         "heartbeat! "
                                       : "OnOperateFinish() AccountSwitched,read new param from ini,and start "
                                         "heartbeat! ");
        if (m_signalUpdateService) m_signalUpdateService();
      }
      // OP_SETTING ends here; OP_SETTING_THEN_CREATE goes on to send the create request.
      if (operation == OP_SETTING) return;
      LOG_INFO("OnOperateFinish() continue to create conference! ");
      m_nCurrentOperation = OP_CREATE;
      if (m_pReplyWindow) m_pReplyWindow->showWaittingDialog(false, kWaitDelayMs, kWaitTimeoutMs);
      const int ret = orra.RequestCreateConf(appname, m_platform.IsAccountBound());
      if (!ret) LOG_ERROR("create conference fail[%d]", ret);
      break;
    }

    case OP_MODIFY:
      LOG_INFO("OnOperateFinish() modify conference! ");
      // A modify only logs a failure and clears the pending operation.
      if (orra.GetModifyResult().errorCode != 0)
        LOG_ERROR("modify conference fail[%d]", orra.GetModifyResult().errorCode);
      m_nCurrentOperation = OP_NONE;
      break;

    case OP_CREATE:
      LOG_INFO("OnOperateFinish() create conference! ");
      if (orra.GetCreateResult().errorCode != 0)
        LOG_ERROR("create conference fail[%d]", orra.GetCreateResult().errorCode);
      // A create reply may also report the account the client bound; it is saved and logged in
      // before the results are reset.
      if (HasAccount(account)) {
        LOG_INFO("OnOperateFinish() auto bind ok! account[%s]", account.account.c_str());
        m_platform.SaveAccountAndLogin(account.account, account.password);
      }
      orra.ResetResults();
      m_nCurrentOperation = OP_NONE;
      break;

    case OP_CREATE_AUTOBIND:
      // A reported account is saved and logged in. Without one, the settings program starts so the
      // user can bind and then create.
      if (HasAccount(account)) {
        LOG_INFO("OnOperateFinish() auto bind ok! but user abort create conf! ");
        m_platform.SaveAccountAndLogin(account.account, account.password);
      } else {
        LOG_INFO("OnOperateFinish() auto bind failed! goto setting dialog! ");
        OpenSettingDialog(false, OP_SETTING_THEN_CREATE);
      }
      break;

    case OP_ACCOUNT_INFO:
      if (HasAccount(account)) {
        LOG_INFO("OnOperateFinish() auto bind ok! display setting dialog!");
        // The account is saved without logging in. The settings program opens in both cases.
        m_platform.SaveAccount(account.account, account.password);
      } else {
        LOG_INFO("OnOperateFinish() auto bind failed! goto setting dialog! ");
      }
      OpenSettingDialog(false, OP_SETTING);
      m_nCurrentOperation = OP_NONE;
      break;

    default:
      break;
  }
}
