#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "SimMeetingServer.h"
#include "SimHttp.h"
#include "SimJson.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <json/json.h>

#include "FileSystem.h"
#include "Json.h"

namespace velosim {
namespace {

namespace fs = std::filesystem;

// The same table as in SimJson.cpp, read here the other way: from path to interface.
struct PathEntry {
  SimInterface iface;
  const char* path;
};
constexpr PathEntry kPaths[] = {
    {SimInterface::Lookup, kLookupPath},         {SimInterface::Login, kLoginPath},
    {SimInterface::HeartBeat, kHeartBeatPath},   {SimInterface::ConfAnswer, kConfAnswerPath},
    {SimInterface::ConfSetting, kConfSettingPath}, {SimInterface::ConfSettingUpdate, kConfSettingUpdatePath},
};

// An exact comparison, so a trailing slash or different case gives Unknown, which Handle answers
// with 404.
SimInterface InterfaceOfPath(const std::string& path) {
  for (const auto& e : kPaths)
    if (path == e.path) return e.iface;
  return SimInterface::Unknown;
}

const char* PathOf(SimInterface i) { return InterfacePath(i); }

// Draws n hex digits from a generator seeded once per thread, so concurrent handlers need no lock
// for it; 32 digits make a session id, 16 a challenge cookie.
std::string RandomHex(std::size_t n) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += digits[gen() % 16];
  return s;
}

// Writes the reply; with `escapes` every non-ASCII letter becomes \uXXXX.
std::string WriteJson(const Json::Value& v, bool escapes) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = !escapes;
  return Json::writeString(b, v);
}

bool ParseJsonText(const std::string& text, Json::Value& out, std::string* err) {
  return os::ParseJson(text, out, err);
}

}  // namespace

SimMeetingServer::SimMeetingServer(SimServerOptions options) : m_options(std::move(options)) {}

// Only the Windows build's stand-in (a Linux program driven from afar) has one.
struct SimMeetingServer::Remote {};

// Only a folder that Start created is removed; a certificate folder given in the options stays.
SimMeetingServer::~SimMeetingServer() {
  Stop();
  if (!m_strTempCerts.empty()) {
    std::error_code ec;
    fs::remove_all(m_strTempCerts, ec);
  }
}

// Reads the whole file and hands the parsed value to LoadConfigJson; an unreadable file or a parse
// error fails before any server state changes.
bool SimMeetingServer::LoadConfig(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  Json::Value v;
  if (!ParseJsonText(ss.str(), v, error)) return false;
  return LoadConfigJson(v, error);
}

bool SimMeetingServer::Start(std::string* error) {
  // A second Start while running is a no-op that reports success.
  if (m_server) return true;
  // A dropped connection makes the library write to a closed socket.
  std::signal(SIGPIPE, SIG_IGN);
  if (m_options.certsFolder.empty()) {
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer. certsFolder is updated too,
    // so CaBundlePath points into the new folder.
    std::string tmpl = (fs::temp_directory_path() / "velo-simcerts-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      if (error) *error = "cannot create a certificate folder";
      return false;
    }
    m_strTempCerts = m_options.certsFolder = tmpl;
  }
  // Creates the CA and server files only when missing, so a folder from an earlier run is reused.
  if (!EnsureTestCertificates(m_options.certsFolder, error)) return false;
  const std::string cert = (fs::path(m_options.certsFolder) / "server.pem").string();
  const std::string key = (fs::path(m_options.certsFolder) / "server-key.pem").string();
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) {
    if (error) *error = "TLS setup failed with " + cert;
    return false;
  }
  // Every path for the three methods reaches Handle; routing by interface happens there, not in
  // the library.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->set_keep_alive_max_count(20);
  // Headers and body go out in separate writes; without this a delayed ACK
  // adds tens of milliseconds to every exchange.
  server->set_tcp_nodelay(true);
  {
    // Cleared before listening, so a server restarted after Stop does not cut every delay short at
    // once.
    std::lock_guard<std::mutex> g(m_lock);
    m_bStopping = false;
  }
  // On failure the local server is destroyed and m_server stays empty, so IsRunning is false and
  // Stop does nothing.
  m_nPort = ListenOnLoopback(*server, m_options.port, m_thread, error);
  if (!m_nPort) return false;
  m_server = std::move(server);
  return true;
}

