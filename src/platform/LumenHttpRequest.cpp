#include "LumenHttpRequest.h"

#include <curl/curl.h>
#if defined(_WIN32)
#include <openssl/crypto.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <cstddef>

#include "FileSystem.h"
#include "Locations.h"
#include "PluginLog.h"
#include "Text.h"

namespace {

// How often a waiting transfer looks at its scope's cancel flags.
constexpr int kCancelPollMs = 20;

// Runs the transfer in small steps so that a cancel ends it within
// kCancelPollMs even while the peer is silent (libcurl's own progress check
// may come only once a second then, too late for a mail client that is
// letting the add-in go).
CURLcode PerformCancellable(CURL* h) {
  CURLM* multi = curl_multi_init();
  if (!multi) return curl_easy_perform(h);
  curl_multi_add_handle(multi, h);
  CURLcode result = CURLE_OK;
  while (true) {
    if (CTransferScope::Cancelled() || CTransferScope::Expired()) {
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
    curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr);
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

// Never destroyed: a worker that is still in a transfer while the process
// ends must not read freed settings (the cookie file's path).
Settings& ProcessSettings() {
  alignas(Settings) static std::byte storage[sizeof(Settings)];
  static Settings* settings = std::construct_at(reinterpret_cast<Settings*>(storage));
  return *settings;
}

std::atomic<bool> g_allCancelled{false};
thread_local CTransferScope* t_scope = nullptr;

void GlobalInitOnce() {
  // curl_easy_init would do this lazily, but not safely from two threads at once.
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(_WIN32)
    // OpenSSL, linked in, would otherwise put its clean-up into the C
    // runtime's list for the process's exit, where the add-in's library,
    // freed by the mail client before that, leaves a call into nothing.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ProcessSettings();
  });
}

// libcurl asks this while a transfer runs (at least once a second when it
// waits): non-zero ends the transfer.
int ProgressCheck(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return CTransferScope::Cancelled() || CTransferScope::Expired() ? 1 : 0;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return text.size() >= n && os::EqualsNoCase(std::string_view(text).substr(0, n), prefix);
}

// Scheme, host and port of an address, resolved against `base` when relative;
// empty when it does not parse.
std::string OriginOf(const std::string& base, const std::string& address) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string origin;
  if ((base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && text) {
        origin += os::ToLowerAscii(text);
        curl_free(text);
      }
      origin += '|';
    }
  }
  curl_url_cleanup(u);
  return origin;
}

// What the header callback needs: where the headers go, and what it checks
// before libcurl follows a redirect.
struct HeaderSink {
  std::string* headers = nullptr;
  CURL* handle = nullptr;
  bool isPost = false;
  long status = 0;  // of the answer whose headers are arriving
  bool refused = false;
};

size_t TakeHeader(char* data, size_t size, size_t count, void* user) {
  HeaderSink& sink = *static_cast<HeaderSink*>(user);
  const size_t n = size * count;
  sink.headers->append(data, n);
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (StartsWithNoCase(line, "HTTP/")) {
    const std::size_t blank = line.find(' ');
    sink.status = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
    return n;
  }
  // libcurl would send the body again after a 307 or 308: never to another host.
  if (sink.isPost && (sink.status == 307 || sink.status == 308) && StartsWithNoCase(line, "location:")) {
    std::string target = line.substr(std::strlen("location:"));
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.erase(0, 1);
    char* current = nullptr;
    curl_easy_getinfo(sink.handle, CURLINFO_EFFECTIVE_URL, &current);
    const std::string from = current ? current : "";
    const std::string to = OriginOf(from, target);
    if (to.empty() || to != OriginOf(std::string(), from)) {
      LOG_ERROR("RequestByCurl() redirect %ld to another host refused: the body is not sent again", sink.status);
      sink.refused = true;
      return 0;  // ends the transfer
    }
  }
  return n;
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

// The cookie file holds session cookies: keep it, and its folder, private. A
// link, or a file or folder of another user, is refused (and the cookies of
// the request then stay in memory): the library would write through it.
bool PrepareCookieFile(const std::string& path) {
  std::string why;
  if (os::PrepareOwnerOnlyFile(path, &why)) return true;
  LOG_ERROR("RequestByCurl() cookie file refused: %s", why.c_str());
  return false;
}

}  // namespace

