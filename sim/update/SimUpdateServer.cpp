/*
 * Runs a loopback HTTP or HTTPS server that acts as an update server, serving a release folder and
 * playing scripted faults. Start makes a temporary work folder, optionally sets up TLS, sends
 * every GET and POST to Handle, and listens on a background thread. Handle either answers a
 * control route or serves the request, then records it in memory and, if asked, in a JSONL file. A
 * package takes two steps: a POST builds a zip in the work folder, caches it and names it in
 * headers, and a later GET of /packages/<n>.zip streams it through ServeFile. m_lock guards the
 * fault, records, archive cache, counter, release folder and stopping flag; Stop raises that flag
 * and wakes throttled transfers so they end.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "SimUpdateServer.h"
#include "SimHttp.h"

#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <json/json.h>
#include <zip.h>

#include "SimMeetingServer.h"  // the test certificate authority
#include "SimUpdateControl.h"

namespace velosim {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, and so does an empty file; callers treat
// empty as missing and answer 404.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "f=a:1,b:1" -> {"a", "b"}
std::vector<std::string> RequestedFiles(const std::string& body) {
  std::vector<std::string> files;
  // A body not starting with "f=" gives an empty list, which the caller answers with 400.
  if (body.rfind("f=", 0) != 0) return files;
  std::stringstream list(body.substr(2));
  std::string item;
  while (std::getline(list, item, ',')) {
    // The last colon splits off the version, so "d:x:2" gives "d:x"; an item with no colon is kept
    // whole, and an empty item (from ",,") is kept as "".
    const std::size_t colon = item.rfind(':');
    files.push_back(colon == std::string::npos ? item : item.substr(0, colon));
  }
  return files;
}

// After mapping backslashes to slashes, a name is rejected if it is empty, absolute, or has any
// "." or ".." segment, so "a\..\b" fails like "a/../b".
bool Contained(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\') return false;
  std::string p = rel;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::stringstream parts(p);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace

SimUpdateServer::SimUpdateServer(SimUpdateServerOptions options) : m_options(std::move(options)) {}

SimUpdateServer::~SimUpdateServer() {
  // Stops first so the serving thread no longer reads archives that the next line deletes.
  Stop();
  std::error_code ec;
  // Also runs after a failed Start, which may have created the work folder already.
  if (!m_strWork.empty()) fs::remove_all(m_strWork, ec);
}

bool SimUpdateServer::Start(std::string* error) {
  // A second Start while running does nothing and reports success.
  if (m_server) return true;
  // Process-wide: a client closing mid-transfer (truncated or cut bodies) must not kill the
  // process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (fs::temp_directory_path() / "velo-simupdate-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, hence the writable buffer.
  if (!mkdtemp(tmpl.data())) {
    if (error) *error = "cannot create a work folder";
    return false;
  }
  m_strWork = tmpl;
  std::unique_ptr<httplib::Server> server;
  if (m_options.tls) {
    // The default certs folder sits inside the work folder and is removed with it; CaBundlePath is
    // only meaningful once this has run.
    if (m_options.certsFolder.empty()) m_options.certsFolder = m_strWork + "/certs";
    if (!EnsureTestCertificates(m_options.certsFolder, error)) return false;
    const std::string cert = m_options.certsFolder + "/server.pem";
    const std::string key = m_options.certsFolder + "/server-key.pem";
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) {
      if (error) *error = "TLS setup failed with " + cert;
      return false;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->set_tcp_nodelay(true);
  // Request bodies above 64 MiB are refused by the library.
  server->set_payload_max_length(64 * 1024 * 1024);
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Cleared so a server that was stopped can start again.
    m_bStopping = false;
  }
  // A port of 0 means failure; m_server is set only after success, so Stop stays a no-op after a
  // failed Start.
  m_nPort = ListenOnLoopback(*server, m_options.port, m_thread, error);
  if (!m_nPort) return false;
  m_server = std::move(server);
  return true;
}

void SimUpdateServer::Stop() {
  if (!m_server) return;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_bStopping = true;
  }
  // Waking sleepers first makes throttled providers return false, so stop() and the join are not
  // held up by slow transfers.
  m_cv.notify_all();
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
  m_server.reset();
}

std::string SimUpdateServer::BaseUrl() const {
  return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_nPort);
}
std::string SimUpdateServer::CheckUrl() const { return BaseUrl() + "/update/Config.xml"; }
std::string SimUpdateServer::PackageUrl() const { return BaseUrl() + "/package"; }
std::string SimUpdateServer::CaBundlePath() const { return m_options.certsFolder + "/ca.pem"; }

void SimUpdateServer::SetReleaseFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(m_lock);
  m_options.releaseFolder = folder;
  // Cached archives were built from the old folder, and cache keys do not include the folder, so
  // they must go.
  m_archives.clear();
}

void SimUpdateServer::SetFault(const SimUpdateFault& fault) {
  std::lock_guard<std::mutex> g(m_lock);
  m_fault = fault;
}

std::vector<SimUpdateRequest> SimUpdateServer::Requests() const {
  std::lock_guard<std::mutex> g(m_lock);
  // Returns a copy so callers can read it without holding the lock.
  return m_requests;
}

void SimUpdateServer::ClearRequests() {
  std::lock_guard<std::mutex> g(m_lock);
  m_requests.clear();
}

bool SimUpdateServer::SleepUnlessStopping(int ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  // True when the whole delay passed; false as soon as Stop has set the flag.
  return !m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopping; });
}

void SimUpdateServer::HandleControl(const httplib::Request& req, httplib::Response& res) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  if (req.method == "POST" && req.path == "/control/fault") {
    Json::Value json;
    Json::CharReaderBuilder r;
    std::string error;
    std::istringstream in(req.body);
    SimUpdateFault fault;
    // Malformed JSON and an unusable fault both answer 400 with the parser's message.
    if (!Json::parseFromStream(r, in, &json, &error) || !FaultFromJson(json, &fault, &error)) {
      res.status = 400;
      res.set_content(error + "\n", "text/plain");
      return;
    }
    SetFault(fault);
    res.status = 204;
  } else if (req.method == "GET" && req.path == "/control/requests") {
    Json::Value all(Json::arrayValue);
    for (const SimUpdateRequest& r : Requests()) all.append(RequestToJson(r));
    res.set_content(Json::writeString(w, all), "application/json");
  } else if (req.method == "POST" && req.path == "/control/clear") {
    ClearRequests();
    res.status = 204;
  } else {
    res.status = 404;
  }
}

void SimUpdateServer::Handle(const httplib::Request& req, httplib::Response& res) {
  // With control off, /control/ paths fall through to the 404 branch and are recorded like any
  // other request.
  if (m_options.control && req.path.rfind("/control/", 0) == 0) {
    HandleControl(req, res);
    return;
  }
  SimUpdateRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  // req.path excludes the query, so it is cut from the raw target.
  const std::size_t q = req.target.find('?');
  rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
  rec.body = req.body;

  SimUpdateFault fault;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A snapshot, so a concurrent SetFault cannot change the fault mid-request; only the busy510
    // count is consumed from m_fault itself.
    fault = m_fault;
  }
  if (req.method == "GET" && req.path == "/update/Config.xml") {
    ServeRelease(fault, res);
  } else if (req.method == "GET" && req.path == "/update/Config.xml.sig") {
    ServeSignature(fault, res);
  } else if (req.method == "POST" && (req.path == "/download" ||
                                      (req.path.size() > 10 && req.path.compare(req.path.size() - 9, 9, "/download") == 0))) {
    // Reached for "/download" or any path longer than 10 characters ending in "/download", such as
    // "/package/download".
    ServePackageRequest(req, fault, res);
  } else if (req.method == "GET" && req.path.rfind("/packages/", 0) == 0) {
    ServePackage(req.path, fault, res);
  } else {
    res.status = 404;
  }
  // Taken before any streamed body is sent, so a cut or throttled transfer still records 200.
  rec.status = res.status;

  // The lock stays held through the file append, so lines from concurrent requests never
  // interleave.
  std::lock_guard<std::mutex> g(m_lock);
  m_requests.push_back(rec);
  if (!m_options.recordFile.empty()) {
    Json::Value line;
    line["method"] = rec.method;
    line["path"] = rec.path;
    line["query"] = rec.query;
    line["body"] = rec.body;
    line["status"] = rec.status;
    for (const auto& [k, v] : rec.headers) line["headers"][k] = v;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::ofstream(m_options.recordFile, std::ios::app) << Json::writeString(w, line) << "\n";
  }
}

void SimUpdateServer::ServeRelease(const SimUpdateFault& fault, httplib::Response& res) {
  // checkStatus governs both the release file and its signature.
  if (fault.checkStatus != 200) {
    res.status = fault.checkStatus;
    return;
  }
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_lock);
    folder = m_options.releaseFolder;
  }
  // A non-empty override is served verbatim; otherwise the folder's Config.xml is read.
  const std::string body = fault.releaseOverride.empty() ? ReadAll(folder + "/Config.xml") : fault.releaseOverride;
  if (body.empty()) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(body, "text/xml");
}

void SimUpdateServer::ServeSignature(const SimUpdateFault& fault, httplib::Response& res) {
  if (fault.checkStatus != 200) {
    res.status = fault.checkStatus;
    return;
  }
  std::string body;
  if (fault.wrongSignature) {
    // Base64 of 64 bytes of 0x01: the form of a signature, nobody's signature.
    for (int i = 0; i < 21; ++i) body += "AQEB";
    body += "AQ==";
  } else if (!fault.noSignature) {
    std::lock_guard<std::mutex> g(m_lock);
    body = ReadAll(m_options.releaseFolder + "/Config.xml.sig");
  }
  if (body.empty()) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(body, "text/plain");
}

void SimUpdateServer::ServePackageRequest(const httplib::Request& req, const SimUpdateFault& fault,
                                          httplib::Response& res) {
  // postStatus short-circuits before the body is even parsed.
  if (fault.postStatus != 200) {
    res.status = fault.postStatus;
    return;
  }
  const std::vector<std::string> files = RequestedFiles(req.body);
  if (files.empty()) {
    res.status = 400;
    return;
  }
  // The body plus every fault field that changes the archive's bytes, so a repeated request under
  // the same faults reuses the same zip.
  const std::string key = req.body + "\n" + fault.hostileEntry + "\n" + fault.hostileEntryData + "\n" +
                          std::to_string(fault.hostileEntryZeros) + "\n" + fault.alteredFile;
  std::string archive;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (auto it = m_archives.find(key); it != m_archives.end()) archive = it->second;
  }
  if (archive.empty()) {
    std::string error;
    archive = BuildArchive(files, fault, &error);
    if (archive.empty()) {
      res.status = 404;
      res.set_content(error, "text/plain");
      return;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_archives[key] = archive;
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(archive, ec);
  // In body mode the archive comes back in the POST answer, with truncation, throttling and extra
  // bytes but never chunked.
  if (fault.bodyDelivery) {
    ServeFile(archive, size, fault.truncate ? size / 2 : size, fault.slowBytesPerSecond, res, fault.extraBytes);
    return;
  }
  res.status = 200;
  // The default path names the archive by file name; ServePackage maps that name back into the
  // work folder.
  res.set_header("X-Kelp-File-Path",
                 fault.filePathHeader.empty() ? "/packages/" + fs::path(archive).filename().string()
                                              : fault.filePathHeader);
  if (!fault.noSizeHeader)
    res.set_header("X-Kelp-File-Size", fault.sizeHeader.empty() ? std::to_string(size) : fault.sizeHeader);
  res.set_content("", "text/plain");
}

void SimUpdateServer::ServePackage(const std::string& path, SimUpdateFault& fault, httplib::Response& res) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Counted down on the shared fault: with busy510 = 2, the first two GETs answer 510 and the
    // third is served.
    if (m_fault.busy510 > 0) {
      --m_fault.busy510;
      res.status = 510;
      return;
    }
  }
  if (fault.packageStatus != 200) {
    res.status = fault.packageStatus;
    return;
  }
  // Only the last path segment is used, so any directory part in the request is ignored.
  const std::string file = m_strWork + "/" + fs::path(path).filename().string();
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) {
    res.status = 404;
    return;
  }
  ServeFile(file, size, fault.truncate ? size / 2 : size, fault.slowBytesPerSecond, res, fault.extraBytes,
            fault.chunked);
}

void SimUpdateServer::ServeFile(const std::string& file, std::uint64_t size, std::uint64_t sendBytes,
                                int bytesPerSecond, httplib::Response& res, std::uint64_t extraBytes, bool chunked) {
  res.status = 200;
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  // The file, then `extraBytes` bytes of 'x' that nobody announced.
  const std::uint64_t total = size + extraBytes;
  const std::uint64_t send = sendBytes + extraBytes;
  auto piece = [this, in, size, send, bytesPerSecond](std::size_t offset, std::size_t length,
                                                      httplib::DataSink& sink) {
    // Returning false makes the library drop the connection.
    if (offset >= send) return false;  // a cut transfer: the connection closes early
    std::size_t n = std::min<std::size_t>(length, 256 * 1024);
    if (bytesPerSecond > 0) {
      // Throttling sends at most bytesPerSecond/10 bytes after each 100 ms pause, about the asked
      // rate: 1000 B/s gives 100-byte pieces, and the piece is never below 1 byte.
      n = std::max<std::size_t>(1, std::min<std::size_t>(n, static_cast<std::size_t>(bytesPerSecond / 10)));
      if (!SleepUnlessStopping(100)) return false;
    }
    n = std::min<std::size_t>(n, static_cast<std::size_t>(send - offset));
    std::vector<char> buf(n, 'x');
    // Past the file's end the buffer keeps its 'x' filler; a piece that straddles the end sends
    // file bytes only, and the next call sends the x's.
    if (offset < size) {
      n = std::min<std::size_t>(n, static_cast<std::size_t>(size - offset));
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buf.data(), static_cast<std::streamsize>(n));
      // A failed read ends the transfer.
      if (in->gcount() <= 0) return false;
      n = static_cast<std::size_t>(in->gcount());
    }
    return sink.write(buf.data(), n);
  };
  if (!chunked) {
    res.set_content_provider(static_cast<std::size_t>(total), "application/zip", piece);
    return;
  }
  auto offset = std::make_shared<std::size_t>(0);
  // The chunked provider keeps its own offset, advanced by what piece wrote, and ends the stream
  // once send bytes have gone, so a truncated chunked body still ends cleanly.
  res.set_chunked_content_provider("application/zip", [piece, offset, send](std::size_t, httplib::DataSink& sink) {
    if (*offset >= send) {
      sink.done();
      return true;
    }
    std::size_t written = 0;
    httplib::DataSink counting;
    // piece writes once per call, so this captures that write's length.
    counting.write = [&](const char* d, std::size_t l) {
      written = l;
      return sink.write(d, l);
    };
    if (!piece(*offset, 256 * 1024, counting)) return false;
    *offset += written;
    return true;
  });
}

std::string SimUpdateServer::BuildArchive(const std::vector<std::string>& files, const SimUpdateFault& fault,
                                          std::string* error) {
  const std::string& hostileEntry = fault.hostileEntry;
  std::string folder;
  int n = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    folder = m_options.releaseFolder;
    // Incremented under the lock so concurrent builds get distinct names: 1.zip, 2.zip, and so on.
    n = ++m_nCounter;
  }
  const std::string archive = m_strWork + "/" + std::to_string(n) + ".zip";
  zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  if (!zf) {
    *error = "cannot create " + archive;
    return {};
  }
  const int level = m_options.compressionLevel;
  auto add = [&](const std::string& name, const std::string& source, const std::string* inlineData) {
    zip_fileinfo info{};
    // Level 0 stores entries uncompressed; the final 1 asks minizip for Zip64 entries.
    if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, level ? Z_DEFLATED : 0, level,
                              1) != ZIP_OK)
      return false;
    bool ok = true;
    if (inlineData) {
      ok = zipWriteInFileInZip(zf, inlineData->data(), static_cast<unsigned>(inlineData->size())) == ZIP_OK;
    } else {
      std::ifstream in(source, std::ios::binary);
      std::vector<char> buf(1 << 20);
      while (ok && in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
          ok = zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(in.gcount())) == ZIP_OK;
      }
    }
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
  };
  bool ok = true;
  for (const std::string& f : files) {
    std::string rel = f;
    for (char& c : rel)
      if (c == '\\') c = '/';
    const std::string source = folder + "/" + rel;
    // The unconverted name is checked; a missing or non-regular source stops the build with a
    // specific message.
    if (!Contained(f) || !fs::is_regular_file(source)) {
      *error = "no such file in the release: " + f;
      ok = false;
      break;
    }
    // Compared after slash normalisation; the entry holds the real bytes plus a suffix, so its
    // content no longer matches the release.
    if (!fault.alteredFile.empty() && rel == fault.alteredFile) {
      const std::string altered = ReadAll(source) + "altered on the way";
      ok = add(rel, source, &altered);
    } else {
      ok = add(rel, source, nullptr);
    }
    if (!ok) break;
  }
  if (ok && !hostileEntry.empty()) {
    // With no zero count the entry holds hostileEntryData; otherwise zeros are deflated at level 9
    // whatever compressionLevel is.
    if (fault.hostileEntryZeros == 0) {
      ok = add(hostileEntry, "", &fault.hostileEntryData);
    } else {
      // Written in pieces: the entry may be far larger than memory should hold.
      zip_fileinfo info{};
      ok = zipOpenNewFileInZip64(zf, hostileEntry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                                 1) == ZIP_OK;
      const std::vector<char> zeros(1 << 20, '\0');
      for (std::uint64_t left = fault.hostileEntryZeros; ok && left > 0;) {
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(left, zeros.size()));
        ok = zipWriteInFileInZip(zf, zeros.data(), n) == ZIP_OK;
        left -= n;
      }
      ok = zipCloseFileInZip(zf) == ZIP_OK && ok;
    }
  }
  // Closed in every case; a failed archive is then deleted, and a generic message is set only when
  // no specific one exists.
  zipClose(zf, nullptr);
  if (!ok) {
    std::error_code ec;
    fs::remove(archive, ec);
    if (error->empty()) *error = "cannot write " + archive;
    return {};
  }
  return archive;
}

}  // namespace velosim
