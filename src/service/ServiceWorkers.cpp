// The update service's workers: updater launcher and add-in repair.

#include "ServiceWorkers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "FileSystem.h"
#include "Locations.h"
#include "Process.h"
#include "ProgramInfo.h"
#include "Text.h"
#include "UpdRegistry.h"
#include "UpdateLog.h"

namespace {

// The numbers the system gives for these failures, for the "errcode" lines.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidName = 123;
constexpr int kErrorNoToken = 1008;
// Longest add-in key path RepairAddinKey writes, in UTF-16 units; a longer path is cut to this
// length.
constexpr std::size_t kMaxAddinKeyChars = 127;

// Folds the os layer's open results into the log's numbers: an invalid name and a missing object
// keep their own, and any other result, a plain failure included, is logged as access denied.
int ErrorOf(os::OpenResult r) {
  switch (r) {
    case os::OpenResult::InvalidName: return kErrorInvalidName;
    case os::OpenResult::NotFound: return kErrorFileNotFound;
    default: return kErrorAccessDenied;
  }
}

// On 64-bit Windows the keys are opened in the 64-bit view whatever this program's own bitness; on
// 32-bit Windows, in the default view. Every registry call in this file uses it.
unsigned RegistryViewFlags() { return Is32BitWindows() ? os::kRegDefault : os::kReg64BitView; }

// The add-in library's file names, one per variant, lower case.
const std::vector<std::string>& AddinLibraryNames() {
  // Built once on first use and returned by reference for the life of the program.
  static const std::vector<std::string> names = {"veloplugins.dll", "veloplugins64.dll", "veloplugins_user.dll",
                                                 "veloplugins64_user.dll"};
  return names;
}

// A named event of the service: manual reset, not signalled, or the existing
// one. Every user's processes must be able to open and set it in service mode.
std::unique_ptr<os::NamedEvent> CreateServiceEvent(const char* name, bool everyUser, os::OpenResult* result) {
  // As manual reset, a set made while the worker is busy stays until the worker's own Reset, so a
  // request is not lost between two waits.
  return os::KernelObjects::Default().CreateEvent(
      name, true, false, result,
      everyUser ? os::ObjectSecurity::EveryUser : os::ObjectSecurity::CreatorAndAdministrators);
}

}  // namespace

ServiceTimings LoadServiceTimings() {
  ServiceTimings t;
  // A missing, empty, non-numeric (strtol gives 0) or out-of-range value leaves the defaults.
  // Example: 10 gives repairWaitMs 3000*10/100 = 300 and stopGraceMs 500*10/100 = 50.
  if (const char* p = std::getenv("VELO_SERVICE_TIME_PERCENT"); p && *p) {
    const long percent = std::strtol(p, nullptr, 10);
    if (percent >= 1 && percent <= 100) {
      t.repairWaitMs = static_cast<std::uint32_t>(t.repairWaitMs * percent / 100);
      t.stopGraceMs = static_cast<std::uint32_t>(t.stopGraceMs * percent / 100);
    }
  }
  return t;
}

COutlookWorkers::COutlookWorkers(ServiceTimings timings, UpdaterLauncher launcher)
    : m_timings(timings), m_launcher(std::move(launcher)) {
  // An empty launcher is replaced by one that starts the program with no arguments, so CoreThread
  // can always call m_launcher.
  if (!m_launcher)
    m_launcher = [](const std::string& program) { return os::Processes::Default().Start(program, {}); };
}

// Threads are joined before the events are closed, since both wait on these events until they see
// the stop.
COutlookWorkers::~COutlookWorkers() {
  JoinWorkers();
  CloseEvents();
}

