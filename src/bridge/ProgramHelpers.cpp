/*
 * Implements the shared helpers. RunApplication turns the show command and the caller's
 * administrator status into start options and hands the file to the process layer; on failure it
 * logs the file with the joined arguments or the masked copy. IsProcessRunning scans the process
 * list. The four text conversions pass non-empty input to the os conversions.
 */
#include "ProgramHelpers.h"

#include "Identity.h"
#include "PluginLog.h"
#include "Text.h"

// Returns true unconditionally, so the elevation choice in RunApplication rests only on the
// administrator check.
bool IsVistaOrLater() { return true; }

bool IsMemberOfAdministratorsGroup() {
  // Membership is a property of the user here; there is no split token with a
  // limited and a linked half, so no elevation type to report.
  const bool admin = os::Identity::Default().IsAdministrator();
  LOG_INFO("IsMemberOfAdministratorsGroup(): %d", admin ? 1 : 0);
  return admin;
}

int RunApplication(const std::string& file, const std::vector<std::string>& args, const std::string& folder,
                   bool wait, int show, os::Processes& processes, const std::string* argsForLog) {
  os::StartOptions options;
  options.workingFolder = folder;
  options.wait = wait;
  options.hidden = show == kShowHide;
  // Administrators ask for elevation ("runas"); everyone else starts it plainly.
  options.elevated = IsVistaOrLater() && IsMemberOfAdministratorsGroup();

  // An empty file name is never handed to Start.
  const os::StartResult result = file.empty() ? os::StartResult{} : processes.Start(file, args, options);
  if (!result.started) {
    std::string joined;
    // The masked copy replaces the real arguments, so a secret in them never reaches the log.
    if (argsForLog) {
      joined = *argsForLog;
    } else {
      // Joins with single blanks and no quoting: args {"-a", "x y"} log as "-a x y".
      for (const std::string& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
      }
    }
    LOG_INFO("Application run fail: %s, %s", file.c_str(), joined.c_str());
    if (!result.error.empty()) LOG_INFO("RunApplication() error[%s]", result.error.c_str());
    return 0;
  }
  return 1;
}

bool OpenUrl(const std::string& url, int /*show*/, os::Processes& processes) {
  LOG_INFO("OpnURL:%s", url.c_str());
  return processes.OpenUrl(url);
}

bool IsProcessRunning(const std::string& imageName, os::Processes& processes) {
  // Exact comparison, so "Orra.exe" does not match "orra.exe".
  for (const os::ProcessEntry& p : processes.List())
    if (p.imageName == imageName) return true;
  return false;
}

std::optional<std::string> UnicodeToAnsi(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  return os::Utf16ToAnsi(text);
}

std::optional<std::u16string> AnsiToUnicode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return os::AnsiToUtf16(text);
}

std::optional<std::string> UnicodeToUtf8(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  return os::Utf16ToUtf8(text);
}

std::optional<std::u16string> Utf8ToUnicode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return os::Utf8ToUtf16(text);
}
