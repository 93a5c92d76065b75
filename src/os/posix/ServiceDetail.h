#pragma once
// Private pieces of the POSIX service control: the service store, the
// supervisor's socket protocol and the supervisor itself.
//
// The store is <services>/<name>.json, one record per installed service,
// written only by the supervisor (velo_services). The supervisor listens on
// <services>/supervisor.sock; a request and its answer are one line of JSON
// each. It starts every service program itself, with one end of a socket pair
// as descriptor 3 ($VELO_SERVICE_CHANNEL), over which the program's
// dispatcher says hello, reports its status and acknowledges controls.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ServiceControl.h"

namespace os::detail {

inline constexpr const char* kServiceChannelVariable = "VELO_SERVICE_CHANNEL";
inline constexpr const char* kServiceNameVariable = "VELO_SERVICE_NAME";
inline constexpr const char* kSupervisorProgram = "velo_services";
// The user a service of the machine's own account runs as inside a machine root.
inline constexpr const char* kSystemAccountUser = "SYSTEM";
inline constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;

bool ValidServiceName(const std::string& name);
std::string ServiceRecordPath(const std::string& name);
std::string SupervisorSocketPath();
std::string SupervisorLockPath();
std::string SupervisorLogPath();

Json::Value ConfigToJson(const ServiceConfig& config);
std::optional<ServiceConfig> ConfigFromJson(const Json::Value& v);
Json::Value StatusToJson(const ServiceStatus& status);
ServiceStatus StatusFromJson(const Json::Value& v);

// One installed service's record; nullopt when there is none (or it is damaged).
struct ServiceRecord {
  ServiceConfig config;
  bool markedForDelete = false;
};
std::optional<ServiceRecord> ReadServiceRecord(const std::string& name);

// Lines of JSON over a socket.
bool SendLine(int fd, const Json::Value& message);
bool SendRawLine(int fd, const std::string& line);
// Reads one line within `timeoutMs`; `buffer` keeps what came after it.
std::optional<std::string> ReadLine(int fd, std::string& buffer, std::uint32_t timeoutMs);
std::optional<Json::Value> ParseLine(const std::string& line);

// Sends one request to the supervisor and returns its answer. With
// `startIfNeeded` a missing supervisor is started first; without it a missing
// one gives nullopt with ManagerUnavailable.
std::optional<Json::Value> SupervisorRequest(const Json::Value& request, bool startIfNeeded,
                                             std::uint32_t timeoutMs, ServiceError* error);

// Shuts the machine's supervisor down (shutdown control to every running
// service, then the supervisor ends) and waits for it to be gone. True when
// none runs afterwards. For tests and scripts that end a machine root.
bool StopSupervisor(std::uint32_t timeoutMs);

// The supervisor program's main function.
int RunServiceSupervisor(int argc, char** argv);

}  // namespace os::detail
