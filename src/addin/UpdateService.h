#pragma once
// The add-in's side of the update service: make sure the service program
// runs and set its two events (update now, and the add-in is running).

#include <cstdint>
#include <string>

inline constexpr const char* kUpdateServiceImage = "orra_bkupdserv.exe";
inline constexpr const char* kUpdateServiceProgram = "Update/orra_bkupdserv.exe";
inline constexpr const char* kUpdateForOutlookEvent = "Global\\Orra_OutlookUpdateForOutlook";
inline constexpr const char* kOutlookRunningEvent = "Global\\Orra-OutlookRunning";
inline constexpr const char* kOutlookRestartEvent = "Global\\Orra_OutlookRestart";

// How long SignalUpdateService waits for a service it has just started to
// create its events. The service program is never waited for itself: for a
// user who is not an administrator it stays running in its stand-alone mode.
inline constexpr std::uint32_t kServiceEventWaitMs = 2000;

// Starts "<installFolder>Update/orra_bkupdserv.exe -i installoutlook" when no
// "orra_bkupdserv.exe" runs, then sets both events. Touches only named events
// and process creation, so any thread may call it.
void SignalUpdateService(const std::string& installFolder, std::uint32_t eventWaitMs = kServiceEventWaitMs);
