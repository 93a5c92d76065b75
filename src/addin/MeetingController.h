#pragma once
// The meeting operation controller: turns a click in the mail client's ribbon
// into a meeting operation. Depending on the Orra client (installed, recent
// enough, running), the bound account and the service session it asks the
// client to create or modify a meeting, asks it which account it is signed in
// with, starts the settings program, or opens the client's download page. The
// operation stays pending until the reply window hands over the client's reply
// or the settings program's notification (OnOperateFinish).
//
// Everything runs on the mail client's UI thread; one instance per process.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ComSupport.h"
#include "OutlookHost.h"

class CPluginsPlatform;
namespace os {
class NamedEvent;
}

// The operation whose answer is awaited. 1 and 5 only travel to the settings
// program and back.
enum OperationType : std::int32_t {
  OP_NONE = 0,
  OP_SETTING = 1,
  OP_MODIFY = 2,
  OP_CREATE = 3,
  OP_CREATE_AUTOBIND = 4,
  OP_SETTING_THEN_CREATE = 5,
  OP_ACCOUNT_INFO = 6,
};

// Per-window state of the update button.
struct RibbonButtonState {
  std::uintptr_t control = 0;  // identity of the ribbon control (a key only)
  std::int32_t enabled = 0;
  bool recurOne = false;
  std::int64_t startTime = 0;
  std::string eventId;
  std::string account;
  std::int64_t stamp = 0;  // seconds since 1970 of insertion or last update
};

// At most 200 records; the oldest-stamped goes when a new one would exceed it.
class CButtonStateMap {
 public:
  static constexpr std::size_t kMaxRecords = 200;
  using Clock = std::function<std::int64_t()>;

  explicit CButtonStateMap(Clock clock = nullptr);
  bool contains(std::uintptr_t control) const;
  // Inserts a stamped copy when the control is new (and returns its enabled
  // flag); otherwise copies the stored record over `record` (stamp: now, not
  // written back) and returns the stored enabled flag.
  std::int32_t getOrInsert(RibbonButtonState& record);
  // Overwrites an existing record, stamped now; nothing when there is none.
  void update(RibbonButtonState& record);
  const RibbonButtonState* find(std::uintptr_t control) const;
  std::size_t size() const { return m_records.size(); }

 private:
  std::int64_t Now() const;
  Clock m_clock;
  std::map<std::uintptr_t, RibbonButtonState> m_records;
};

// The reply window as the controller uses it.
class IReplyWindow {
 public:
  virtual ~IReplyWindow() = default;
  virtual void showWaittingDialog(bool modalNow, int delayMs, int timeoutMs) = 0;
  // The caption ("VeloPlugins"): the client's replies are addressed to it.
  virtual const std::string& GetCaptionText() const = 0;
};

// The finish step, as the reply window calls it.
class IOperationFinish {
 public:
  virtual ~IOperationFinish() = default;
  virtual void OnOperateFinish(const std::string& appname, std::int32_t opType) = 0;
};

// A download address from the service is opened only when it is a web address.
bool IsWebAddress(const std::string& url);

// Reloads the account from Setting.ini, reports a session older than five
// minutes and restarts the heartbeat. `text` is logged first.
void RefreshSessionFromIni(CPluginsPlatform& platform, const char* text);

class CMeetingController : public IOperationFinish {
 public:
  // The waiting dialog's delay and time-out for every client request.
  static constexpr int kWaitDelayMs = 3000;
  static constexpr int kWaitTimeoutMs = 30000;
  static constexpr std::uint32_t kRestartWaitMs = 200;
  static constexpr std::int64_t kSessionMaxAgeSeconds = 300;

  // `showDownloadDialog` shows the download dialog (tests replace it; the
  // default runs COrraDownloadDialog).
  explicit CMeetingController(CPluginsPlatform& platform, std::function<void()> showDownloadDialog = nullptr);
  ~CMeetingController() override;
  CMeetingController(const CMeetingController&) = delete;
  CMeetingController& operator=(const CMeetingController&) = delete;

  // The process's controller, or nullptr (set while one exists).
  static CMeetingController* Instance();

  // The three ribbon callbacks; S_OK always.
  HRESULT OnCreateConf(IDispatch* pRibbonCtrl);
  HRESULT OnChangeConf(IDispatch* pRibbonCtrl);
  HRESULT onRibbonDlgBoxClk(IDispatch* pRibbonCtrl);

  void OnOperateFinish(const std::string& appname, std::int32_t opType) override;
  bool OpenSettingDialog(bool autoBind, std::int32_t operation);
  // Makes the mail client ask the ribbon callbacks again.
  void refreshToolBar();

  // The update-button record of a control from the state of the item window
  // opened last and the current account.
  RibbonButtonState MakeButtonState(IDispatch* pRibbonCtrl) const;
  static std::uintptr_t ControlKey(IDispatch* pRibbonCtrl);

  // Wiring, done by the add-in's connection object.
  void SetReplyWindow(IReplyWindow* window) { m_pReplyWindow = window; }
  void SetRestartEvent(os::NamedEvent* event) { m_pRestartEvent = event; }
  void SetRibbonUI(IRibbonUI* ribbon) { m_pRibbonUI = ComPtr<IRibbonUI>(ribbon); }
  IRibbonUI* GetRibbonUI() const { return m_pRibbonUI.get(); }
  void SetSignalUpdateService(std::function<void()> signal) { m_signalUpdateService = std::move(signal); }

  std::int32_t m_nCurrentOperation = OP_NONE;
  // The item window opened last (written by the inspector event).
  std::int32_t m_bChgMeetButtonEnable = 1;
  bool m_bRecurOne = false;
  std::int64_t m_llStartTime = 0;
  std::string m_strEventId;
  CButtonStateMap m_mapButtonState;

 private:
  bool RestartPending();
  void ShowDownloadDialog();
  bool IsSessionEnabled() const;
  // The client's download page from the login reply, or empty (logged) when it is no web address.
  std::string DownloadUrl() const;
  const std::string& AppName() const;

  CPluginsPlatform& m_platform;
  std::function<void()> m_showDownloadDialog;
  IReplyWindow* m_pReplyWindow = nullptr;
  os::NamedEvent* m_pRestartEvent = nullptr;
  ComPtr<IRibbonUI> m_pRibbonUI;
  std::function<void()> m_signalUpdateService;
};
