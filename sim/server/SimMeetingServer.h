#pragma once
// A stand-in for the meeting service: HTTPS on loopback with a test
// certificate authority, the lookup, login, heartbeat, meeting-answer and
// conference-settings interfaces at their default paths, accounts from a small
// JSON configuration, scriptable faults per interface, and a record of every
// request it received.
//
// Configuration file (JSON):
//   {
//     "accounts": [ {"account": "alice", "password": "pw", "user_id": 1001,
//                    "pass_type": 1, "security_pass": 2, "email_lang": 1} ],
//     "faults": { "login": {"code": 10127, "times": 1}, "heartbeat": {"drop": true} },
//     "cluster_url": "https://127.0.0.1:1234",      (optional; default: this server)
//     "record": "/path/requests.jsonl"               (optional)
//   }
// Interface names: lookup, login, heartbeat, confanswer, confsetting,
// confsettingupdate. Fault members: see SimFault (same names in snake case).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace velosim {

enum class SimInterface { Lookup, Login, HeartBeat, ConfAnswer, ConfSetting, ConfSettingUpdate, Unknown };

// Default interface paths of the service.
inline constexpr const char* kLookupPath = "/cas/casapi/auth/lookup";
inline constexpr const char* kLoginPath = "/uccserver/uccapi/user/login";
inline constexpr const char* kHeartBeatPath = "/uccserver/uccapi/message/heartbeat";
inline constexpr const char* kConfAnswerPath = "/uniform/rs/conference/processConferenceInvitation";
inline constexpr const char* kConfSettingPath = "/uccserver/uccapi/user/confsetting";
inline constexpr const char* kConfSettingUpdatePath = "/uccserver/uccapi/user/confsettingupdate";

const char* InterfaceName(SimInterface i);          // "lookup", "login", ...
std::optional<SimInterface> InterfaceFromName(const std::string& name);

// Codes the stand-in answers on its own (the service's meaning of codes is its own).
inline constexpr int kCodeUnknownAccount = 10100;
inline constexpr int kCodeBadPassword = 10127;
inline constexpr int kCodeBadSession = 10104;
inline constexpr int kCodeBadRequest = 10001;

struct SimAccount {
  std::string account;
  std::string password;
  int userId = 1000;
  int passType = 1;
  int securityPass = 1;
  int emailLang = 1;
  // Update addresses handed out at login; empty: derived from the server's URL.
  std::string packageDownloadUrl, upgradeServerUrl, packageInfoUrl;
};

inline SimAccount MakeAccount(std::string account, std::string password, int userId) {
  SimAccount a;
  a.account = std::move(account);
  a.password = std::move(password);
  a.userId = userId;
  return a;
}

// A scripted misbehaviour of one interface. Several members may be combined;
// they are applied in this order: redirect hops, the 444 challenge, delay,
// drop, garbage, then the reply (code, empty data, missing upgrade server,
// escapes, extra data).
struct SimFault {
  int times = -1;                 // requests it still applies to; -1 = always
  int code = 0;                   // non-zero: this code instead of the real answer
  bool emptyData = false;         // "data": []
  bool noUpgradeServer = false;   // login reply without "upgradeserver"
  bool unicodeEscapes = false;    // non-ASCII letters of texts as \uXXXX
  Json::Value extraData;          // members merged into data[0] (object)
  bool cookieChallenge = false;   // 444 with Set-Cookie until the request carries it
  int redirects = 0;              // 307 hops before the answer
  std::string redirectBase;       // scheme, host and port the first hop points to; empty: this server
  int delayMs = 0;                // wait before answering
  bool drop = false;              // close the connection without an answer
  std::string garbage;            // non-empty: plain-text answer with this text
  int httpStatus = 200;           // status of the (JSON or garbage) answer
};
SimFault FaultFromJson(const Json::Value& v);

struct SimRequest {
  SimInterface iface = SimInterface::Unknown;
  std::string method;
  std::string path;               // without the query
  std::string query;              // without '?'
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::map<std::string, std::string> params;  // decoded form or query parameters
  int status = 0;                 // status answered (0 when dropped)
  std::string Header(const std::string& name) const;  // first value, case-insensitive; "" when none
};

