#pragma once
// The update service's two workers: one starts the updater each time the
// add-in asks for an update, the other watches for a running mail client and
// repairs the add-in's registration when the add-in does not announce itself
// in time. Both run in service mode and in stand-alone mode.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Identity.h"
#include "KernelObjects.h"
#include "Process.h"
#include "Registry.h"

inline constexpr const char* kUpdateEventName = "Global\\Orra_OutlookUpdateForOutlook";
inline constexpr const char* kRunningEventName = "Global\\Orra-OutlookRunning";
inline constexpr const char* kOutlookImage = "OUTLOOK.exe";
inline constexpr const char* kAddinProgId = "VeloPlugins.Connect";
inline constexpr const char* kAddinDescription = "Orra-Outlook 插件";
inline constexpr const char* kServiceProgramName = "orra_bkupdserv.exe";
inline constexpr const char* kRegBriskProgramName = "orra_RegBrisk.exe";

struct ServiceTimings {
  std::uint32_t repairWaitMs = 3000;  // the add-in's time to announce itself; the mail-client check period
  std::uint32_t stopGraceMs = 500;    // the workers' time to leave their waits at a stop
};
// The values above; $VELO_SERVICE_TIME_PERCENT (1..100) scales them down for
// tests that would otherwise wait long.
ServiceTimings LoadServiceTimings();

// Starts the updater program; by default through the os layer's processes.
using UpdaterLauncher = std::function<os::StartResult(const std::string& program)>;

class COutlookWorkers {
 public:
  explicit COutlookWorkers(ServiceTimings timings = LoadServiceTimings(), UpdaterLauncher launcher = {});
  ~COutlookWorkers();
  COutlookWorkers(const COutlookWorkers&) = delete;
  COutlookWorkers& operator=(const COutlookWorkers&) = delete;

  // Creates the stop event and the two named events (every user may open
  // and set them when `everyUser`) and starts the thread of each event made.
  void StartOutlookWorkers(bool everyUser);
  // Sets the stop event.
  void SignalStop();
  // Sets the stop event and waits for both threads: every wait of theirs
  // looks at the stop event, so this is quick.
  void JoinWorkers();
  // Closes the three events (after JoinWorkers).
  void CloseEvents();

  bool coreRunning() const { return m_core.joinable(); }
  bool repairRunning() const { return m_repair.joinable(); }

 private:
  void CoreThread();
  void RepairThread();
  void Repair();
  // Replaces a damaged named event (the update or the running event);
  // false when the stop came first.
  bool RenewEvent(std::unique_ptr<os::NamedEvent>& event, const char* name, const char* what);

  // Between two tries to make a damaged event anew.
  static constexpr std::uint32_t kRenewPauseMs = 1000;

  ServiceTimings m_timings;
  UpdaterLauncher m_launcher;
  bool m_everyUser = false;
  std::unique_ptr<os::NamedEvent> m_stop;
  std::unique_ptr<os::NamedEvent> m_update;
  std::unique_ptr<os::NamedEvent> m_running;
  std::thread m_core;
  std::thread m_repair;
};

// True for a process whose account is an administrator (no log line).
bool IsMemberOfAdministratorsGroup();
// For an administrator process: makes the calling thread act as the console
// user (until `acting` is reset). Any other process: true at once, acting as
// itself.
bool LogAsCurUser(std::unique_ptr<os::Identity::Impersonation>& acting);

std::string UpdaterProgramPath();
std::string RegBriskProgramPath();
void LaunchRegBrisk();
bool RepairAddinKey(os::Hive root, const std::string& application, const std::string& progId);
// True when a disabled-items value names this add-in's library (its file
// name, any letter case, in the value's UTF-16 text).
bool IsAddinDisabledItem(const std::vector<std::uint8_t>& data);
void ClearDisabledItems();
// Keeps the mail client's resiliency logic from disabling the add-in again
// for a slow start.
bool KeepAddinOffSlowList();
std::string GetOfficeVersion();
bool IsImageRunning(const std::string& imageName);
