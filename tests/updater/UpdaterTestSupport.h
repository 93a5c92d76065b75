#pragma once
// Shared pieces of the updater tests: a machine root whose process user is an
// administrator acting for a console user, the process-wide update log
// started afresh inside it, and readers of the log's records.

#include <string>
#include <vector>

#include "MachineRoot.h"

namespace updtest {

// A machine root with the process user "SYSTEM" (an administrator) and the
// console user "alice"; the update log is closed so that the next record
// opens a file inside this root.
class UpdaterRoot : public velotest::MachineRoot {
 public:
  UpdaterRoot();
  ~UpdaterRoot();
  std::string ProfileOf(const std::string& user) const { return path() + "Users/" + user + "/"; }
  // The console user's Setting.ini: the root's "alice" on POSIX; on Windows
  // the file of the user at the console, kept aside while the test runs and
  // put back afterwards.
  std::string SettingFile() const { return m_settingFile; }
  // The newest update log file of the process user, and its lines (without CR LF).
  std::string LogFile() const;
  std::vector<std::string> LogLines() const;
  bool LogHas(const std::string& fragment) const;
  // On Windows, where a box would wait for a click, every message box is
  // answered through this record instead.
  std::string MessageBoxRecord() const { return path() + "messageboxes.jsonl"; }

 private:
  std::string m_settingFile;
  bool m_settingKeptAside = false;
};

}  // namespace updtest