void COutlookWorkers::StartOutlookWorkers(bool everyUser) {
  m_everyUser = everyUser;
  // Manual reset and unnamed: once set it stays set, so both threads and RenewEvent all see the
  // same stop.
  m_stop = os::KernelObjects::Default().CreateAnonymousEvent(true, false);
  if (!m_stop) {
    // Without it no worker could ever be stopped.
    BRISK_LOG(2, "CreateEvent for stop failed");
    return;
  }
  os::OpenResult result = os::OpenResult::Failed;
  // The core thread starts only when its update event exists; if the thread cannot start, the
  // event is closed again.
  m_update = CreateServiceEvent(kUpdateEventName, everyUser, &result);
  if (m_update) {
    BRISK_LOG(4, "CreateEvent for outlook update successful, name = %s", kUpdateEventName);
    try {
      m_core = std::thread([this] { CoreThread(); });
      BRISK_LOG(4, "_beginthreadex for outlook_srv_core_thread successful");
    } catch (const std::system_error& e) {
      BRISK_LOG(2, "_beginthreadex for outlook update failed,errcode = %d", e.code().value());
      m_update.reset();
    }
  } else {
    BRISK_LOG(2, "CreateEvent for outlook update failed,errcode = %d", ErrorOf(result));
  }

  // The repair thread needs only the running event and the stop event, so it is tried whether or
  // not the core worker started.
  m_running = CreateServiceEvent(kRunningEventName, everyUser, &result);
  if (m_running) {
    BRISK_LOG(4, "CreateEvent for outlook running successful, name = %s", kRunningEventName);
    try {
      m_repair = std::thread([this] { RepairThread(); });
      BRISK_LOG(4, "_beginthreadex for repair thread successful");
    } catch (const std::system_error& e) {
      BRISK_LOG(2, "_beginthreadex for outlook repair failed,errcode = %d", e.code().value());
    }
  } else {
    BRISK_LOG(2, "CreateEvent for outlook running failed,errcode = %d", ErrorOf(result));
  }
}

void COutlookWorkers::SignalStop() {
  if (m_stop) m_stop->Set();
}

// With no stop event no thread was ever started; a second call finds no joinable threads and only
// sets the stop again.
void COutlookWorkers::JoinWorkers() {
  SignalStop();
  if (m_core.joinable()) m_core.join();
  if (m_repair.joinable()) m_repair.join();
}

void COutlookWorkers::CloseEvents() {
  m_stop.reset();
  m_update.reset();
  m_running.reset();
}

void COutlookWorkers::CoreThread() {
  BRISK_LOG(4, "outlook_srv_core_thread start");
  // Computed once before the loop; each request starts the same path.
  const std::string updater = UpdaterProgramPath();
  auto& objects = os::KernelObjects::Default();
  for (;;) {
    BRISK_LOG(4, "receive outlook singnal begin launch outlook update");
    // Index 0 is the stop and index 1 the update request; with no time-out, only one of these or a
    // failure ends the wait.
    const os::WaitAnyResult w = objects.WaitAny({m_stop.get(), m_update.get()}, os::kInfinite);
    if (w.result == os::WaitResult::Failed) {
      BRISK_LOG(2, "WaitForMultipleObjects failed");
      // Every user may write the update event, so one may have damaged it:
      // make it anew (paced, so that a damage repeated at once costs little)
      // rather than end the worker for good.
      if (!RenewEvent(m_update, kUpdateEventName, "update")) break;
      continue;
    }
    // The stop is index 0, so when both are set the worker ends instead of starting the updater.
    if (w.index == 0) break;
    // Reset before the start: a request set while the updater starts is
    // seen at the next wait instead of being lost.
    m_update->Reset();
    // The program path is the program: one argument, never split at a blank.
    const os::StartResult started = m_launcher(updater);
    if (started.started) {
      BRISK_LOG(4, "CreateProcess successful : %s", updater.c_str());
    } else {
      BRISK_LOG(2, "CreateProcess failed error = %d,cmdline = %s", started.systemError, updater.c_str());
    }
  }
  BRISK_LOG(4, "outlook_srv_core_thread exited");
}

