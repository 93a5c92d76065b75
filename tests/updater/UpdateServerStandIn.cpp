// The update-server stand-in driven from another process (see UpdateServerStandIn.h).

#include "UpdateServerStandIn.h"

#include <mutex>
#include <sstream>

#include <curl/curl.h>
// On Windows the library's header brings in the system's, whose macros would
// rename the os layer's functions.
#undef DeleteFile
#undef CopyFile
#undef CreateDirectory
#include <gtest/gtest.h>
#include <json/json.h>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "SimUpdateControl.h"

namespace updtest {
namespace {

// Write callback for libcurl: each chunk is appended to the std::string given as
// CURLOPT_WRITEDATA. The full byte count is returned because returning any smaller count makes
// libcurl end the transfer with a write error.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Strips every trailing slash or backslash so that appending "-server/" gives a sibling of the
// release folder rather than a folder inside it: "rel/", "rel\\" and "rel" all give "rel-server/".
std::string WithoutTrailingSeparator(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

// The work folder comes from the release folder's name, so servers with different release folders
// never share a ready file or certificates.
UpdateServer::UpdateServer(UpdateServerOptions options)
    : m_options(std::move(options)), m_work(WithoutTrailingSeparator(m_options.releaseFolder) + "-server/") {}

// Stopping the child here ends it even when a test returns early or fails before doing anything
// else with the server.
UpdateServer::~UpdateServer() { m_program.Stop(); }

bool UpdateServer::Start(std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // The work folder must exist before the child is started, because the child writes its ready
  // file and, with TLS, its certificates there.
  if (!os::CreateDirectories(m_work)) return fail("cannot create " + m_work);
  const std::string ready = m_work + "ready.url";
  // Any ready file left by an earlier run is removed first; otherwise the wait below could succeed
  // at once and read a stale address.
  os::DeleteFile(ready);
  // The child is given paths as the host names them, which can differ from this program's paths.
  // An empty result means the host cannot name the path, so the child is not started.
  const std::string release = velotest::HostPath(m_options.releaseFolder);
  const std::string readyHost = velotest::HostPath(ready);
  if (release.empty() || readyHost.empty()) return fail("the host cannot name " + m_work);
  std::vector<std::string> args = {"--release", release, "--ready-file", readyHost, "--control"};
  if (m_options.tls) {
    // With TLS the child is pointed at work/certs, the same folder that CaBundlePath uses for the
    // authority certificate.
    args.insert(args.end(), {"--tls", "--certs", velotest::HostPath(m_work + "certs")});
  }
  std::string why;
  if (!m_program.Start("update_server", args, &why)) return fail("update_server did not start: " + why);
  // The wait ends when the ready file appears or when the child stops running. The second
  // FileExists tells these apart, so a child that exited, or a timeout, reports failure.
  if (!velotest::WaitUntil([&] { return os::FileExists(ready) || !m_program.Running(); }) || !os::FileExists(ready))
    return fail("update_server did not get ready");
  // CR and LF are stripped so that the stored base URL has no line end and the port text holds
  // only digits.
  std::string url = velotest::Slurp(ready);
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  const std::size_t colon = url.rfind(':');
  if (colon == std::string::npos) return fail("update_server wrote no address: " + url);
  m_base = url;
  m_port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  return true;
}

std::string UpdateServer::Control(bool post, const std::string& path, const std::string& body, long* status) const {
  // curl_global_init is run once per process; std::call_once guarantees this even when the first
  // Control calls come from several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  *status = 0;
  std::string answer;
  CURL* c = curl_easy_init();
  if (!c) return answer;
  const std::string url = m_base + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const std::string ca = CaBundlePath();
  if (m_options.tls) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (post) {
    // The size is set from the string rather than left to a terminating NUL, and an empty body
    // still makes a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The response code is read only after a completed transfer. On any curl error the status stays
  // 0, and the answer holds whatever bytes arrived.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return answer;
}

// The fault is sent as JSON, and 204 is the only status accepted as success.
void UpdateServer::SetFault(const velosim::SimUpdateFault& fault) {
  Json::StreamWriterBuilder w;
  long status = 0;
  const std::string answer = Control(true, "/control/fault", Json::writeString(w, velosim::FaultToJson(fault)), &status);
  EXPECT_EQ(status, 204) << "the stand-in refused the fault: " << answer;
}

// A body that is not JSON is recorded as a test failure, but RequestsFromJson still runs on the
// untouched Json::Value.
std::vector<velosim::SimUpdateRequest> UpdateServer::Requests() const {
  long status = 0;
  const std::string answer = Control(false, "/control/requests", "", &status);
  EXPECT_EQ(status, 200) << "the stand-in gave no requests";
  Json::Value json;
  Json::CharReaderBuilder r;
  std::istringstream in(answer);
  std::string error;
  if (!Json::parseFromStream(r, in, &json, &error)) ADD_FAILURE() << "the stand-in's requests are no JSON: " << error;
  return velosim::RequestsFromJson(json);
}

void UpdateServer::ClearRequests() {
  long status = 0;
  // Only the status is checked; the answer body is discarded.
  Control(true, "/control/clear", "", &status);
  EXPECT_EQ(status, 204) << "the stand-in kept its requests";
}

}  // namespace updtest
