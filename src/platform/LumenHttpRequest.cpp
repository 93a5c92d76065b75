#include "LumenHttpRequest.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "FileSystem.h"
#include "Locations.h"
#include "PluginLog.h"
#include "Text.h"

namespace {

thread_local const std::atomic<bool>* t_abortFlag = nullptr;

// How often a transfer that may be abandoned looks at its flag.
constexpr int kAbortPollMs = 20;

// Runs the transfer; with an abort flag it is driven in small steps so that
// an owner's abandon ends it within kAbortPollMs, even while the peer is silent.
CURLcode PerformAbortable(CURL* h, const std::atomic<bool>* abort) {
  if (!abort) return curl_easy_perform(h);
  CURLM* multi = curl_multi_init();
  if (!multi) return curl_easy_perform(h);
  curl_multi_add_handle(multi, h);
  CURLcode result = CURLE_OK;
  while (true) {
    if (abort->load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kAbortPollMs, nullptr);
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

namespace {

struct Settings {
  std::mutex lock;
  std::string caBundle;
  std::string cookieFile;
  long connectTimeoutMs = CLumenHttpRequest::kDefaultConnectTimeoutMs;
  long totalTimeoutMs = CLumenHttpRequest::kDefaultTotalTimeoutMs;
};

Settings& ProcessSettings() {
  static Settings settings;
  return settings;
}

void GlobalInitOnce() {
  // curl_easy_init would do this lazily, but not safely from two threads at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

size_t AppendBlock(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool VerboseWanted() {
  const char* v = std::getenv("VELO_CURL_VERBOSE");
  return v && *v && std::string(v) != "0";
}

// Valid UTF-8 for the callers: malformed bytes from the wire become U+FFFD.
std::string CleanUtf8(const std::string& bytes) {
  if (os::Utf8ToUtf16(bytes)) return bytes;
  return os::Utf16ToUtf8Lossy(os::Utf8ToUtf16Lossy(bytes));
}

// The cookie file holds session cookies: keep it, and its folder, private.
void PrepareCookieFile(const std::string& path) {
  const std::string folder = os::DirName(path);
  if (!folder.empty() && !os::IsDirectory(folder)) os::CreateDirectories(folder, os::FileMode::OwnerOnly);
  if (!os::FileExists(path))
    os::WriteFileAtomic(path, "", os::FileMode::OwnerOnly);
  else
    os::SetOwnerOnly(path);
}

}  // namespace

CLumenHttpRequest::CLumenHttpRequest(const std::string& url, const std::string& body)
    : m_strUrl(url), m_strBody(body) {}

void CLumenHttpRequest::AddHeader(const std::string& name, const std::string& value) {
  m_headers.emplace(name, value);
}

void CLumenHttpRequest::SetParam(const std::string& value, const std::string& name) { m_params[name] = value; }

std::string CLumenHttpRequest::BuildParamString() const {
  std::string out;
  for (const auto& [name, value] : m_params) {
    if (!out.empty()) out += '&';
    out += UrlEncode(name);
    out += '=';
    out += UrlEncode(value);
  }
  return out;
}

void CLumenHttpRequest::SetUrlAndBody(const std::string& url, const std::string& body) {
  m_strUrl = url;
  m_strBody = body;
}

std::string CLumenHttpRequest::UrlEncode(const std::string& text) {
  static constexpr char kReserved[] = " !#$%&'\"()*+,/:;=?@[\\]{}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool reserved = false;
    for (const char* r = kReserved; *r; ++r)
      if (c == static_cast<unsigned char>(*r)) reserved = true;
    if (reserved) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int CLumenHttpRequest::sendCurlHttpRequest(bool isPostMode, std::string& response) {
  LOG_INFO("sendCurlHttpRequest() isPostMode[%s]", isPostMode ? "true" : "false");
  // The first value added for a name wins.
  HeaderMap headers;
  for (const auto& [name, value] : m_headers) headers.emplace(name, value);
  long status = 0;
  std::string body, responseHeaders;
  const int res = RequestByCurl(m_strUrl, m_strBody, headers, isPostMode, status, body, responseHeaders);
  m_nLastStatus = status;
  if (!body.empty()) response += CleanUtf8(body);
  return res == 0 ? 0 : 1;
}

int CLumenHttpRequest::RequestByCurl(const std::string& url, const std::string& body, HeaderMap& headers,
                                     bool isPostMode, long& status, std::string& responseBody,
                                     std::string& responseHeaders) {
  return RequestByCurlOnce(url, body, headers, isPostMode, status, responseBody, responseHeaders, kMax444Repeats);
}

int CLumenHttpRequest::RequestByCurlOnce(const std::string& url, const std::string& body, HeaderMap& headers,
                                         bool isPostMode, long& status, std::string& responseBody,
                                         std::string& responseHeaders, int repeatsLeft) {
  GlobalInitOnce();
  EasyHandle curl(curl_easy_init());
  if (!curl) {
    LOG_ERROR("RequestByCurl() curl_easy_init failed");
    return 2;
  }
  std::string caBundle, cookieFile;
  long connectMs, totalMs;
  {
    Settings& s = ProcessSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    caBundle = s.caBundle;
    cookieFile = s.cookieFile;
    connectMs = s.connectTimeoutMs;
    totalMs = s.totalTimeoutMs;
  }
  if (cookieFile.empty()) cookieFile = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/cookie.txt";
  PrepareCookieFile(cookieFile);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBlock);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &AppendBlock);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &responseHeaders);

  Slist headerList;
  for (const auto& [name, value] : headers) {
    if (name.empty() || value.empty()) continue;
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      LOG_ERROR("RequestByCurl() header with a line break left out: %s", name.c_str());
      continue;
    }
    const std::string line = name + ":" + value;
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (!grown) break;
    headerList.release();
    headerList.reset(grown);
  }
  if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (isPostMode) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, cookieFile.c_str());
  curl_easy_setopt(h, CURLOPT_COOKIEJAR, cookieFile.c_str());
  curl_easy_setopt(h, CURLOPT_VERBOSE, VerboseWanted() ? 1L : 0L);
  // The service's certificate is verified, against the deployment's bundle when named.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
  // No request may hang its thread (the meeting answer runs on the UI thread).
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalMs);
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode res = PerformAbortable(h, t_abortFlag);
  LOG_INFO("RequestByCurl() res[%d]", static_cast<int>(res));
  if (res != CURLE_OK) LOG_ERROR("RequestByCurl() %s", errorText[0] ? errorText : curl_easy_strerror(res));
  long retcode = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &retcode);
  LOG_INFO("RequestByCurl() retcode[%ld]", retcode);
  curl_slist* rawCookies = nullptr;
  curl_easy_getinfo(h, CURLINFO_COOKIELIST, &rawCookies);
  Slist cookies(rawCookies);

  if (retcode != 444 || repeatsLeft <= 0) {
    if (retcode == 444) LOG_ERROR("RequestByCurl() Server return 444 again, no more retry");
    status = retcode;
    curl.reset();
    os::SetOwnerOnly(cookieFile);
    return static_cast<int>(res);
  }

  LOG_INFO("RequestByCurl() Server return 444, need server cookie, and retry!");
  std::string cookieText;
  for (curl_slist* c = cookies.get(); c; c = c->next)
    if (c->data) cookieText += c->data;
  headers.emplace("Cookie", cookieText);
  cookies.reset();
  curl.reset();  // writes the cookie file
  os::SetOwnerOnly(cookieFile);
  return RequestByCurlOnce(url, body, headers, isPostMode, status, responseBody, responseHeaders, repeatsLeft - 1);
}

void CLumenHttpRequest::SetCABundle(const std::string& path) {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.caBundle = path;
}

std::string CLumenHttpRequest::GetCABundle() {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.caBundle;
}

void CLumenHttpRequest::SetCookieFile(const std::string& path) {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.cookieFile = path;
}

std::string CLumenHttpRequest::GetCookieFile() {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.cookieFile;
}

void CLumenHttpRequest::SetThreadAbortFlag(const std::atomic<bool>* flag) { t_abortFlag = flag; }

void CLumenHttpRequest::SetTimeouts(long connectTimeoutMs, long totalTimeoutMs) {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  if (connectTimeoutMs > 0) s.connectTimeoutMs = connectTimeoutMs;
  if (totalTimeoutMs > 0) s.totalTimeoutMs = totalTimeoutMs;
}

long CLumenHttpRequest::GetConnectTimeoutMs() {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.connectTimeoutMs;
}

long CLumenHttpRequest::GetTotalTimeoutMs() {
  Settings& s = ProcessSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.totalTimeoutMs;
}