// The damaged handle is dropped first, so nothing waits on it. Each try follows a kRenewPauseMs
// wait on the stop, and any result but a time-out (stop set or the wait failing) gives false.
// Tries repeat without limit until an event is made or the stop comes.
bool COutlookWorkers::RenewEvent(std::unique_ptr<os::NamedEvent>& event, const char* name, const char* what) {
  event.reset();
  for (;;) {
    if (m_stop->Wait(kRenewPauseMs) != os::WaitResult::Timeout) return false;
    os::OpenResult result = os::OpenResult::Failed;
    event = CreateServiceEvent(name, m_everyUser, &result);
    if (event) {
      BRISK_LOG(4, "CreateEvent for outlook %s successful, name = %s", what, name);
      return true;
    }
    BRISK_LOG(2, "CreateEvent for outlook %s failed,errcode = %d", what, ErrorOf(result));
  }
}

// Each pass takes one of three steps: no mail client, a client already settled, or a client still
// to check; each step waits on the stop, so a stop ends the loop within one wait.
void COutlookWorkers::RepairThread() {
  BRISK_LOG(4, "repair_outlookaddin_thread start");
  auto& objects = os::KernelObjects::Default();
  int repairCount = 0;
  for (;;) {
    if (!IsImageRunning(kOutlookImage)) {
      // Back to 0 while no client runs, so the next client start gets a fresh check.
      repairCount = 0;
      if (m_stop->Wait(m_timings.repairWaitMs) == os::WaitResult::Signaled) break;
      continue;
    }
    if (repairCount > 0) {
      // Settled for this mail-client run; the stop event is looked at here
      // too, so that a stop never waits for this pause.
      if (m_stop->Wait(m_timings.repairWaitMs) == os::WaitResult::Signaled) break;
      continue;
    }
    // Example with the defaults: the client is seen and the add-in sets the running event within
    // 3000 ms, so nothing is repaired; if 3000 ms pass without a set, Repair runs once and the
    // count holds off further repairs until the client ends.
    const os::WaitAnyResult w = objects.WaitAny({m_stop.get(), m_running.get()}, m_timings.repairWaitMs);
    if (w.result == os::WaitResult::Signaled && w.index == 0) break;
    if (w.result == os::WaitResult::Signaled) {
      repairCount = 1;
      // Reset so that the event reports the next client run only.
      m_running->Reset();
    } else if (w.result == os::WaitResult::Timeout) {
      Repair();
      ++repairCount;
    } else {
      BRISK_LOG(2, "WaitForMultipleObjects failed");
      // Like the update event: every user may write it, so a damaged one is
      // made anew instead of ending the repair for good.
      if (!RenewEvent(m_running, kRunningEventName, "running")) break;
    }
  }
  BRISK_LOG(4, "repair_outlookaddin_thread exited");
}

void COutlookWorkers::Repair() {
  BRISK_LOG(4, "Somthing Wrong! Need Repair Office Addin");
  // The helper program and the machine-wide key run under the thread's own account; the user's
  // keys are written only while acting as the console user.
  LaunchRegBrisk();
  RepairAddinKey(os::Hive::LocalMachine, "Outlook", kAddinProgId);
  std::unique_ptr<os::Identity::Impersonation> acting;
  // For a process without administrator rights LogAsCurUser gives true without filling acting, and
  // the user keys are then those of this process's own user.
  if (LogAsCurUser(acting)) {
    BRISK_LOG(4, "Somthing Wrong! Need Repair Office Addin:%s", os::Locations::Default().ProfileFolder().c_str());
    ClearDisabledItems();
    RepairAddinKey(os::Hive::CurrentUser, "Outlook", kAddinProgId);
    KeepAddinOffSlowList();
    // Ending the impersonation here puts the thread back on its own account before its next wait.
    acting.reset();
  } else {
    BRISK_LOG(2, "LogAsCurUser failed");
  }
}

bool IsMemberOfAdministratorsGroup() {
  const os::Identity& identity = os::Identity::Default();
  return identity.IsUserAdministrator(identity.ProcessUserName());
}

