#pragma once
// orra_bkupdserv: its command line, the installation and removal of its
// service, the service's main function and control handler, and the
// stand-alone mode for callers without administrator rights.

#include <string>
#include <vector>

inline constexpr const char* kServiceName = "orra_bkupdservoutlook";
inline constexpr const char* kServiceDescription =
    "Enables the download and installation of Tessel Brisk updates. If this service is disabled, this computer "
    "will not be able to use the Tessel Brisk Automatic Updates feature.";
inline constexpr const char* kStandAloneStopEventName = "Global\\ExtOutlook";

enum ProductType { PT_OUTLOOK = 1 };

// The program: `args` are the arguments after the program name. Always 0.
int ServiceProgramMain(const std::vector<std::string>& args);

bool Install(ProductType productType);
// Brings an installed service to the running state; waits at most this long
// for it to report running.
inline constexpr unsigned kSetServiceStateLimitMs = 30000;
void SetServiceState(const std::string& serviceName);
// Stops the service if it runs and waits for its process to end (at most
// kRemoveStopLimitMs in all), then deletes it.
inline constexpr unsigned kRemoveStopLimitMs = 30000;
// How long the starting service waits for a stand-alone instance to end.
inline constexpr unsigned kHandOverLimitMs = 5000;
void RemoveService(const std::string& serviceName);
