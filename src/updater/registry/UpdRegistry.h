#pragma once
// Where the add-in is installed and what the machine is, as the updater and
// the update service ask it: the installation's registry keys per edition
// and bitness, the install folder with its fallback chain, the Windows
// bitness flag. No logging here: the update log itself needs these answers.

#include <string>

#include "Registry.h"

// The two editions of the installation.
enum class Edition { Outlook, Office };

// Keys of the installation (under HKCU or HKLM as each use says).
inline constexpr const char* kOutlookKey32 = "SOFTWARE\\Tessel\\Orra-OutlookAddins";
inline constexpr const char* kOutlookKey64 = "Software\\Wow6432Node\\Tessel\\OutlookAddins";
inline constexpr const char* kOfficeKey32 = "Software\\Tessel\\OfficeAddins";
inline constexpr const char* kOfficeKey64 = "Software\\Wow6432Node\\Tessel\\OfficeAddins";

// Longest registry text read, in UTF-16 units.
inline constexpr std::size_t kMaxRegPathChars = 260;

// The value name of a key of the installation by index ("InstallPath" is 0);
// empty for an unknown index.
std::string InstallValueName(int index);

// The key of the edition for the Windows bitness flag.
std::string InstallKeyOf(Edition edition);

// The process-wide 32-bit Windows flag: 1 when the process does not run
// under an emulation layer for 32-bit programs. It starts as true.
bool Is32BitWindows();  // asks the system, sets the flag, returns it
bool Is32BitWindowsFlag();
void SetIs32BitWindowsFlag(bool value);  // tests and odd deployments

// A text value, cut to maxChars UTF-16 units; empty when missing.
std::string ReadRegText(os::Hive hive, const std::string& key, const std::string& value,
                        std::size_t maxChars = kMaxRegPathChars);

// "InstallPath" of `key` from HKEY_CURRENT_USER of the calling thread, then
// HKCU under the edition's 32-bit key, then HKEY_LOCAL_MACHINE under `key`.
// Ends with a separator; empty when found nowhere (callers must not work
// relative to the file-system root).
std::string GetInstallPath(const std::string& key);
// "InstallPath" from HKEY_LOCAL_MACHINE only: what an administrator set. For
// the paths a process with administrator rights writes, reads configuration
// from or registers, which no ordinary user may redirect.
std::string GetMachineInstallPath(const std::string& key);

// Appends '/' unless the path ends with a separator; empty stays empty.
std::string WithSeparator(const std::string& path);