CTransferScope::CTransferScope(const std::atomic<bool>* cancel, Clock::time_point deadline)
    : m_pCancel(cancel), m_deadline(deadline), m_pOuter(t_scope) {
  t_scope = this;
}

CTransferScope::~CTransferScope() { t_scope = m_pOuter; }

bool CTransferScope::Cancelled() {
  if (g_allCancelled.load()) return true;
  for (const CTransferScope* s = t_scope; s; s = s->m_pOuter)
    if (s->m_pCancel && s->m_pCancel->load()) return true;
  return false;
}

CTransferScope::Clock::time_point CTransferScope::Deadline() {
  Clock::time_point earliest = Clock::time_point::max();
  for (const CTransferScope* s = t_scope; s; s = s->m_pOuter)
    if (s->m_deadline < earliest) earliest = s->m_deadline;
  return earliest;
}

void CLumenHttpRequest::GlobalInit() { GlobalInitOnce(); }

void CLumenHttpRequest::CancelAllTransfers() { g_allCancelled = true; }

bool CLumenHttpRequest::AllTransfersCancelled() { return g_allCancelled.load(); }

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
  // The 444 repeats share one total time-out.
  const CTransferScope repeats(nullptr,
                               CTransferScope::Clock::now() + std::chrono::milliseconds(GetTotalTimeoutMs()));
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
  const bool useCookieFile = PrepareCookieFile(cookieFile);

  // What is left of the caller's time: a transfer never runs past it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(CTransferScope::Deadline() -
                                                                          CTransferScope::Clock::now());
  if (CTransferScope::Cancelled() || left.count() <= 0) {
    const CURLcode res = CTransferScope::Cancelled() ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT;
    LOG_INFO("RequestByCurl() res[%d]", static_cast<int>(res));
    return static_cast<int>(res);
  }
  if (left.count() < totalMs) totalMs = static_cast<long>(left.count());
  if (connectMs > totalMs) connectMs = totalMs;

  CURL* h = curl.get();
  HeaderSink headerSink;
  headerSink.headers = &responseHeaders;
  headerSink.handle = h;
  headerSink.isPost = isPostMode;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBlock);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &responseBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TakeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerSink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCheck);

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
  // The login body carries the password: an https request stays on https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithNoCase(url, "https:") ? "https" : "http,https");
  if (isPostMode) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (useCookieFile) {
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, cookieFile.c_str());
    curl_easy_setopt(h, CURLOPT_COOKIEJAR, cookieFile.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine without a file
  }
  curl_easy_setopt(h, CURLOPT_VERBOSE, VerboseWanted() ? 1L : 0L);
  // The service's certificate is verified, against the deployment's bundle when named.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caBundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
  } else {
#ifdef _WIN32
    // Without a bundle of the deployment, the authorities the system trusts
    // (its certificate store), as for every other program of the machine.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  // No request may hang its thread (the meeting answer runs on the UI thread).
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalMs);
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  CURLcode res = PerformCancellable(h);
  // The caller's deadline ending the transfer is a time-out, whichever check
  // saw it first (the step loop, the progress callback or libcurl's own
  // limit); only a cancel reads as aborted.
  if (res == CURLE_ABORTED_BY_CALLBACK && !CTransferScope::Cancelled() && CTransferScope::Expired())
    res = CURLE_OPERATION_TIMEDOUT;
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
    if (useCookieFile) os::SetOwnerOnly(cookieFile);
    return static_cast<int>(res);
  }

  LOG_INFO("RequestByCurl() Server return 444, need server cookie, and retry!");
  std::string cookieText;
  for (curl_slist* c = cookies.get(); c; c = c->next)
    if (c->data) cookieText += c->data;
  headers.emplace("Cookie", cookieText);
  cookies.reset();
  curl.reset();  // writes the cookie file
  if (useCookieFile) os::SetOwnerOnly(cookieFile);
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