struct SimServerOptions {
  std::string certsFolder;        // where the test CA and server certificate live; empty: a temporary folder
  std::uint16_t port = 0;         // 0: an ephemeral port
  std::string recordFile;         // JSONL record of the requests; empty: none
};

class SimMeetingServer {
 public:
  explicit SimMeetingServer(SimServerOptions options = {});
  ~SimMeetingServer();
  SimMeetingServer(const SimMeetingServer&) = delete;
  SimMeetingServer& operator=(const SimMeetingServer&) = delete;

  // Loads accounts and faults from a configuration file; false (with `error`) when unreadable.
  bool LoadConfig(const std::string& path, std::string* error = nullptr);
  bool LoadConfigJson(const Json::Value& config, std::string* error = nullptr);

  // Creates the certificates when missing, binds 127.0.0.1 and starts serving.
  bool Start(std::string* error = nullptr);
  void Stop();
  bool IsRunning() const;

  std::uint16_t Port() const { return m_nPort; }
  std::string BaseUrl() const;               // "https://127.0.0.1:<port>"
  std::string UrlOf(SimInterface i) const;   // base URL + the interface path
  std::string CaBundlePath() const;          // the test CA certificate (PEM)
  const std::string& CertsFolder() const { return m_options.certsFolder; }

  // Writes an INI with [Interface] LookupInterface pointing here and CABundle.
  bool WriteRequestInterfaces(const std::string& iniPath) const;

  void AddAccount(const SimAccount& account);
  void SetClusterUrl(const std::string& url);  // lookup's "uc_cluster_url"; empty: this server
  void SetFault(SimInterface i, const SimFault& fault);
  void ClearFault(SimInterface i);
  void ClearFaults();

  // Session handling: sessions issued by login are valid until revoked.
  std::string SessionOf(const std::string& account) const;  // last issued, "" when none
  void RevokeSessions();
  // Issues a session as a login would (for tests that skip the login).
  std::string IssueSession(const std::string& account);
  std::optional<SimAccount> Account(const std::string& account) const;

  std::vector<SimRequest> Requests() const;
  std::vector<SimRequest> RequestsTo(SimInterface i) const;
  std::size_t CountOf(SimInterface i) const;
  void ClearRequests();
  // Waits until at least `count` requests reached `i`; false on time-out.
  bool WaitForRequests(SimInterface i, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<SimFault> TakeFault(SimInterface i);
  void Answer(SimInterface i, const SimRequest& rec, const SimFault* fault, httplib::Response& res);
  Json::Value RealReply(SimInterface i, const SimRequest& rec, bool noUpgradeServer);
  void Record(const SimRequest& rec);
  bool InterruptibleSleep(int ms);
  void DropConnection(const httplib::Request& req);

  SimServerOptions m_options;
  // The Windows build's stand-in is the Linux program, driven through its
  // control interface (SimRemoteServer.cpp); unused elsewhere.
  struct Remote;
  std::unique_ptr<Remote> m_remote;
  std::string m_strTempCerts;  // removed at destruction when we made it
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  // Set once the listener runs, read by its handlers (the reply addresses).
  std::atomic<std::uint16_t> m_nPort{0};

  mutable std::mutex m_lock;
  mutable std::condition_variable m_cv;
  bool m_bStopping = false;
  std::map<std::string, SimAccount> m_accounts;
  std::map<std::string, std::string> m_sessions;  // session id -> account
  std::map<std::string, std::string> m_lastSession;  // account -> session id
  std::map<SimInterface, SimFault> m_faults;
  std::vector<std::string> m_cookies;  // issued challenge cookies
  std::string m_strClusterUrl;
  std::vector<SimRequest> m_requests;
  std::uint64_t m_nCounter = 0;
};

// Writes a test certificate authority and a server certificate for 127.0.0.1
// and localhost, signed by it, into `folder` (ca.pem, ca-key.pem, server.pem,
// server-key.pem) unless they exist already.
bool EnsureTestCertificates(const std::string& folder, std::string* error = nullptr);

}  // namespace velosim
