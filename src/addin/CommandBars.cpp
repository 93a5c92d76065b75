/*
 * Builds the add-in's command bar in each explorer window and routes its events. CEventWrapper is
 * a process-wide singleton that owns one CExplorerEventSink per advised explorer. Each sink
 * subscribes to its explorer's Close and Activate events, adds a temporary top bar with a create
 * button and a settings button, and forwards button clicks to the callbacks of the object from
 * Connect(). If the bar cannot be installed at construction, each later Activate event retries. On
 * Close a sink disconnects, drops its objects and hands itself back to the wrapper, which keeps it
 * alive until the next advise or Clear.
 */
#include "CommandBars.h"

#include "AddinPictures.h"
#include "LanguageInfoFile.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"

namespace {

ComVariant Text(const std::string& utf8) { return ComVariant::String(utf8); }

// A button of the add-in's bar: temporary, visible, enabled, icon and caption.
ComPtr<_CommandBarButton> AddButton(CommandBarControls* controls, const std::string& caption,
                                    const std::string& tooltip, int bitmap, int mask) {
  // Only the control type and the temporary flag are given; the other optional arguments are
  // passed as missing.
  ComVariant type = ComVariant::Int(msoControlButton), temporary = ComVariant::Bool(true);
  ComVariant missing = ComVariant::Missing();
  ComPtr<CommandBarControl> control;
  if (FAILED(controls->Add(*type.get(), *missing.get(), *missing.get(), *missing.get(), *temporary.get(),
                           control.put())) ||
      !control)
    return nullptr;
  // A control without the button interface is dropped, and the function returns null.
  ComPtr<_CommandBarButton> button = control.As<_CommandBarButton>();
  if (!button) return nullptr;
  ComBstr captionText(caption), tooltipText(tooltip);
  button->put_Style(msoButtonIconAndCaption);
  button->put_Caption(captionText.get());
  button->put_TooltipText(tooltipText.get());
  button->put_Visible(VARIANT_TRUE);
  button->put_Enabled(VARIANT_TRUE);
  // A picture that fails to load, which LoadAddinPicture logs, is simply left off; the button is
  // still returned.
  if (ComPtr<IPictureDisp> picture = LoadAddinPicture(bitmap)) button->put_Picture(picture.get());
  if (ComPtr<IPictureDisp> picture = LoadAddinPicture(mask)) button->put_Mask(picture.get());
  return button;
}

// The pressed button is the Click event's first argument; it stays null unless DispArgDispatch
// fills it.
IDispatch* ClickedButton(DISPPARAMS* params) {
  IDispatch* button = nullptr;
  DispArgDispatch(params, 0, &button);
  return button;
}

}  // namespace

// ---- CEventWrapper ----

CEventWrapper& CEventWrapper::Get() {
  static CEventWrapper wrapper;
  return wrapper;
}

// Each advise first frees the sinks retired by earlier Close events, even when the explorer is
// null. m_nCount counts only the live sinks.
void CEventWrapper::AdviseExplorer(_Explorer* explorer) {
  LOG_INFO("\r\nCEventWrapper->AdviseExplorer");
  m_retired.clear();
  if (!explorer) return;
  m_sinks.push_back(std::make_unique<CExplorerEventSink>(explorer));
  ++m_nCount;
}

// Moves the matching sink to the retired list instead of destroying it; a sink that is not found
// is ignored.
void CEventWrapper::UnAdviseExplorer(CExplorerEventSink* sink) {
  LOG_INFO("\r\nCEventWrapper::UnAdviseExplorer->");
  for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
    if (it->get() != sink) continue;
    // The sink may be running its own Close handler: keep it until later.
    m_retired.push_back(std::move(*it));
    m_sinks.erase(it);
    --m_nCount;
    return;
  }
}

// Destroys every sink, live or retired, and each destructor disconnects its event sinks.
void CEventWrapper::Clear() {
  m_sinks.clear();
  m_retired.clear();
  m_nCount = 0;
}

// ---- CExplorerEventSink ----

CExplorerEventSink::CExplorerEventSink(_Explorer* explorer)
    : m_pExplorer(explorer),
      m_closeSink(IID_ExplorerEvents,
                  [this](DISPID id, DISPPARAMS*) {
                    // The two sinks listen on the same event interface; each reacts to one DISPID
                    // and ignores all others.
                    if (id == DISPID_EXPLOREREVENTS_CLOSE) OnCloseExplorer();
                  }),
      m_activateSink(IID_ExplorerEvents,
                     [this](DISPID id, DISPPARAMS*) {
                       if (id == DISPID_EXPLOREREVENTS_ACTIVATE) OnActiveExplorer();
                     }),
      m_commandBarsSink(IID_CommandBarsEvents, [](DISPID, DISPPARAMS*) {}),
      m_createButtonSink(IID_CommandBarButtonEvents,
                         [this](DISPID id, DISPPARAMS* params) {
                           // The pressed button is passed on to the callback as its ribbon control
                           // argument.
                           if (id == DISPID_COMMANDBARBUTTONEVENTS_CLICK) OnBtnClick_ReserveConf(ClickedButton(params));
                         }),
      m_settingButtonSink(IID_CommandBarButtonEvents, [this](DISPID id, DISPPARAMS* params) {
        if (id == DISPID_COMMANDBARBUTTONEVENTS_CLICK) OnBtnClick_TesselLogo(ClickedButton(params));
      }) {
  // Explorer events are connected before the install, so a failed install can still be retried
  // from Activate.
  m_closeSink.Connect(m_pExplorer.get());
  m_activateSink.Connect(m_pExplorer.get());
  // Click sinks are connected only after both buttons exist.
  if (InstallCommandBars() == 1) {
    m_bInstalled = true;
    ConnectButtons();
  }
}

