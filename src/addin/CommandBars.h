#pragma once
// The command bar of the 2007 generation's main window: its main window
// still has command bars instead of a ribbon, so the add-in puts its own bar
// with the create-meeting and account-settings buttons on the explorer that
// is active when it connects.

#include <memory>
#include <vector>

#include "CallbackInterface.h"
#include "ComSupport.h"
#include "OutlookHost.h"

class CExplorerEventSink;

// One per process: the explorers the add-in follows.
class CEventWrapper {
 public:
  static CEventWrapper& Get();

  // The object whose callbacks the buttons call (not owned; null to forget it).
  void SetConnect(ICallbackInterface* connect) { m_pConnect = connect; }
  ICallbackInterface* Connect() const { return m_pConnect; }

  void AdviseExplorer(_Explorer* explorer);
  void UnAdviseExplorer(CExplorerEventSink* sink);
  // Drops every explorer (the add-in disconnects).
  void Clear();
  std::size_t Count() const { return m_sinks.size(); }

 private:
  ICallbackInterface* m_pConnect = nullptr;
  std::vector<std::unique_ptr<CExplorerEventSink>> m_sinks;
  // Sinks removed from inside their own event: freed at the next entry.
  std::vector<std::unique_ptr<CExplorerEventSink>> m_retired;
  int m_nCount = 0;
};

class CExplorerEventSink {
 public:
  // Connects to the explorer's events and installs the bar at once.
  explicit CExplorerEventSink(_Explorer* explorer);
  ~CExplorerEventSink();
  CExplorerEventSink(const CExplorerEventSink&) = delete;
  CExplorerEventSink& operator=(const CExplorerEventSink&) = delete;

  // 1 when the bar and its buttons were made, else 0.
  int InstallCommandBars();
  bool IsInstalled() const { return m_bInstalled; }

  void OnActiveExplorer();
  void OnCloseExplorer();
  void OnBtnClick_ReserveConf(IDispatch* button);
  void OnBtnClick_TesselLogo(IDispatch* button);

 private:
  void ConnectButtons();
  void DisconnectAll();

  ComPtr<_Explorer> m_pExplorer;
  ComPtr<_CommandBars> m_pCommandBars;
  ComPtr<_CommandBarButton> m_pCreateButton;
  ComPtr<_CommandBarButton> m_pSettingButton;
  bool m_bInstalled = false;
  EventSink m_closeSink;         // ExplorerEvents: Close
  EventSink m_activateSink;      // ExplorerEvents: Activate
  EventSink m_commandBarsSink;   // CommandBarsEvents: OnUpdate (nothing to do)
  EventSink m_createButtonSink;  // CommandBarButtonEvents: Click
  EventSink m_settingButtonSink;
};
