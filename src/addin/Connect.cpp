#include "Connect.h"

#include <cctype>

#include "AddinPictures.h"
#include "CommandBars.h"
#include "ItemReader.h"
#include "LanguageInfoFile.h"
#include "Locations.h"
#include "OfficeVersion.h"
#include "OrraDialog.h"
#include "OutlookLateBound.h"
#include "PluginLog.h"
#include "RibbonXml.h"
#include "Text.h"
#include "Time.h"
#include "ServerHelper.h"
#include "UpdateService.h"
#include "VeloPluginsModule.h"
#include "VeloVersion.h"
#include "Window.h"

namespace {

CConnect* g_pConnect = nullptr;

constexpr const char* kAddinVersion = velo::kReleaseVersion;

// A meeting id the service issued: decimal digits, not zero.
bool IsServiceEventId(const std::string& id) {
  if (id.empty()) return false;
  bool nonZero = false;
  for (char c : id) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  if (suffix.empty() || text.size() < suffix.size()) return false;
  return os::EqualsNoCase(std::string_view(text).substr(text.size() - suffix.size()), suffix);
}

}  // namespace

CConnect* CConnect::Instance() { return g_pConnect; }

// The library's one class.
HRESULT CreateConnectObject(REFIID riid, void** ppv) {
  ComPtr<CConnect> object = MakeComObject<CConnect>();
  return object->QueryInterface(riid, ppv);
}

CConnect::CConnect()
    : m_appSink(IID_ApplicationEvents,
                [this](DISPID id, DISPPARAMS* params) {
                  if (id != DISPID_APPLICATIONEVENTS_ITEMSEND) return;
                  IDispatch* item = nullptr;
                  VARIANT_BOOL* cancel = nullptr;
                  DispArgDispatch(params, 0, &item);
                  DispArgBoolRef(params, 1, &cancel);
                  OnAppItemSend(item, cancel);
                }),
      m_inspectorsSink(IID_InspectorsEvents,
                       [this](DISPID id, DISPPARAMS* params) {
                         if (id != DISPID_INSPECTORSEVENTS_NEWINSPECTOR) return;
                         IDispatch* inspector = nullptr;
                         DispArgDispatch(params, 0, &inspector);
                         OnNewInspector(inspector);
                       }),
      m_calendarItemsSink(IID_ItemsEvents,
                          [this](DISPID id, DISPPARAMS* params) {
                            if (id != DISPID_ITEMSEVENTS_ITEMCHANGE) return;
                            IDispatch* item = nullptr;
                            DispArgDispatch(params, 0, &item);
                            OnAppointmentItemChange(item);
                          }),
      m_deletedItemsSink(IID_ItemsEvents, [](DISPID, DISPPARAMS*) {}) {
  VeloPluginsModuleLock();
  g_pConnect = this;
  CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins",
                  os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/VeloPluginsLog/",
                  kPluginLogMaxFileSize, kPluginLogMaxTotalSize, kPluginLogLevelMask);
  os::OpenResult result = os::OpenResult::Failed;
  m_pRestartEvent = os::KernelObjects::Default().CreateEvent(kOutlookRestartEvent, true, false, &result);
  if (!m_pRestartEvent) LOG_ERROR("CreateEvent for outlook restart = %d", static_cast<int>(result));
  m_pController = std::make_unique<CMeetingController>(CPluginsPlatform::GetPlatform());
  m_pController->SetRestartEvent(m_pRestartEvent.get());
  m_pController->SetSignalUpdateService([this] { SignalUpdateService(); });
}

CConnect::~CConnect() {
  // The login thread may outlive the connection (the disconnection waits
  // for it only so long): neither the platform nor the command bar may call
  // back into this object once it is gone. Detaching waits for a callback
  // already running.
  CPluginsPlatform::GetPlatform().DetachCallback(this);
  CEventWrapper& wrapper = CEventWrapper::Get();
  if (wrapper.Connect() == this) {
    wrapper.Clear();
    wrapper.SetConnect(nullptr);
  }
  if (m_pReplyWindow) {
    m_pController->SetReplyWindow(nullptr);
    m_pReplyWindow->DestroyWindow();
    m_pReplyWindow.reset();
  }
  DisconnectAll();
  m_pController.reset();
  if (g_pConnect == this) g_pConnect = nullptr;
  VeloPluginsModuleUnlock();
}