void SimMeetingServer::Stop() {
  if (!m_server) return;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Set under the lock and then broadcast, so a handler sleeping in InterruptibleSleep wakes at
    // once rather than after its full delay.
    m_bStopping = true;
  }
  m_cv.notify_all();
  m_server->stop();
  // The listening thread is joined before the server object is freed, since that thread runs
  // inside it.
  if (m_thread.joinable()) m_thread.join();
  m_server.reset();
}

bool SimMeetingServer::IsRunning() const { return m_server && m_server->is_running(); }

// The port reads 0 until Start succeeds, so URLs built before Start carry port 0.
std::string SimMeetingServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(m_nPort.load()); }

std::string SimMeetingServer::UrlOf(SimInterface i) const { return BaseUrl() + PathOf(i); }

std::string SimMeetingServer::CaBundlePath() const {
  return (fs::path(m_options.certsFolder) / "ca.pem").string();
}

// Lines end in CR LF. A failed directory creation is not reported itself; it shows as a failed
// stream, because the file then cannot be opened.
bool SimMeetingServer::WriteRequestInterfaces(const std::string& iniPath) const {
  std::error_code ec;
  fs::create_directories(fs::path(iniPath).parent_path(), ec);
  std::ofstream out(iniPath, std::ios::binary | std::ios::trunc);
  out << "[Interface]\r\nLookupInterface=" << UrlOf(SimInterface::Lookup) << "\r\nCABundle=" << CaBundlePath()
      << "\r\n";
  return static_cast<bool>(out);
}

// Replaces an account of the same name; sessions map to the name, so existing ones now resolve to
// the new entry.
void SimMeetingServer::AddAccount(const SimAccount& account) {
  std::lock_guard<std::mutex> g(m_lock);
  m_accounts[account.account] = account;
}

void SimMeetingServer::SetClusterUrl(const std::string& url) {
  std::lock_guard<std::mutex> g(m_lock);
  m_strClusterUrl = url;
}

void SimMeetingServer::SetFault(SimInterface i, const SimFault& fault) {
  std::lock_guard<std::mutex> g(m_lock);
  m_faults[i] = fault;
}

void SimMeetingServer::ClearFault(SimInterface i) {
  std::lock_guard<std::mutex> g(m_lock);
  m_faults.erase(i);
}

void SimMeetingServer::ClearFaults() {
  std::lock_guard<std::mutex> g(m_lock);
  m_faults.clear();
}

// Returns the last session issued to the account even after RevokeSessions, which clears only
// m_sessions, so the id may no longer be accepted.
std::string SimMeetingServer::SessionOf(const std::string& account) const {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_lastSession.find(account);
  return it == m_lastSession.end() ? "" : it->second;
}

void SimMeetingServer::RevokeSessions() {
  std::lock_guard<std::mutex> g(m_lock);
  m_sessions.clear();
}

// Mirrors the login branch of RealReply, which writes these steps out because it already holds
// m_lock.
std::string SimMeetingServer::IssueSession(const std::string& account) {
  std::lock_guard<std::mutex> g(m_lock);
  const std::string session = RandomHex(32);
  m_sessions[session] = account;
  m_lastSession[account] = session;
  return session;
}

std::optional<SimAccount> SimMeetingServer::Account(const std::string& account) const {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_accounts.find(account);
  if (it == m_accounts.end()) return std::nullopt;
  return it->second;
}

std::vector<SimRequest> SimMeetingServer::Requests() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

std::vector<SimRequest> SimMeetingServer::RequestsTo(SimInterface i) const {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<SimRequest> out;
  for (const auto& r : m_requests)
    if (r.iface == i) out.push_back(r);
  return out;
}

std::size_t SimMeetingServer::CountOf(SimInterface i) const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<std::size_t>(
      std::count_if(m_requests.begin(), m_requests.end(), [i](const SimRequest& r) { return r.iface == i; }));
}

void SimMeetingServer::ClearRequests() {
  std::lock_guard<std::mutex> g(m_lock);
  m_requests.clear();
}

