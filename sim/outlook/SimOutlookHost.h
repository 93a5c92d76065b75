#pragma once
// The mail-client stand-in: loads the registered add-ins as the mail client
// does, hands them an in-memory mail client (calendar, item windows, ribbon,
// 2007 command bars) and plays a scenario against them: clicks, item windows,
// answers to invitations, sends, waits and screenshots. Every call into an
// add-in is made on the UI thread; connection and disconnection are timed
// against the mail client's one-second limit.

#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AddinLoader.h"
#include "CustomUi.h"
#include "ExplorerModel.h"
#include "OutlookModel.h"

class QWidget;

namespace simoutlook {

// Longest OnConnection / OnDisconnection the mail client accepts before it
// reports the add-in as slow (and would disable it).
inline constexpr double kSlowAddinMs = 1000.0;

struct HostOptions {
  std::string scenarioPath;
  std::string reportPath;   // JSON report; empty: none
  bool visible = false;     // show the ribbon window on screen
};

class SimOutlookHost {
 public:
  explicit SimOutlookHost(HostOptions options);
  ~SimOutlookHost();
  SimOutlookHost(const SimOutlookHost&) = delete;
  SimOutlookHost& operator=(const SimOutlookHost&) = delete;

  // Loads the scenario, starts, plays every step, shuts down, writes the
  // report. 0 when everything ran and every expectation held, 1 otherwise,
  // 2 when the scenario could not be read.
  int Run();

 private:
  struct WindowState;
  struct Session;

  bool LoadScenario(std::string& error);
  bool BuildItems(const Json::Value& items, std::string& error);
  void ApplyVersion();
  void LoadAddins();
  void Connect(Session& s);
  void LoadRibbon(Session& s, const std::string& ribbonId);
  void QueryWindow(Session& s, WindowState& w);
  void RefreshInvalidated();
  void Disconnect(Session& s);
  bool RunStep(const Json::Value& step, Json::Value& record);
  bool StepClick(const Json::Value& step, Json::Value& record);
  bool StepExpect(const Json::Value& step, Json::Value& record);
  bool StepAnswer(const Json::Value& step, OlResponseStatus status, Json::Value& record);
  bool StepWaitFile(const Json::Value& step, Json::Value& record);
  bool StepScreenshot(const Json::Value& step, Json::Value& record);
  bool StepCommandBarClick(const Json::Value& step, Json::Value& record);
  void Pump(int ms);
  void Render();
  std::string Resolve(const std::string& path) const;
  Session* FirstSession();
  WindowState* Window(const std::string& name);
  IDispatch* Item(const std::string& name) const;
  std::string TabOf(const std::string& windowName) const;
  void Fail(Json::Value& record, const std::string& why);

  HostOptions m_options;
  Json::Value m_scenario;
  Json::Value m_report;
  int m_failures = 0;
  int m_version = 0;  // the version played (from CurVer), 0 unknown

  ComPtr<SimApplication> m_app;
  ComPtr<SimExplorer> m_explorer;
  std::map<std::string, ComPtr<IDispatch>> m_items;
  std::map<std::string, ComPtr<SimAppointment>> m_appointments;  // by item name (meetings: their appointment)
  std::vector<std::unique_ptr<Session>> m_sessions;
  std::vector<std::unique_ptr<WindowState>> m_windows;  // "explorer" first, then item windows
  std::unique_ptr<QWidget> m_view;
  std::string m_status;  // what the scenario is doing now, shown above the groups
  // Scenario options: free an add-in library that answers S_OK when its
  // object is released; keep every picture an add-in handed over until the
  // host ends (as a mail client caching its images does).
  bool m_bFreeUnusedLibraries = false;
  bool m_bKeepImages = false;
  std::vector<ComPtr<IDispatch>> m_keptPictures;
};

}  // namespace simoutlook