// ---- IDispatch ----

HRESULT CConnect::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

HRESULT CConnect::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT CConnect::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  return CallbackGetIDsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT CConnect::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
  return CallbackInvoke(this, dispIdMember, wFlags, pDispParams, pVarResult, puArgErr);
}

// ---- connection ----

HRESULT CConnect::OnConnection(IDispatch* Application, ext_ConnectMode, IDispatch*, SAFEARRAY**) {
  return ComBoundary([&] { return Connection(Application); });
}

HRESULT CConnect::Connection(IDispatch* Application) {
  LOG_INFO("OnConnection() VeloPlugins.dll,VERSION=%s", kAddinVersion);
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  platform.Init(this);

  m_pApplication = OutlookObject<_Application>(Application);
  if (!m_pApplication) return S_OK;

  // Each read that fails leaves its object empty; what needs it is skipped.
  ComBstr version;
  m_pApplication->get_Version(version.put());
  m_pApplication->get_Explorers(m_pExplorers.put());
  m_pApplication->ActiveExplorer(m_pActiveExplorer.put());
  m_pApplication->get_Inspectors(m_pInspectors.put());
  ComBstr mapi("MAPI");
  m_pApplication->GetNamespace(mapi.get(), m_pNameSpace.put());

  const int office = GetOfficeVersionCode();
  LOG_INFO("Office Version is %d", office);
  if (office < kOfficeVersion2007) {
    LOG_ERROR("NOT supported Outlook version : lower than Office 2007)");
    return S_FALSE;
  }
  if (office == kOfficeVersion2007) {
    CEventWrapper& wrapper = CEventWrapper::Get();
    wrapper.SetConnect(this);
    if (m_pActiveExplorer) wrapper.AdviseExplorer(m_pActiveExplorer.get());
  }

  m_appSink.Connect(m_pApplication.get());
  if (m_pInspectors) m_inspectorsSink.Connect(m_pInspectors.get());
  if (m_pNameSpace) {
    ComPtr<MAPIFolder> calendar, deleted;
    if (SUCCEEDED(m_pNameSpace->GetDefaultFolder(olFolderCalendar, calendar.put())) && calendar &&
        SUCCEEDED(calendar->get_Items(m_pCalendarItems.put())) && m_pCalendarItems)
      m_calendarItemsSink.Connect(m_pCalendarItems.get());
    if (SUCCEEDED(m_pNameSpace->GetDefaultFolder(olFolderDeletedItems, deleted.put())) && deleted &&
        SUCCEEDED(deleted->get_Items(m_pDeletedItems.put())) && m_pDeletedItems)
      m_deletedItemsSink.Connect(m_pDeletedItems.get());
  }

  // Answers left by an earlier run go out once the login below succeeds.
  platform.GetAnswerOutbox().Start();
  // The login runs on the platform's worker; nothing here waits for the network.
  platform.StartLogin();

  os::WindowSystem::Default().RegisterWindowClass(CCOrraDialog::kClassName);
  m_pReplyWindow = std::make_unique<CCOrraDialog>(platform, *m_pController);
  if (m_pReplyWindow->Create()) {
    m_pController->SetReplyWindow(m_pReplyWindow.get());
  } else {
    LOG_INFO("recieved window from orra message create fail");
  }
  m_bConnected = true;
  return S_OK;
}

void CConnect::DisconnectAll() {
  m_appSink.Disconnect();
  m_inspectorsSink.Disconnect();
  m_calendarItemsSink.Disconnect();
  m_deletedItemsSink.Disconnect();
}

HRESULT CConnect::OnDisconnection(ext_DisconnectMode, SAFEARRAY**) {
  return ComBoundary([&] { return Disconnection(); });
}

