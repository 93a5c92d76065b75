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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velosim {

struct SimUpdateFault {
  int checkStatus = 200;          // status of the release file answer
  int postStatus = 200;           // status of the package request
  int busy510 = 0;                // phase-2 answers 510 this many times first
  int packageStatus = 200;        // phase-2 status after the 510s
  bool truncate = false;          // phase 2 sends half the archive, then closes
  bool bodyDelivery = false;      // the POST's answer carries the archive
  std::string hostileEntry;       // an extra archive entry with this name
  std::string hostileEntryData = "written outside";  // ... holding these bytes
  std::uint64_t hostileEntryZeros = 0;                // ... or, when non-zero, this many zero bytes
  std::uint64_t extraBytes = 0;   // the package (phase 2 or body) is this much longer than announced
  bool chunked = false;           // phase 2 without a Content-Length
  std::string sizeHeader;         // non-empty: this X-Kelp-File-Size text instead
  std::string filePathHeader;     // non-empty: this X-Kelp-File-Path instead
  bool noSizeHeader = false;      // no X-Kelp-File-Size
  int slowBytesPerSecond = 0;     // phase-2 body at this rate
  std::string releaseOverride;    // non-empty: served instead of Config.xml
  bool noSignature = false;       // the release signature answers 404
  bool wrongSignature = false;    // a well-formed signature that signs no release
  std::string alteredFile;        // this file of the release goes into the archive
                                  // with other bytes than the release folder's
};

struct SimUpdateRequest {
  std::string method;
  std::string path;                               // without the query
  std::string query;                              // without '?'
  std::multimap<std::string, std::string> headers;
  std::string body;
  int status = 0;
  std::string Header(const std::string& name) const;  // case-insensitive; "" when none
};

struct SimUpdateServerOptions {
  std::string releaseFolder;
  bool tls = false;
  std::string certsFolder;   // for TLS; empty: a temporary folder
  std::uint16_t port = 0;    // 0: an ephemeral port
  std::string recordFile;    // JSONL record of the requests; empty: none
  int compressionLevel = 6;  // of the archives (0 stores)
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
