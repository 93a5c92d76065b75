// The meeting-service stand-in for the tests of the Windows build: the same
// class, its server the Linux program meeting_server started as a host
// program (see tests/support/HostProgram.h) and driven through its control
// interface. What the class keeps (accounts, faults, sessions, requests) the
// program keeps; accounts, faults and the cluster address given before the
// start go to it as its configuration file.

#include "SimMeetingServer.h"

#include <curl/curl.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HostProgram.h"
#include "Json.h"
#include "MachineRoot.h"
#include "SimJson.h"

// This build serves nothing itself: the member that would hold the server
// needs a complete type, nothing more.
namespace httplib {
class SSLServer {};
}  // namespace httplib

namespace velosim {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds everything about the spawned meeting_server: its process handle, the control port read
// after start, the scratch folder for the ready, control and configuration files, and the
// configuration the setters build up while stopped. `started` gates every control call, so before
// Start or after Stop calls return null without touching the network.
struct SimMeetingServer::Remote {
  velotest::HostProgram program;
  std::uint16_t controlPort = 0;
  std::string folder;  // ready and control files, the configuration
  // Filled by AddAccount, SetClusterUrl and the fault setters only while not started. Start writes
  // it out as config.json. Changes made through control calls while running never land here, so a
  // restart sends only what was set while stopped.
  Json::Value config{Json::objectValue};
  bool started = false;

