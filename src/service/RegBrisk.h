#pragma once
// orra_RegBrisk: re-registers the add-in for the user at the console, the
// way the add-in library's own registration entry does it for one user
// (DllInstall(TRUE, "user")), and logs to the update log.

#include <cstdint>
#include <string>
#include <vector>

// The registration entry exported by the add-in library: install flag and
// command line; 0 (S_OK) on success, an HRESULT-style failure otherwise.
// 32-bit Windows libraries export it with the system's calling convention
// (the callee pops its arguments); elsewhere there is only one.
#if defined(_WIN32) && !defined(_WIN64)
using DllInstallFunction = std::int32_t __stdcall(std::int32_t install, const char16_t* commandLine);
#else
using DllInstallFunction = std::int32_t(std::int32_t install, const char16_t* commandLine);
#endif

// The install folder of a program in its "Update" folder (any letter case),
// else the machine-wide install folder of the Outlook edition. Empty when
// neither is known.
std::string InstallFolderOf(const std::string& programPath);
// The add-in library files in "bin/" of the install folder, the variant the
// mail client uses first (per-user or machine-wide installation, Outlook
// bitness), then the other variants; only files that exist.
std::vector<std::string> AddinLibraryCandidates(const std::string& installFolder, bool perUser, bool outlook32);
// Loads the library and calls its DllInstall(TRUE, "user") on this thread.
bool RegisterAddinForUser(const std::string& libraryPath);

// How long the registration for the console user may take before its
// process is stopped; LoadServiceTimings' scale applies.
inline constexpr std::uint32_t kRegisterWaitMs = 30000;
std::uint32_t RegisterWaitMs();

// The program: `args` are the arguments after the program name. 0 when the
// add-in was registered.
int RegBriskMain(const std::vector<std::string>& args);