// The predicate is checked first and again on each notify from Record, so requests recorded before
// the call count too, and ClearRequests resets the tally.
bool SimMeetingServer::WaitForRequests(SimInterface i, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [i](const SimRequest& r) { return r.iface == i; })) >= count;
  });
}

// Returns a copy of the fault and counts the stored one down. With times 2, the first call returns
// it and leaves 1; the second returns it and erases it. A times of -1 or 0 is never decremented,
// so such a fault stays until cleared.
std::optional<SimFault> SimMeetingServer::TakeFault(SimInterface i) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_faults.find(i);
  if (it == m_faults.end()) return std::nullopt;
  SimFault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) m_faults.erase(it);
  return f;
}

// The in-memory record and the file line are written in one locked section, so their orders agree;
// waiters are notified after unlocking.
void SimMeetingServer::Record(const SimRequest& rec) {
  std::string file;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back(rec);
    file = m_options.recordFile;
    if (!file.empty()) {
      // Appended under the lock so that lines of parallel requests never mix;
      // the records hold passwords and session ids: for their owner only.
      if (!os::AppendToFile(file, WriteJson(RequestToJson(rec), false) + "\n", os::FileMode::OwnerOnly))
        std::fprintf(stderr, "meeting server: cannot write %s\n", file.c_str());
    }
  }
  m_cv.notify_all();
}

// True when the full delay passed, false when Stop set m_bStopping meanwhile; if stopping is
// already set, it returns false at once without waiting.
bool SimMeetingServer::InterruptibleSleep(int ms) {
  std::unique_lock<std::mutex> g(m_lock);
  return !m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_bStopping; });
}

// The library offers no way to close a connection without answering, so the
// socket is found by its two ports and shut down under the library's feet.
void SimMeetingServer::DropConnection(const httplib::Request& req) {
  // Every descriptor of this process is checked. ".", ".." and the three standard streams parse to
  // 0–2 and are skipped. Non-sockets and non-IPv4 sockets fail getsockname or the family test.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The accepted socket has this server's port locally and the client's port as peer. Shutdown,
    // rather than close, ends the connection for the client while leaving the descriptor to the
    // library.
    if (ntohs(local.sin_port) == m_nPort.load() && ntohs(peer.sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(d);
}

void SimMeetingServer::Handle(const httplib::Request& req, httplib::Response& res) {
  SimRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  // The query is taken from the raw target, so it stays undecoded; params holds the decoded
  // values.
  auto q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The library adds the connection's addresses as pseudo headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace(k, v);
  }
  rec.body = req.body;
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);

  // Redirect hops: "/__hop/<left>/<interface path>".
  std::string path = req.path;
  int hopsLeft = -1;
  // For "/__hop/2/uccserver/uccapi/user/login" the seven-character prefix is skipped, atoi reads 2
  // and path becomes "/uccserver/uccapi/user/login". Without a slash after the count, path becomes
  // "/". hopsLeft stays -1 for a direct request.
  if (path.rfind("/__hop/", 0) == 0) {
    auto slash = path.find('/', 7);
    hopsLeft = std::atoi(path.substr(7, slash - 7).c_str());
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  rec.iface = InterfaceOfPath(path);
  // Builds the next hop's Location from base, the remaining count, the interface path and the
  // original query; an empty base gives a relative Location on this server. Each hop is recorded
  // with status 307.
  auto redirect = [&](int left, const std::string& base) {
    std::string loc = base + "/__hop/" + std::to_string(left) + path + (rec.query.empty() ? "" : "?" + rec.query);
    res.status = 307;
    res.set_header("Location", loc);
    rec.status = 307;
    Record(rec);
  };
  // Hops still left bounce on before any fault is looked at. A fault with redirects 3 answers the
  // direct request with a hop carrying 2, then 1, then 0: three 307s in all, and the request
  // carrying 0 gets the answer.
  if (hopsLeft > 0) return redirect(hopsLeft - 1, "");

  if (rec.iface == SimInterface::Unknown) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    rec.status = 404;
    Record(rec);
    return;
  }

  std::optional<SimFault> fault;
  // Only a direct request consumes a use of the fault, so a whole redirect chain counts once
  // against times.
  if (hopsLeft < 0) {
    fault = TakeFault(rec.iface);
    if (fault && fault->redirects > 0) return redirect(fault->redirects - 1, fault->redirectBase);
  } else {
    // End of a chain: the fault was taken by the first hop; apply the rest of it.
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_faults.find(rec.iface);
    // Read without consuming it; redirects is not applied again here, so the chain ends.
    if (it != m_faults.end()) fault = it->second;
  }

  // Any challenge cookie issued so far passes if found anywhere in the joined Cookie headers.
  // Otherwise a fresh one is stored and sent with 444 and Set-Cookie. The list only grows, so an
  // issued cookie also passes later challenges.
  if (fault && fault->cookieChallenge) {
    std::string cookies;
    for (const auto& [k, v] : req.headers)
      if (k.size() == 6 && strncasecmp(k.c_str(), "cookie", 6) == 0) cookies += v + ";";
    bool carried = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (const auto& c : m_cookies)
        if (cookies.find(c) != std::string::npos) carried = true;
    }
    if (!carried) {
      std::string value = "simchallenge=" + RandomHex(16);
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_cookies.push_back(value);
      }
      res.status = 444;
      res.set_header("Set-Cookie", value + "; Path=/");
      rec.status = 444;
      Record(rec);
      return;
    }
  }
  // A delay cut short by Stop is treated as a drop and recorded with status 0.
  if (fault && fault->delayMs > 0 && !InterruptibleSleep(fault->delayMs)) {
    rec.status = 0;
    Record(rec);
    DropConnection(req);
    return;
  }
  // Recorded before the connection goes, so WaitForRequests counts dropped requests too.
  if (fault && fault->drop) {
    rec.status = 0;
    Record(rec);
    DropConnection(req);
    return;
  }
  // Garbage bypasses Answer, so code, emptyData and the other reply members have no effect with
  // it; only httpStatus still applies.
  if (fault && !fault->garbage.empty()) {
    res.status = fault->httpStatus;
    res.set_content(fault->garbage, "text/plain");
    rec.status = res.status;
    Record(rec);
    return;
  }
  // Passes a pointer into the local copy of the fault, valid for this call only.
  Answer(rec.iface, rec, fault ? &*fault : nullptr, res);
  rec.status = res.status;
  Record(rec);
}

