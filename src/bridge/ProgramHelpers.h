#pragma once
// Small helpers shared by the add-in and the settings program: start a
// program, open an address, test for a running process and for an
// administrator, and convert text between UTF-16 and the ANSI code page or
// UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Process.h"

// Show commands of RunApplication and OpenUrl.
inline constexpr int kShowHide = 0;
inline constexpr int kShowNormal = 1;

// True on systems with the elevation model ("Vista or later"): there an
// administrator asks for elevation explicitly when starting a program. This
// platform always has that split between a plain start and an elevated one.
bool IsVistaOrLater();

// True when the user of the calling thread is an administrator. Logged as
// "IsMemberOfAdministratorsGroup(): %d".
bool IsMemberOfAdministratorsGroup();

// Starts `file` with `args` (one element per argument, never parsed by a
// shell) in `folder` (empty: the caller's). With `wait` it waits for the end.
// Show command 0 starts it hidden. Administrators start it elevated. Returns 1
// when it started, else 0 after logging "Application run fail: %s, %s" with
// the file and the arguments joined by blanks, or `argsForLog` instead of the
// arguments when given (arguments that carry a secret pass a masked copy).
int RunApplication(const std::string& file, const std::vector<std::string>& args, const std::string& folder,
                   bool wait, int show, os::Processes& processes = os::Processes::Default(),
                   const std::string* argsForLog = nullptr);

// Opens an address with the desktop's handler; logs "OpnURL:%s". The show
// command is up to the handler here. False when no handler took it.
bool OpenUrl(const std::string& url, int show = kShowNormal, os::Processes& processes = os::Processes::Default());

// True when a process whose image name equals `imageName` exactly
// (case-sensitive) runs.
bool IsProcessRunning(const std::string& imageName, os::Processes& processes = os::Processes::Default());

// Text conversions. std::nullopt for empty input or a failed conversion.
std::optional<std::string> UnicodeToAnsi(std::u16string_view text);
std::optional<std::u16string> AnsiToUnicode(std::string_view text);
std::optional<std::string> UnicodeToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUnicode(std::string_view text);
