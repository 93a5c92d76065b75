#pragma once
// The machine-wide installation of the add-in suite, as an administrator
// makes it, and its removal. Every piece is put in place by the programs'
// own means where they have one: the add-in is registered for the console
// user by the installation's orra_RegBrisk.exe (the library's DllInstall),
// the update service is installed, started and removed by its own command
// line. What the installer writes itself: the files, the release file, the
// update log's configuration and the installation's registry values.

#include <functional>
#include <string>
#include <vector>

#include "VeloVersion.h"

namespace velo_install {

// The folder of a machine-wide installation (ends with '/').
std::string InstallFolder();

// The installation's registry key (HKEY_LOCAL_MACHINE).
inline constexpr const char* kInstallKey = "SOFTWARE\\Tessel\\Orra-OutlookAddins";
inline constexpr const char* kServiceName = "orra_bkupdservoutlook";
inline constexpr const char* kAddinVersion = velo::kReleaseVersion;

struct InstallOptions {
  std::string programsFolder;   // where the built programs and libraries are
  std::string languageFolder;   // where lang2052.ini and lang1033.ini are
  std::string interfacesFile;   // the deployment's RequestInterfaces.ini; empty: the defaults
  std::string releaseKeyFile;   // the publisher's public key (base64, as velo-sign keygen writes
                                // it) for "ReleasePublicKey"; empty: releases are not verified
};

// One line per step for the person running it.
using Say = std::function<void(const std::string&)>;

// What the person installing should know before relying on the result: the
// built-in addresses are placeholders that never log in, and without the
// publisher's key updates are installed unverified. One line each.
std::vector<std::string> InstallWarnings(const InstallOptions& options);

// Installs; false with `error` set when a step failed (what was done stays,
// so that Uninstall can take it away).
bool Install(const InstallOptions& options, const Say& say, std::string* error);

// Removes what Install wrote and what the installed programs wrote beside
// it (backups, update cache, finish marker, the service's entries). The
// users' own data (Setting.ini, logs) stays. False when something could not
// be removed; the rest is still removed.
bool Uninstall(const Say& say, std::string* error);

// The part of the removal that belongs to the console user's own hive, run
// in a process acting as that user: DllInstall(FALSE, "user") of the
// registered library and the service's entry in the mail client's list of
// add-ins never to disable. 0 when done.
int UnregisterForThisUser(const std::string& library);
// The argument that starts a copy of the installer in that mode.
const char* UnregisterArgument();

}  // namespace velo_install