void SimMeetingServer::Answer(SimInterface i, const SimRequest& rec, const SimFault* fault, httplib::Response& res) {
  Json::Value reply;
  // A non-zero code replaces the real reply outright, so RealReply never runs: a scripted login
  // failure issues no session.
  if (fault && fault->code != 0) {
    reply["code"] = fault->code;
    reply["data"] = Json::Value(Json::arrayValue);
  } else {
    reply = RealReply(i, rec, fault && fault->noUpgradeServer);
  }
  // Data changes apply only when the reply's code is 0. With empty_data and extra_data {"x": 1}
  // both set, data becomes [{"x": 1}]: it is emptied first, then given an object to merge into.
  if (fault && reply["code"].asInt() == 0) {
    if (fault->emptyData) reply["data"] = Json::Value(Json::arrayValue);
    if (fault->extraData.isObject() && reply["data"].isArray()) {
      if (reply["data"].empty()) reply["data"].append(Json::Value(Json::objectValue));
      for (const auto& name : fault->extraData.getMemberNames()) reply["data"][0][name] = fault->extraData[name];
    }
  }
  // Without a fault the status is 200; with one it is the fault's httpStatus, so 500 still carries
  // the normal JSON body.
  res.status = fault ? fault->httpStatus : 200;
  res.set_content(WriteJson(reply, fault && fault->unicodeEscapes), "application/json;charset=UTF-8");
}

