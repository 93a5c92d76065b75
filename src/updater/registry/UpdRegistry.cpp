/*
 * Answers the updater's registry questions: it maps value-name indexes to names, picks an
 * edition's key by the process-wide bitness flag, and reads the install folder. ReadRegText
 * returns empty on any failure, so GetInstallPath can simply try HKCU under the given key, then
 * HKCU under the edition's 32-bit key, then HKLM, before appending a separator. Is32BitWindows
 * only ever sets the atomic flag to true, while SetIs32BitWindowsFlag may change it for any later
 * InstallKeyOf call.
 */
#include "UpdRegistry.h"

#include <atomic>

#include "Text.h"

namespace {

std::atomic<bool> g_is32BitWindows{true};

}  // namespace

std::string InstallValueName(int index) {
  static const char* const kNames[] = {"InstallPath", "Langid",      "Version",     "Site",       "UnchSite",
                                       "UnitSite",    "Account",     "UnchAccount", "UnitAccount", "Password",
                                       "Password1",   "Password2",   "Password3",   "Password4"};
  // The bound comes from the table, so 14 names give valid indexes 0 to 13, and 14 or -1 give an
  // empty name.
  if (index < 0 || index >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return {};
  return kNames[index];
}

std::string InstallKeyOf(Edition edition) {
  const bool is32 = Is32BitWindowsFlag();
  if (edition == Edition::Outlook) return is32 ? kOutlookKey32 : kOutlookKey64;
  return is32 ? kOfficeKey32 : kOfficeKey64;
}

bool Is32BitWindows() {
  // These programs are built for the machine they run on: no 32-bit
  // emulation layer sits between them and the system, so the installation's
  // keys are the native ones.
  g_is32BitWindows = true;
  return true;
}

bool Is32BitWindowsFlag() { return g_is32BitWindows.load(); }
void SetIs32BitWindowsFlag(bool value) { g_is32BitWindows = value; }

std::string ReadRegText(os::Hive hive, const std::string& key, const std::string& value, std::size_t maxChars) {
  // Always opens the 64-bit view, so no registry redirection changes which key is read.
  auto k = os::Registry::Default().OpenKey(hive, key, os::kReg64BitView);
  if (!k) return {};
  std::string text;
  if (k->QueryString(value, text) != os::RegResult::Ok) return {};
  return os::TruncateUtf16Units(text, maxChars);
}

std::string WithSeparator(const std::string& path) {
  // An empty path is returned unchanged rather than becoming "/", which would point callers at the
  // file-system root.
  if (path.empty() || path.back() == '/' || path.back() == '\\') return path;
  return path + "/";
}

std::string GetInstallPath(const std::string& key) {
  const std::string name = InstallValueName(0);
  std::string path = ReadRegText(os::Hive::CurrentUser, key, name);
  if (path.empty()) {
    // Keys containing "OutlookAddins" (both Outlook keys) fall back to the Outlook 32-bit key, and
    // every other key falls back to the Office 32-bit key.
    const char* fallback = key.find("OutlookAddins") == std::string::npos ? kOfficeKey32 : kOutlookKey32;
    path = ReadRegText(os::Hive::CurrentUser, fallback, name);
  }
  if (path.empty()) path = ReadRegText(os::Hive::LocalMachine, key, name);
  return WithSeparator(path);
}

std::string GetMachineInstallPath(const std::string& key) {
  return WithSeparator(ReadRegText(os::Hive::LocalMachine, key, InstallValueName(0)));
}