HRESULT CConnect::Disconnection() {
  if (m_pReplyWindow) {
    m_pController->SetReplyWindow(nullptr);
    m_pReplyWindow->DestroyWindow();
    m_pReplyWindow.reset();
  }
  DisconnectAll();
  CEventWrapper& wrapper = CEventWrapper::Get();
  if (wrapper.Connect() == this) {
    wrapper.Clear();
    wrapper.SetConnect(nullptr);
  }
  // The mail client is letting the add-in go: a login still waiting for the
  // service is abandoned rather than waited for.
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  platform.GetAnswerOutbox().RequestStop();  // ends together with the login
  platform.AbortLogin();
  platform.WaitLoginEnd();
  // An answer being sent stays in the outbox for the next start.
  platform.GetAnswerOutbox().Stop();
  // Outlook's objects are not kept past the connection.
  m_pController->SetRibbonUI(nullptr);
  m_pCalendarItems.Reset();
  m_pDeletedItems.Reset();
  m_pNameSpace.Reset();
  m_pInspectors.Reset();
  m_pActiveExplorer.Reset();
  m_pExplorers.Reset();
  m_pApplication.Reset();
  m_bConnected = false;
  return S_OK;
}

HRESULT CConnect::OnAddInsUpdate(SAFEARRAY**) {
  LOG_INFO("OnAddInsUpdate");
  return S_OK;
}

HRESULT CConnect::OnStartupComplete(SAFEARRAY**) {
  LOG_INFO("OnStartupComplete");
  return S_OK;
}

HRESULT CConnect::OnBeginShutdown(SAFEARRAY**) {
  LOG_INFO("OnBeginShutdown");
  return S_OK;
}

// ---- ribbon ----

HRESULT CConnect::GetCustomUI(BSTR, BSTR* RibbonXml) {
  return ComBoundary([&] {
    if (!RibbonXml) return E_POINTER;
    LOG_INFO("GetCustomUI");
    CLanguageInfoFile& texts = CPluginsPlatform::GetPlatform().GetLanguageFile();
    const std::string xml = BuildCustomUiXml(texts.ReadText(lang::kTsrl), texts.ReadText(lang::kCreateConf),
                                             texts.ReadText(lang::kSetting), texts.ReadText(lang::kModifyConf));
    *RibbonXml = ComBstr(xml).Detach();
    return S_OK;
  });
}

HRESULT CConnect::OnRibbonLoad(IDispatch* pRibbonUI) {
  LOG_INFO("OnRibbonLoad()");
  ComPtr<IRibbonUI> ribbon = ComQuery<IRibbonUI>(pRibbonUI);
  m_pController->SetRibbonUI(ribbon.get());
  if (ribbon) LOG_INFO("OnRibbonLoad() m_pRibbonUI save success!");
  return S_OK;
}

HRESULT CConnect::OnCreateConf(IDispatch* pRibbonCtrl) { return m_pController->OnCreateConf(pRibbonCtrl); }

HRESULT CConnect::OnChangeConf(IDispatch* pRibbonCtrl) { return m_pController->OnChangeConf(pRibbonCtrl); }

HRESULT CConnect::onRibbonDlgBoxClk(IDispatch* pRibbonCtrl) { return m_pController->onRibbonDlgBoxClk(pRibbonCtrl); }

HRESULT CConnect::OnChgConfGetEnabled(IDispatch* pRibbonUI, LONG* isEnable) {
  RibbonButtonState state = m_pController->MakeButtonState(pRibbonUI);
  const std::int32_t enabled = m_pController->m_mapButtonState.getOrInsert(state);
  if (isEnable) *isEnable = enabled ? 1 : 0;
  LOG_INFO("OnChgConfGetEnabled(%p) isEnable[%d] m_bChgMeetButtonEnable[%d]", static_cast<void*>(pRibbonUI),
           enabled ? 1 : 0, m_pController->m_bChgMeetButtonEnable);
  return S_OK;
}

bool CConnect::ButtonStateDisabled(IDispatch* control) {
  const RibbonButtonState* record = m_pController->m_mapButtonState.find(CMeetingController::ControlKey(control));
  return record && !record->enabled;
}