// Builds the answer a working service would give, starting from code 0 and empty data. m_lock is
// held through the whole switch because it reads and changes accounts and sessions. BaseUrl only
// reads the atomic port.
Json::Value SimMeetingServer::RealReply(SimInterface i, const SimRequest& rec, bool noUpgradeServer) {
  Json::Value reply;
  reply["code"] = 0;
  reply["data"] = Json::Value(Json::arrayValue);
  auto param = [&](const char* n) {
    auto it = rec.params.find(n);
    return it == rec.params.end() ? std::string() : it->second;
  };
  std::lock_guard<std::mutex> g(m_lock);
  // A session passes when it exists, its account still exists and, if user_id is given, the
  // account's id as decimal text equals it. An empty user_id skips that last check, as ConfAnswer
  // does.
  auto sessionOk = [&](const std::string& session, const std::string& userId) -> const SimAccount* {
    auto s = m_sessions.find(session);
    if (s == m_sessions.end()) return nullptr;
    auto a = m_accounts.find(s->second);
    if (a == m_accounts.end()) return nullptr;
    if (!userId.empty() && userId != std::to_string(a->second.userId)) return nullptr;
    return &a->second;
  };
  switch (i) {
    case SimInterface::Lookup: {
      const std::string account = param("user_account");
      // Lookup checks only that the account exists; the cluster URL is the same for every account.
      if (!m_accounts.count(account)) {
        reply["code"] = kCodeUnknownAccount;
        break;
      }
      Json::Value e;
      e["uc_cluster_url"] = m_strClusterUrl.empty() ? BaseUrl() : m_strClusterUrl;
      reply["data"].append(e);
      break;
    }
    case SimInterface::Login: {
      auto a = m_accounts.find(param("user_account"));
      if (a == m_accounts.end() || a->second.password != param("password")) {
        reply["code"] = kCodeBadPassword;
        break;
      }
      // The same steps as IssueSession, written out because m_lock is held here and std::mutex is
      // not recursive. Each login adds a session, and the account's earlier sessions stay valid.
      const std::string session = RandomHex(32);
      m_sessions[session] = a->first;
      m_lastSession[a->first] = session;
      Json::Value e;
      e["user_id"] = a->second.userId;
      e["session_id"] = session;
      // Empty account addresses fall back to paths under this server's base URL.
      if (!noUpgradeServer) {
        Json::Value u;
        const std::string base = BaseUrl();
        u["package_download_url"] =
            a->second.packageDownloadUrl.empty() ? base + "/download/orra" : a->second.packageDownloadUrl;
        u["upgradeserver_url"] = a->second.upgradeServerUrl.empty() ? base + "/upgrade" : a->second.upgradeServerUrl;
        u["package_info_url"] =
            a->second.packageInfoUrl.empty() ? base + "/upgrade/package" : a->second.packageInfoUrl;
        e["upgradeserver"] = u;
      }
      reply["data"].append(e);
      break;
    }
    case SimInterface::HeartBeat:
      if (!sessionOk(param("session_id"), param("user_id"))) reply["code"] = kCodeBadSession;
      break;
    case SimInterface::ConfAnswer: {
      Json::Value body;
      // ConfAnswer carries its session as sessionId in a JSON body, not as a parameter, and checks
      // no user id.
      if (!ParseJsonText(rec.body, body, nullptr) || !body.isObject()) {
        reply["code"] = kCodeBadRequest;
        break;
      }
      if (!sessionOk(body.get("sessionId", "").asString(), "")) reply["code"] = kCodeBadSession;
      break;
    }
    case SimInterface::ConfSetting: {
      const SimAccount* a = sessionOk(param("session_id"), param("user_id"));
      if (!a) {
        reply["code"] = kCodeBadSession;
        break;
      }
      Json::Value e;
      e["pass_type"] = a->passType;
      e["security_pass"] = a->securityPass;
      e["email_lang"] = a->emailLang;
      reply["data"].append(e);
      break;
    }
    case SimInterface::ConfSettingUpdate: {
      const SimAccount* a = sessionOk(param("session_id"), param("user_id"));
      Json::Value data;
      if (!a) {
        reply["code"] = kCodeBadSession;
        break;
      }
      if (!ParseJsonText(param("data"), data, nullptr) || !data.isObject()) {
        reply["code"] = kCodeBadRequest;
        break;
      }
      // a points into m_accounts, so this reaches the same entry for writing. Only email_lang and
      // pass_type change; security_pass stays.
      SimAccount& acc = m_accounts[a->account];
      if (data.isMember("email_lang")) acc.emailLang = data["email_lang"].asInt();
      if (data.isMember("pass_type")) acc.passType = data["pass_type"].asInt();
      break;
    }
    // Handle answers Unknown with 404 before Answer, so a request never reaches this case.
    case SimInterface::Unknown:
      reply["code"] = kCodeBadRequest;
      break;
  }
  return reply;
}

}  // namespace velosim
