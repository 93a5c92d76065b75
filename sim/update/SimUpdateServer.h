#pragma once
// A stand-in for the update server: plain HTTP on loopback (optionally HTTPS
// with the test certificate authority of the meeting-service stand-in),
// built from a release folder that holds "Config.xml" and the release's files
// at their relative paths.
//
//   GET  /update/Config.xml                the release file (any query)
//   GET  /update/Config.xml.sig            its detached signature, the file
//                                          "Config.xml.sig" of the release folder
//   POST <one segment>/download?yhy_p=..   body "f=path:version,...": prepares
//   POST /download?yhy_p=..                an archive of the named files and
//                                          answers with X-Kelp-File-Path and
//                                          X-Kelp-File-Size (or, in body mode,
//                                          with the archive itself)
//   GET  /packages/<n>.zip                 the prepared archive
//
// Faults (SimUpdateFault) script misbehaviour; every request is recorded.
// With the control routes on (a server in another process than its test):
//
//   POST /control/fault                    the fault to play from now on (JSON,
//                                          see SimUpdateControl.h)
//   GET  /control/requests                 the requests so far (JSON array)
//   POST /control/clear                    forgets them
//
// The control requests themselves are not recorded.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimUpdateTypes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velosim {

struct SimUpdateServerOptions {
  std::string releaseFolder;
  bool tls = false;
  std::string certsFolder;   // for TLS; empty: a temporary folder
  std::uint16_t port = 0;    // 0: an ephemeral port
  std::string recordFile;    // JSONL record of the requests; empty: none
  int compressionLevel = 6;  // of the archives (0 stores)
  bool control = false;      // the /control/ routes
};

class SimUpdateServer {
 public:
  explicit SimUpdateServer(SimUpdateServerOptions options);
  ~SimUpdateServer();
  SimUpdateServer(const SimUpdateServer&) = delete;
  SimUpdateServer& operator=(const SimUpdateServer&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();

  std::uint16_t Port() const { return m_nPort; }
  std::string BaseUrl() const;     // "http://127.0.0.1:<port>" (https with TLS)
  std::string CheckUrl() const;    // BaseUrl + "/update/Config.xml"
  std::string PackageUrl() const;  // BaseUrl + "/package"
  std::string CaBundlePath() const;

  void SetReleaseFolder(const std::string& folder);
  void SetFault(const SimUpdateFault& fault);
  std::vector<SimUpdateRequest> Requests() const;
  void ClearRequests();

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleControl(const httplib::Request& req, httplib::Response& res);
  void ServeRelease(const SimUpdateFault& fault, httplib::Response& res);
  void ServeSignature(const SimUpdateFault& fault, httplib::Response& res);
  void ServePackageRequest(const httplib::Request& req, const SimUpdateFault& fault, httplib::Response& res);
  void ServePackage(const std::string& path, SimUpdateFault& fault, httplib::Response& res);
  std::string BuildArchive(const std::vector<std::string>& files, const SimUpdateFault& fault, std::string* error);
  void ServeFile(const std::string& file, std::uint64_t size, std::uint64_t sendBytes, int bytesPerSecond,
                 httplib::Response& res, std::uint64_t extraBytes = 0, bool chunked = false);
  bool SleepUnlessStopping(int ms);

  SimUpdateServerOptions m_options;
  std::string m_strWork;       // archives and (maybe) certificates, removed at the end
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  std::uint16_t m_nPort = 0;

  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_bStopping = false;
  SimUpdateFault m_fault;
  std::vector<SimUpdateRequest> m_requests;
  std::map<std::string, std::string> m_archives;  // request body -> archive file
  int m_nCounter = 0;
};

}  // namespace velosim
