#pragma once
// The update-server stand-in for the updater tests: the Linux program
// update_server, started through the host launcher (natively, or from a
// Windows test under Wine) and driven over loopback through its /control/
// routes, so that one set of tests serves both builds.

#include <cstdint>
#include <string>
#include <vector>

#include "HostProgram.h"
#include "SimUpdateTypes.h"

namespace updtest {

struct UpdateServerOptions {
  std::string releaseFolder;  // this program's path of the release folder
  bool tls = false;           // HTTPS with the stand-ins' test authority
};

class UpdateServer {
 public:
  explicit UpdateServer(UpdateServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Starts the program and waits until it listens; false with the reason.
  bool Start(std::string* error = nullptr);

  std::uint16_t Port() const { return m_port; }
  std::string BaseUrl() const { return m_base; }  // "http://127.0.0.1:<port>" (https with TLS)
  std::string CheckUrl() const { return m_base + "/update/Config.xml"; }
  std::string PackageUrl() const { return m_base + "/package"; }
  // The test authority's certificate, as this program names it.
  std::string CaBundlePath() const { return m_work + "certs/ca.pem"; }

  // A control request that fails is a test failure (reported here).
  void SetFault(const velosim::SimUpdateFault& fault);
  std::vector<velosim::SimUpdateRequest> Requests() const;
  void ClearRequests();

 private:
  // The answer's body; `status` 0 when no answer came.
  std::string Control(bool post, const std::string& path, const std::string& body, long* status) const;

  UpdateServerOptions m_options;
  std::string m_work;  // beside the release folder: the ready file and certificates
  velotest::HostProgram m_program;
  std::string m_base;
  std::uint16_t m_port = 0;
};

}  // namespace updtest