bool LogAsCurUser(std::unique_ptr<os::Identity::Impersonation>& acting) {
  // Such a process already runs as its user, so it does not try to act as anyone.
  if (!IsMemberOfAdministratorsGroup()) return true;
  const std::optional<std::string> user = os::Identity::Default().ConsoleUserName();
  if (!user) {
    // No console user is logged with kErrorNoToken's number.
    BRISK_LOG(4, "if (!bRes): fail[%d]", kErrorNoToken);
    return false;
  }
  acting = os::Identity::Default().ActAs(*user);
  if (!acting) {
    BRISK_LOG(4, "if (!bRes): fail");
    return false;
  }
  return true;
}

std::string UpdaterProgramPath() {
  return os::Locations::Default().ProgramFilesX86Folder() +
         "Tessel/Tessel Orra Plug-in for Microsoft Outlook/Update/orra_bkupd.exe";
}

std::string RegBriskProgramPath() {
  // Beside the service program, whatever its folder is called.
  return os::DirName(os::ProgramPath()) + kRegBriskProgramName;
}

void LaunchRegBrisk() {
  const std::string path = RegBriskProgramPath();
  BRISK_LOG(2, "RegBrisk file is %s", path.c_str());
  if (!os::FileExists(path)) {
    BRISK_LOG(2, "RegBrisk file not  exists");
    return;
  }
  BRISK_LOG(4, "begin launch RegBrisk");
  // Starts the helper with the single argument "outlook" and does not wait for it; a missing file
  // ends the step with a log line only.
  const os::StartResult started = os::Processes::Default().Start(path, {"outlook"});
  if (started.started) BRISK_LOG(4, "CreateProcess successful : %s", path.c_str());
  else BRISK_LOG(2, "CreateProcess failed error = %d", started.systemError);
}

bool RepairAddinKey(os::Hive root, const std::string& application, const std::string& progId) {
  // Example: application "Outlook" gives
  // Software\Microsoft\Office\Outlook\Addins\VeloPlugins.Connect, well under 127 units.
  const std::string path =
      os::TruncateUtf16Units("Software\\Microsoft\\Office\\" + application + "\\Addins\\" + progId, kMaxAddinKeyChars);
  auto& registry = os::Registry::Default();
  auto key = registry.OpenKey(root, path, RegistryViewFlags());
  // Opened if present, otherwise created; only a key that can be neither opened nor created gives
  // false, while failed value writes are logged and still give true.
  if (!key) key = registry.CreateKey(root, path, RegistryViewFlags());
  if (!key) {
    BRISK_LOG(2, "open Key fail:%s", path.c_str());
    return false;
  }
  BRISK_LOG(4, "start repair %s :%s", application.c_str(), path.c_str());
  if (key->SetDword("LoadBehavior", 3) != os::RegResult::Ok) BRISK_LOG(2, "set value fail:LoadBehavior=3");
  if (key->SetString("Description", kAddinDescription) != os::RegResult::Ok)
    BRISK_LOG(2, "set value fail:Description=VeloPlugins");
  if (key->SetString("FriendlyName", kAddinDescription) != os::RegResult::Ok)
    BRISK_LOG(2, "set value fail:FriendlyName=VeloPlugins Addin");
  return true;
}

bool IsAddinDisabledItem(const std::vector<std::uint8_t>& data) {
  std::u16string units;
  // Bytes are read as little-endian UTF-16 pairs, and an odd last byte is dropped. Example: bytes
  // 61 00 62 00 give "ab".
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // Non-text parts of the value become replacement characters; the name
  // itself is plain ASCII.
  const std::string text = os::ToLowerAscii(os::Utf16ToUtf8Lossy(units));
  for (const std::string& name : AddinLibraryNames()) {
    // Every occurrence is checked, so an earlier one that fails the boundary test does not hide a
    // later match.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const char before = at == 0 ? '\\' : text[at - 1];
      const std::size_t end = at + name.size();
      const char after = end < text.size() ? text[end] : '\0';
      // A match must start a file name and end it. Example: "c:\x\veloplugins.dll" matches;
      // "myveloplugins.dll" fails on the "y" before the name; "veloplugins.dll.old" fails on the
      // "." after it. A match at the text's start counts as following a separator.
      const bool startsName = before == '\\' || before == '/' || before == ':' || before == '\0' || before == '"';
      const bool endsName = !std::isalnum(static_cast<unsigned char>(after)) && after != '_' && after != '.';
      if (startsName && endsName) return true;
    }
  }
  return false;
}