  // One control call; null when it failed (said on standard error).
  Json::Value Call(const std::string& name, const Json::Value& arg = Json::Value(Json::objectValue)) const {
    // Without a running program there is no control port, so this returns null and sends no
    // request.
    if (!started) return Json::Value();
    CURL* h = curl_easy_init();
    if (!h) return Json::Value();
    Json::StreamWriterBuilder b;
    // Empty indentation makes the writer emit the argument on one line.
    b["indentation"] = "";
    const std::string body = Json::writeString(b, arg);
    const std::string url = "http://127.0.0.1:" + std::to_string(controlPort) + "/control/" + name;
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Keeps libcurl from using signals for its timeout, as libcurl needs when calls can come from
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The whole exchange, connect included, gets at most 30 seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    // The unary + turns the captureless lambda into the plain function pointer the C option
    // expects. Returning size * n tells libcurl every byte was consumed.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // `status` stays 0 when no response arrived, which the check below treats as failure.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    Json::Value v;
    std::string why;
    // A transport error, any status other than 200, or a body that is not JSON all give null. The
    // raw answer is printed for diagnosis.
    if (rc != CURLE_OK || status != 200 || !os::ParseJson(answer, v, &why)) {
      std::fprintf(stderr, "meeting-service stand-in: control call %s failed (%d, status %ld): %s\n", name.c_str(),
                   static_cast<int>(rc), status, answer.c_str());
      return Json::Value();
    }
    return v;
  }
};

SimMeetingServer::SimMeetingServer(SimServerOptions options)
    : m_options(std::move(options)), m_remote(std::make_unique<Remote>()) {}

// The program is stopped before its folders are removed. Removal errors are swallowed through
// `ec`. Only a certs folder this object created, remembered in m_strTempCerts, is deleted; a
// caller-given one stays.
SimMeetingServer::~SimMeetingServer() {
  Stop();
  std::error_code ec;
  if (!m_remote->folder.empty()) fs::remove_all(m_remote->folder, ec);
  if (!m_strTempCerts.empty()) fs::remove_all(m_strTempCerts, ec);
}

// A parse failure reports "path: reason"; otherwise the parsed object is handed to LoadConfigJson.
bool SimMeetingServer::LoadConfig(const std::string& path, std::string* error) {
  Json::Value config;
  std::string why;
  if (!os::ParseJson(velotest::Slurp(path), config, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  return LoadConfigJson(config, error);
}

bool SimMeetingServer::Start(std::string* error) {
  Remote& r = *m_remote;
  // A second Start on a running server returns true without spawning another program.
  if (r.started) return true;
  try {
    // With no certs folder given, a temporary one is made and written back into the options, so
    // CaBundlePath and the --certs argument both point to it.
    if (m_options.certsFolder.empty()) m_strTempCerts = m_options.certsFolder = velotest::MakeTempFolder("velo-simcerts-");
    if (r.folder.empty()) r.folder = velotest::MakeTempFolder("velo-simserver-");
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  const std::string ready = r.folder + "ready.txt", control = r.folder + "control.txt", config = r.folder + "config.json";
  std::error_code ec;
  // Stale ready and control files from an earlier start in the same folder are removed, so the
  // wait below cannot mistake them for this run's.
  fs::remove(ready, ec);
  fs::remove(control, ec);
  velotest::Spit(config, Json::writeString(Json::StreamWriterBuilder(), r.config));
  std::vector<std::string> args = {"--certs", velotest::HostPath(m_options.certsFolder), "--ready-file",
                                   velotest::HostPath(ready), "--control-file", velotest::HostPath(control),
                                   "--config", velotest::HostPath(config)};
  // A zero port adds no --port argument, and an empty record file adds no --record.
  if (m_options.port) args.insert(args.end(), {"--port", std::to_string(m_options.port)});
  if (!m_options.recordFile.empty()) args.insert(args.end(), {"--record", velotest::HostPath(m_options.recordFile)});
  std::string why;
  if (!r.program.Start("meeting_server", args, &why)) {
    if (error) *error = why;
    return false;
  }
  // The wait ends once the ready file has text or the program has exited. If it exited first the
  // file is still empty, which the second check catches.
  if (!velotest::WaitUntil([&] { return !velotest::Slurp(ready).empty() || !r.program.Running(); }, 30s) ||
      velotest::Slurp(ready).empty()) {
    r.program.Stop();
    if (error) *error = "meeting_server did not come up (see its output)";
    return false;
  }
  const std::string url = velotest::Slurp(ready);
  m_nPort = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // Read without waiting, since meeting_server writes its control file before the ready file.
  r.controlPort = static_cast<std::uint16_t>(std::stoi(velotest::Slurp(control)));
  r.started = true;
  return true;
}

void SimMeetingServer::Stop() {
  Remote& r = *m_remote;
  // Stopping twice is harmless. The folders stay until the destructor, so a later Start reuses
  // them.
  if (!r.started) return;
  r.program.Stop();
  r.started = false;
}

// True only while the program is still alive, not merely after a successful Start.
bool SimMeetingServer::IsRunning() const { return m_remote->started && m_remote->program.Running(); }

std::string SimMeetingServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(m_nPort.load()); }

std::string SimMeetingServer::UrlOf(SimInterface i) const { return BaseUrl() + InterfacePath(i); }

// generic_string gives forward slashes, the form written into interface files.
std::string SimMeetingServer::CaBundlePath() const { return (fs::path(m_options.certsFolder) / "ca.pem").generic_string(); }

// Creates the parent folders, then writes the interface file with CRLF line ends. The result
// reflects the stream state after writing.
bool SimMeetingServer::WriteRequestInterfaces(const std::string& iniPath) const {
  std::error_code ec;
  fs::create_directories(fs::path(iniPath).parent_path(), ec);
  std::ofstream out(iniPath, std::ios::binary | std::ios::trunc);
  out << "[Interface]\r\nLookupInterface=" << UrlOf(SimInterface::Lookup) << "\r\nCABundle=" << CaBundlePath()
      << "\r\n";
  return static_cast<bool>(out);
}

// While stopped, an entry with the same account name is replaced. The others keep their order and
// the new one goes last. Adding "a", "b", then "a" again gives [b, a].
void SimMeetingServer::AddAccount(const SimAccount& account) {
  Remote& r = *m_remote;
  if (!r.started) {
    Json::Value& accounts = r.config["accounts"];
    Json::Value kept(Json::arrayValue);
    for (const auto& a : accounts)
      if (a["account"].asString() != account.account) kept.append(a);
    kept.append(AccountToJson(account));
    accounts = kept;
    return;
  }
  // After Start the control call's result is ignored; failures show only on standard error.
  r.Call("add-account", AccountToJson(account));
}

void SimMeetingServer::SetClusterUrl(const std::string& url) {
  Remote& r = *m_remote;
  if (!r.started) {
    r.config["cluster_url"] = url;
    return;
  }
  Json::Value arg;
  arg["url"] = url;
  r.Call("cluster-url", arg);
}

void SimMeetingServer::SetFault(SimInterface i, const SimFault& fault) {
  Remote& r = *m_remote;
  if (!r.started) {
    // Keyed by interface name, so a second fault for the same interface replaces the first.
    r.config["faults"][InterfaceName(i)] = FaultToJson(fault);
    return;
  }
  Json::Value arg;
  arg["interface"] = InterfaceName(i);
  arg["fault"] = FaultToJson(fault);
  r.Call("fault", arg);
}

void SimMeetingServer::ClearFault(SimInterface i) {
  Remote& r = *m_remote;
  if (!r.started) {
    // Removing a member that is not there changes nothing.
    r.config["faults"].removeMember(InterfaceName(i));
    return;
  }
  Json::Value arg;
  arg["interface"] = InterfaceName(i);
  r.Call("clear-fault", arg);
}

void SimMeetingServer::ClearFaults() {
  Remote& r = *m_remote;
  if (!r.started) {
    r.config.removeMember("faults");
    return;
  }
  r.Call("clear-faults");
}

std::string SimMeetingServer::SessionOf(const std::string& account) const {
  Json::Value arg;
  arg["account"] = account;
  // Always a control call. Before Start, or on failure, get on the null answer yields the empty
  // string.
  return m_remote->Call("session", arg).get("session", "").asString();
}

// Does nothing before Start, because Call returns at once.
void SimMeetingServer::RevokeSessions() { m_remote->Call("revoke-sessions"); }

std::string SimMeetingServer::IssueSession(const std::string& account) {
  Json::Value arg;
  arg["account"] = account;
  return m_remote->Call("issue-session", arg).get("session", "").asString();
}

std::optional<SimAccount> SimMeetingServer::Account(const std::string& account) const {
  Remote& r = *m_remote;
  // While stopped, the pending configuration is searched instead. AddAccount keeps names unique
  // there, so at most one entry matches.
  if (!r.started) {
    for (const auto& a : r.config["accounts"])
      if (a["account"].asString() == account) return AccountFromJson(a);
    return std::nullopt;
  }
  Json::Value arg;
  arg["account"] = account;
  const Json::Value answer = r.Call("account-of", arg);
  // A failed call has no "found" member, so it also ends in nullopt.
  if (!answer.get("found", false).asBool()) return std::nullopt;
  return AccountFromJson(answer["account"]);
}

std::vector<SimRequest> SimMeetingServer::Requests() const {
  std::vector<SimRequest> out;
  // Iterating a null value yields nothing, so a failed call or a stopped server gives an empty
  // list.
  for (const auto& v : m_remote->Call("requests")) out.push_back(RequestFromJson(v));
  return out;
}

std::vector<SimRequest> SimMeetingServer::RequestsTo(SimInterface i) const {
  std::vector<SimRequest> out;
  // Fetches the whole request list and filters it here, so each call costs one control round trip.
  for (auto& r : Requests())
    if (r.iface == i) out.push_back(std::move(r));
  return out;
}

std::size_t SimMeetingServer::CountOf(SimInterface i) const { return RequestsTo(i).size(); }

void SimMeetingServer::ClearRequests() { m_remote->Call("clear-requests"); }

bool SimMeetingServer::WaitForRequests(SimInterface i, std::size_t count, std::chrono::milliseconds timeout) const {
  // Every poll runs CountOf, that is one full request-list fetch. Returns false if `count` is not
  // reached within `timeout`.
  return velotest::WaitUntil([&] { return CountOf(i) >= count; }, timeout);
}

}  // namespace velosim
