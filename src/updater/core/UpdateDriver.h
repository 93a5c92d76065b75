#pragma once
// The program entry of the updater: single instance, the console user's
// profile, migration, the install folder from the program's own place, the
// update service check, the worker under its time limit, and the finish
// marker and restart event after a finished update.

#include <cstdint>
#include <string>

struct UpdaterRunOptions {
  // The worker's time limit; at the limit the run stops the worker, removes
  // the local release file and ends with 1.
  std::uint32_t timeLimitMs = 1000000;
  // How long a stopped worker may take to end before the process ends anyway.
  std::uint32_t stopGraceMs = 60000;
  // The program's own path; empty: the running program's.
  std::string programPath;
};

// The install folder of a program at `programPath`: the parent of its folder
// when that folder is named "Update" (any letter case); empty otherwise.
std::string InstallFolderFromProgram(const std::string& programPath);

// Takes the transport settings of the installation's RequestInterfaces.ini:
// [Interface] "CABundle", the authorities HTTPS peers are checked against (a
// relative path is relative to the install folder; none: the system's).
void ApplyTransportSettings(const std::string& installFolder);

// Runs the updater; returns the process exit code.
int RunUpdater(const UpdaterRunOptions& options);