void ClearDisabledItems() {
  const std::string path = "Software\\Microsoft\\Office\\" + GetOfficeVersion() + "\\Outlook\\Resiliency\\DisabledItems";
  os::RegResult result = os::RegResult::Ok;
  // Opened, not created: without the key there is nothing to clear, and the log shows not found or
  // access denied.
  auto key = os::Registry::Default().OpenKey(os::Hive::CurrentUser, path, RegistryViewFlags(), &result);
  if (!key) {
    BRISK_LOG(2, "RegOpenKeyEx  HKEY_CURRENT_USER\\%s failed[%d]", path.c_str(),
              result == os::RegResult::NotFound ? kErrorFileNotFound : kErrorAccessDenied);
    return;
  }
  // Enumerates the values and returns the names IsAddinDisabledItem accepts; a failed enumeration
  // gives an empty list.
  const auto ours = [&key] {
    std::vector<os::RegValue> values;
    std::vector<std::string> names;
    if (key->EnumValues(values) != os::RegResult::Ok) return names;
    for (const auto& v : values)
      if (IsAddinDisabledItem(v.data)) names.push_back(v.name);
    return names;
  };
  // Only this add-in's entries: the other add-ins the user or the mail
  // client disabled stay disabled.
  for (const std::string& name : ours()) {
    if (key->DeleteValue(name) == os::RegResult::Ok) BRISK_LOG(4, "Delete Disable Addin value %s", name.c_str());
  }
  // A second enumeration checks that none of this add-in's entries are left before success is
  // logged; a failed enumeration also gives an empty list here.
  if (ours().empty()) BRISK_LOG(4, "Delete Disable Addin Successed");
}

bool KeepAddinOffSlowList() {
  const std::string version = GetOfficeVersion();
  // GetOfficeVersion gives "0" for an unknown version, and no key is written then.
  if (version == "0") {
    BRISK_LOG(2, "DoNotDisableAddinList skipped: unknown Office version");
    return false;
  }
  const std::string path = "Software\\Microsoft\\Office\\" + version + "\\Outlook\\Resiliency\\DoNotDisableAddinList";
  // Opens the key if it exists, otherwise creates it.
  auto key = os::Registry::Default().CreateKey(os::Hive::CurrentUser, path, RegistryViewFlags());
  if (!key) {
    BRISK_LOG(2, "open Key fail:%s", path.c_str());
    return false;
  }
  if (key->SetDword(kAddinProgId, 1) != os::RegResult::Ok) {
    BRISK_LOG(2, "set value fail:%s=1", kAddinProgId);
    return false;
  }
  BRISK_LOG(4, "set value %s=1 :%s", kAddinProgId, path.c_str());
  return true;
}

std::string GetOfficeVersion() {
  // At most 255 bytes of the value.
  const std::string curVer = ReadRegText(os::Hive::ClassesRoot, "Word.Application\\CurVer", "", 127);
  // Example: a value ending in ".16" gives "16.0"; a tail not in the list, an empty read or a
  // value with no dot gives "0".
  const auto dot = curVer.rfind('.');
  const std::string tail = dot == std::string::npos ? std::string() : curVer.substr(dot + 1);
  for (const char* known : {"7", "8", "9", "10", "11", "12", "14", "15", "16"}) {
    if (tail == known) return tail + ".0";
  }
  return "0";
}

bool IsImageRunning(const std::string& imageName) {
  return os::Processes::Default().IsRunning(imageName, false);
}
