// The shared pieces of the updater tests (see UpdaterTestSupport.h).

#include "UpdaterTestSupport.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "FileSystem.h"
#include "Identity.h"
#include "Locations.h"
#include "UpdateLog.h"

namespace updtest {

// The base root is built with SYSTEM as the process user.
UpdaterRoot::UpdaterRoot() : velotest::MachineRoot("SYSTEM", true) {
  SetConsoleUser("alice");
  // Closing the process-wide log here makes the next record reopen it under this root, instead of
  // appending to a file opened for an earlier test.
  CloseLog();
  // Windows has no machine root: the process user's log goes into the test's
  // folder by name, leaving nothing in the real profile.
  m_settingFile = ProfileOf("alice") + "TesselOrraPlugins/Setting.ini";
  if (velotest::IsWindows()) {
    UpdateLog().SetProfileFolder(ProfileOf("SYSTEM"));
    velotest::SetEnv("VELO_MESSAGEBOX_RECORD", MessageBoxRecord());
    const std::optional<std::string> console = os::Identity::Default().ConsoleUserName();
    // When a console user is known, the real profile's Setting.ini replaces the root's path set
    // above; otherwise the root's path stays.
    if (console) m_settingFile = os::Locations::Default().ProfileFolderOf(*console) + "TesselOrraPlugins/Setting.ini";
    // Renaming is tried only if the file exists, so m_settingKeptAside is true only when a file
    // was actually moved aside and must be put back.
    m_settingKeptAside = os::FileExists(m_settingFile) && os::RenameFile(m_settingFile, m_settingFile + ".test-aside");
  }
}

// The test's own Setting.ini is deleted before the kept file is renamed back, so the rename does
// not meet an existing file.
UpdaterRoot::~UpdaterRoot() {
  CloseLog();
  if (velotest::IsWindows()) {
    UpdateLog().SetProfileFolder("");
    velotest::SetEnv("VELO_MESSAGEBOX_RECORD", std::nullopt);
    os::DeleteFile(m_settingFile);
    if (m_settingKeptAside) os::RenameFile(m_settingFile + ".test-aside", m_settingFile);
  }
}

// The name that sorts last is taken as the newest, which holds only when log file names sort by
// time. The result is empty when the folder is missing or empty.
std::string UpdaterRoot::LogFile() const {
  const std::string folder = ProfileOf("SYSTEM") + "TesselOrraPlugins/UpdateLog/";
  auto entries = os::ListDirectory(folder);
  if (!entries || entries->empty()) return {};
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return folder + names.back();
}

std::vector<std::string> UpdaterRoot::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(velotest::Slurp(LogFile()));
  std::string line;
  while (std::getline(in, line)) {
    // std::getline removes only the LF, so the CR of a CR LF line end is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool UpdaterRoot::LogHas(const std::string& fragment) const {
  for (const auto& line : LogLines())
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

TEST(UpdaterRoot, LogsOfTheProcessUserLandInsideTheRoot) {
  UpdaterRoot root;
  BRISK_LOG(4, "support check");
  // This shows that constructing the root alone redirected the log folder into the root.
  EXPECT_EQ(UpdateLog().folder(), root.ProfileOf("SYSTEM") + "TesselOrraPlugins/UpdateLog/");
  EXPECT_TRUE(root.LogHas("support check"));
}

}  // namespace updtest