HRESULT CConnect::OnGetCreateConfImage(IDispatch* pRibbonCtrl, IPictureDisp** ppdispImage) {
  if (!ppdispImage) return E_POINTER;
  *ppdispImage = nullptr;
  int id = IDI_CREATE_CONF;
  if (ButtonStateDisabled(pRibbonCtrl)) {
    LOG_INFO("OnGetCreateConfImage(%p) disable!", static_cast<void*>(pRibbonCtrl));
    id = IDI_CREATE_CONF_DISABLED;
  } else {
    LOG_INFO("OnGetCreateConfImage(%p) update image", static_cast<void*>(pRibbonCtrl));
  }
  // A picture that cannot be made is logged there: the button shows none.
  *ppdispImage = LoadAddinPicture(id).Detach();
  return S_OK;
}

HRESULT CConnect::OnGetVisible(IDispatch* ribbonCtrl, LONG* isVisible) {
  LOG_INFO("OnGetVisible(%p)", static_cast<void*>(ribbonCtrl));
  if (isVisible) *isVisible = 1;
  return S_OK;
}

void CConnect::refreshToolBar() { m_pController->refreshToolBar(); }

// ---- platform ----

void CConnect::onAfterLogin(std::int32_t value) {
  LOG_INFO("CConnect::onAfterLogin()");
  if (value) SignalUpdateService();
}

void CConnect::SignalUpdateService() {
  ::SignalUpdateService(CPluginsPlatform::GetPlatform().GetInstallPath());
}

// ---- item events ----

void CConnect::OnNewInspector(IDispatch* inspector) {
  LOG_INFO("OnNewInspector(%p)", static_cast<void*>(inspector));
  CMeetingController& c = *m_pController;
  MeetInfo info;
  if (readMeetingInfo(inspector, info) && canModifyConf(info)) {
    c.m_bRecurOne = info.nRecurState == RECUR_ONE;
    c.m_llStartTime = c.m_bRecurOne ? info.llStartTime : 0;
    c.m_strEventId = info.strEventId;
    c.m_bChgMeetButtonEnable = 1;
  } else {
    c.m_bRecurOne = false;
    c.m_llStartTime = 0;
    c.m_strEventId.clear();
    c.m_bChgMeetButtonEnable = 0;
  }
}

void CConnect::OnAppointmentItemChange(IDispatch* item) {
  LOG_INFO("OnAppointmentItemChange");
  ComPtr<_AppointmentItem> appointment = OutlookObject<_AppointmentItem>(item);
  if (!appointment) {
    LOG_INFO("OnAppointmentItemChange:: is not Appointment");
    return;
  }
  MeetInfo info;
  if (!readMeetInfo(appointment.get(), info)) {
    LOG_INFO("OnAppointmentItemChange:: is not Appointment from orra");
    return;
  }
  // Only meetings of the service are answered to it: any three-part UID
  // decodes, and an unrelated calendar's event must not be accepted or
  // declined under this user's session.
  const ModifyRules rules = CurrentModifyRules();
  if ((!EndsWithNoCase(info.strDomain, rules.cloudDomainSuffix) &&
       !EndsWithNoCase(info.strDomain, rules.ownDomainSuffix)) ||
      !IsServiceEventId(info.strEventId)) {
    LOG_INFO("OnAppointmentItemChange:: is not Appointment from orra");
    return;
  }
  const int status = GetConfAnswerStauts(item);
  if (status != 0 && status != 1) {
    LOG_INFO("OnAppointmentItemChange:: Get orraAppointment's fail");
    return;
  }
  // Into the user's outbox; its sender reports it to the service off this
  // thread, with the session of the moment it goes out, and keeps it while
  // the service cannot be reached.
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  OutboxAnswer answer;
  answer.userId = static_cast<std::int64_t>(platform.GetUserID());
  answer.shareUserId = 0;
  answer.eventId = LeadingInt64(info.strEventId);
  answer.status = status;
  answer.ori_start = 0;
  answer.givenAt = os::UnixTime();
  platform.GetAnswerOutbox().Queue(answer);
}

void CConnect::OnAppItemSend(IDispatch*, VARIANT_BOOL*) { LOG_INFO("OnAppItemSend"); }