CExplorerEventSink::~CExplorerEventSink() { DisconnectAll(); }

void CExplorerEventSink::ConnectButtons() {
  if (m_pCreateButton) m_createButtonSink.Connect(m_pCreateButton.get());
  if (m_pSettingButton) m_settingButtonSink.Connect(m_pSettingButton.get());
}

void CExplorerEventSink::DisconnectAll() {
  m_closeSink.Disconnect();
  m_activateSink.Disconnect();
  m_commandBarsSink.Disconnect();
  m_createButtonSink.Disconnect();
  m_settingButtonSink.Disconnect();
}

// Returns 1 when the bar and both buttons were made, otherwise 0. The product name serves as both
// the bar's name and the settings button's caption.
int CExplorerEventSink::InstallCommandBars() {
  LOG_INFO("CEventSink::InstallCommandBars");
  m_pCommandBars.Reset();
  if (FAILED(m_pExplorer->get_CommandBars(m_pCommandBars.put())) || !m_pCommandBars) {
    LOG_ERROR("Failed to get CommandBars, cannot install custom commandbar");
    return 0;
  }
  m_commandBarsSink.Connect(m_pCommandBars.get());

  CLanguageInfoFile& texts = CPluginsPlatform::GetPlatform().GetLanguageFile();
  const std::string product = texts.ReadText(lang::kTsrl);
  ComVariant name = Text(product), position = ComVariant::Int(msoBarTop), temporary = ComVariant::Bool(true);
  ComVariant missing = ComVariant::Missing();
  ComPtr<CommandBar> bar;
  if (FAILED(m_pCommandBars->Add(*name.get(), *position.get(), *missing.get(), *temporary.get(), bar.put())) || !bar) {
    LOG_ERROR("Failed to add CommandBar");
    return 0;
  }
  bar->put_Visible(VARIANT_TRUE);
  ComPtr<CommandBarControls> controls;
  if (FAILED(bar->get_Controls(controls.put())) || !controls) {
    LOG_ERROR("Failed to get CommandBarControls");
    return 0;
  }
  const std::string create = texts.ReadText(lang::kCreateConf);
  // The settings button carries the product name; its tooltip says what it opens.
  const std::string setting = texts.ReadText(lang::kSetting);
  // The numbers are IDB_CREATE with its mask and IDB_SETTING with its mask from AddinPictures.h.
  m_pCreateButton = AddButton(controls.get(), create, create, 223, 224);
  m_pSettingButton = AddButton(controls.get(), product, setting, 221, 222);
  if (!m_pCreateButton || !m_pSettingButton) {
    LOG_ERROR("Fatal error occurred when install Add-in command bar\n\n");
    return 0;
  }
  return 1;
}

void CExplorerEventSink::OnActiveExplorer() {
  LOG_INFO("CExplorerEventSink::OnActiveExplorer");
  // Once the bar is installed, activations do nothing; until then, each activation retries the
  // install.
  if (m_bInstalled) return;
  m_bInstalled = InstallCommandBars() == 1;
  if (m_bInstalled) ConnectButtons();
}

// Disconnects and releases everything before the wrapper retires this sink, because this object is
// still running its own handler.
void CExplorerEventSink::OnCloseExplorer() {
  LOG_INFO("CExplorerEventSink::OnCloseExplorer");
  DisconnectAll();
  m_pCreateButton.Reset();
  m_pSettingButton.Reset();
  m_pCommandBars.Reset();
  CEventWrapper::Get().UnAdviseExplorer(this);
}

void CExplorerEventSink::OnBtnClick_ReserveConf(IDispatch* button) {
  LOG_INFO("CExplorerEventSink::OnBtnClick_ReserveConf");
  // When Connect() returns null, the click is dropped.
  if (ICallbackInterface* connect = CEventWrapper::Get().Connect()) connect->OnCreateConf(button);
}

void CExplorerEventSink::OnBtnClick_TesselLogo(IDispatch* button) {
  LOG_INFO("CExplorerEventSink::OnBtnClick_TesselLogo");
  // The settings click goes to the onRibbonDlgBoxClk callback, with the button as its control.
  if (ICallbackInterface* connect = CEventWrapper::Get().Connect()) connect->onRibbonDlgBoxClk(button);
}
