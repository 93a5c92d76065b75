/*
 * Runs the updater's HTTP(S) downloads on libcurl. Each transfer is described by an Exchange,
 * which Perform turns into one easy handle. OnHeader collects the final answer's status and
 * headers, OnBody asks onBodyStart once whether to keep the body and then feeds it to sink, and
 * OnProgress ends the transfer on a stop request or an abort flag. The CA bundle and stall limit
 * are process-wide settings behind one mutex and are read at each Perform.
 * CUrlMonikerDownloadImpl::Download writes one GET straight to its target, while
 * HttpOperator::RequestDownload POSTs the wanted list and keeps either that answer's body or a
 * second GET, through CPackageFile's temp-then-rename file.
 */
#include "DownloadTransport.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <curl/curl.h>
// On Windows the library's header brings in the system's, whose macros would
// rename the os layer's functions.
#undef DeleteFile
#undef CopyFile
#undef CreateDirectory

#include "FileStream.h"
#include "FileSystem.h"
#include "ProgramInfo.h"
#include "Text.h"
#include "UpdHelpers.h"
#include "UpdResult.h"
#include "UpdateLog.h"
#include "UpdateStop.h"

namespace {

constexpr long kConnectTimeoutSec = 10;
constexpr long kMaxRedirects = 5;
// Sent as the User-Agent header of every exchange.
constexpr const char* kUserAgent = "MSIE/1.0";

// Guards both settings below; setters write them and each Perform reads them, so a change applies
// only to exchanges started afterwards.
std::mutex g_settingsLock;
std::string g_caBundle;
long g_stallSeconds = 60;

// Returns a copy taken under the lock, so the caller's string cannot change while a setter runs.
std::string CABundle() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_caBundle;
}

long StallSeconds() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_stallSeconds;
}

// curl_global_init must run once before any handle exists; call_once keeps two threads making
// their first Perform from both running it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Case-insensitive ordering, so a lookup of "Content-Length" finds a header sent as
// "content-length". Both names are lowercased on every comparison.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return os::ToLowerAscii(a) < os::ToLowerAscii(b);
  }
};
using HeaderMap = std::map<std::string, std::string, NoCaseLess>;

// Deleter that lets FilePtr close the file on every return path; a null pointer is skipped.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for writing, readable by its owner only (the update cache is
// not for other users' eyes); a large buffer keeps the writes few.
FilePtr CreateOwnerFile(const std::string& path) {
  FilePtr f(os::OpenFile(path, "wb").release());
  if (f) {
    // A 1 MiB (1 << 20) fully buffered stream. setvbuf must come before any I/O on the stream,
    // which is why it follows the open directly.
    std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
    os::SetOwnerOnly(path);
  }
  return f;
}

// One HTTP exchange on libcurl.
struct Exchange {
  std::string url;
  bool post = false;
  std::string body;
  std::vector<std::string> headers;
  bool followRedirects = false;
  long totalTimeoutSec = 0;  // 0: bounded by the stall limit only
  std::int64_t maxBodyBytes = -1;  // a larger body fails the exchange; -1: no limit
  // Called once, when the answer's body begins (or when it ends without one):
  // true lets the body through to `sink`, false throws it away.
  std::function<bool(long status, const HeaderMap& headers)> onBodyStart;
  std::function<bool(const char* data, std::size_t size)> sink;  // false aborts
  // Polled by OnProgress; another thread sets the pointed-to flag to end the transfer.
  const volatile bool* abortFlag = nullptr;

  // Reset at each "HTTP/" status line, so after redirects or interim answers it holds the final
  // answer's code.
  long status = 0;
  HeaderMap responseHeaders;
  CURLcode code = CURLE_OK;
  std::string error;
  // bodyStarted keeps onBodyStart to a single call, and bodyWanted holds its answer.
  bool bodyStarted = false;
  bool bodyWanted = false;
  bool sinkFailed = false;

  // Reached from OnBody on the first chunk, and from Perform after a successful transfer that had
  // no body. Without an onBodyStart the body is discarded.
  void StartBody() {
    if (bodyStarted) return;
    bodyStarted = true;
    bodyWanted = onBodyStart ? onBodyStart(status, responseHeaders) : false;
  }
};

// An all-blank text gives "", and "  gzip\r\n" gives "gzip".
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// libcurl calls this once per header line, including the status line and the closing blank line.
// The blank line has no colon and is ignored. For "HTTP/1.1 200 OK" the first space is at 8, and
// strtol reads 200.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (a redirect's or an interim one): start its headers afresh.
    ex->responseHeaders.clear();
    const std::size_t sp = line.find(' ');
    ex->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
  } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
    ex->responseHeaders[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  // Any value other than the full length would make libcurl abort the transfer.
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->StartBody();
  // An unwanted body is still taken in full, so the transfer completes and its status can be
  // checked.
  if (!ex->bodyWanted) return size * n;
  // Returning 0 makes libcurl end the transfer with a write error.
  if (!ex->sink(data, size * n)) {
    ex->sinkFailed = true;
    return 0;
  }
  return size * n;
}

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. Stop requests are checked
// here.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (UpdateStopRequested()) return 1;
  if (ex->abortFlag && *ex->abortFlag) return 1;
  return 0;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Uses a fresh handle per exchange and leaves every result in `ex`. It runs synchronously, so the
// locals handed to libcurl outlive the transfer.
void Perform(Exchange& ex) {
  GlobalInit();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    ex.code = CURLE_FAILED_INIT;
    ex.error = "no transfer handle";
    return;
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& header : ex.headers) {
    curl_slist* next = curl_slist_append(headers.get(), header.c_str());
    // If an append fails, the headers added so far are still sent.
    if (!next) break;
    // Appending keeps the list's head, so `next` is the list already owned. Calling reset alone
    // would free it.
    headers.release();
    headers.reset(next);
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  // Only http and https are allowed, also as redirect targets, so a Location pointing at another
  // scheme fails the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, ex.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  // Must be 0, or the progress callback is never called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Keeps libcurl from using signals, as needed when transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  if (ex.totalTimeoutSec > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, ex.totalTimeoutSec);
  // An announced length above the limit fails before the first byte; the
  // sinks count what really arrives.
  if (ex.maxBodyBytes >= 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ex.maxBodyBytes));
  // Less than 1 byte per second over StallSeconds() ends the transfer, so a stall of that length
  // fails it.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, StallSeconds());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(HttpOperator::kReadBufferSize));
  // The peer certificate must verify and must match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = CABundle();
  if (!ca.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  } else {
#ifdef _WIN32
    // The system's authorities are those of the machine's certificate store.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  if (ex.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so ex.body has to stay alive through the transfer, which
    // it does. Giving the size explicitly avoids a strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  ex.code = curl_easy_perform(c);
  // A successful answer with no body (for example Content-Length: 0) still runs onBodyStart once.
  // After a failed transfer that never reached the body, it is not called.
  if (ex.code == CURLE_OK) ex.StartBody();  // an answer without a body
  // The error buffer stays empty on success, so the library's text for the code is used instead.
  ex.error = errorText[0] ? errorText : curl_easy_strerror(ex.code);
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const std::string p = prefix;
  return s.size() >= p.size() && os::EqualsNoCase(s.substr(0, p.size()), p);
}

std::int32_t ResultOf(const Exchange& ex) {
  // A stop request turns any failure into an abort, even one with another cause.
  if (ex.code == CURLE_ABORTED_BY_CALLBACK || UpdateStopRequested()) return kUpdAbort;
  return kUpdFail;
}

}  // namespace

// An empty path goes back to the system's authorities (on Windows, the certificate store).
void SetUpdateCABundle(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_caBundle = path;
}

std::string GetUpdateCABundle() { return CABundle(); }

void SetUpdateStallLimitSeconds(long seconds) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  // Zero or a negative value falls back to 60 seconds.
  g_stallSeconds = seconds > 0 ? seconds : 60;
}

bool IsWebAddress(const std::string& address) {
  return StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://");
}

// ---- CUrlMonikerDownloadImpl

int CUrlMonikerDownloadImpl::Download(const std::string& url, const std::string& targetPath, int mode) {
  // Set before the checks, so it is filled in even for a refused call.
  m_strFileName = os::BaseName(targetPath);
  // Cleared so an Abort from an earlier download does not end this one.
  m_bAbort = false;
  // Refused without creating or deleting any file.
  if (!IsWebAddress(url) || targetPath.empty()) return kFailure;

  FilePtr file;
  // In mode 0 the file is created only in onBodyStart, after a 2xx answer. A failed run deletes
  // targetPath in both modes.
  if (mode != 0) {
    // Stream mode: the target exists before the first byte arrives.
    file = CreateOwnerFile(targetPath);
    if (!file) return kFailure;
  }
  bool writeFailed = false;
  Exchange ex;
  ex.url = url;
  ex.followRedirects = true;
  // The whole exchange, redirects included, is limited to 120 seconds, besides the stall limit.
  ex.totalTimeoutSec = 120;
  // Never a cached copy: every proxy and server cache is told so.
  ex.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  ex.abortFlag = &m_bAbort;
  ex.maxBodyBytes = m_nMaxBytes;
  std::int64_t received = 0;
  bool tooLarge = false;
  ex.onBodyStart = [&](long status, const HeaderMap&) {
    // For a non-2xx status the body is discarded and no file is created.
    if (status < 200 || status > 299) return false;
    if (!file) file = CreateOwnerFile(targetPath);
    writeFailed = !file;
    return file != nullptr;
  };
  // With m_nMaxBytes 1000 and two 600-byte chunks, received reaches 1200 on the second one, so
  // tooLarge is set and the transfer ends. Each chunk is written in pieces of at most kBufferSize:
  // 51200 bytes go as 20480, 20480 and 10240.
  ex.sink = [&](const char* data, std::size_t size) {
    received += static_cast<std::int64_t>(size);
    if (m_nMaxBytes >= 0 && received > m_nMaxBytes) {
      tooLarge = true;
      return false;
    }
    for (std::size_t done = 0; done < size;) {
      const std::size_t piece = std::min(kBufferSize, size - done);
      if (std::fwrite(data + done, 1, piece, file.get()) != piece) {
        writeFailed = true;
        return false;
      }
      done += piece;
    }
    return true;
  };
  Perform(ex);
  // The limit can fail the transfer two ways: libcurl rejects an announced length, or the sink
  // counts past the limit.
  if (tooLarge || ex.code == CURLE_FILESIZE_EXCEEDED)
    UPDATE_LOG(2, "the file at %s is larger than %lld bytes", url.c_str(), static_cast<long long>(m_nMaxBytes));
  // A 2xx answer with no body still created the file in onBodyStart, so it counts as success and
  // leaves an empty file.
  bool ok = ex.code == CURLE_OK && ex.status >= 200 && ex.status <= 299 && !writeFailed && file;
  // Up to 1 MiB may still be buffered, so a flush that fails also fails the download.
  if (file && std::fflush(file.get()) != 0) ok = false;
  // Closed before DeleteFile, since an open file may not be deletable on Windows.
  file.reset();
  if (!ok) os::DeleteFile(targetPath);
  return ok ? kSuccess : kFailure;
}

// Only sets the flag. The running transfer sees it at its next progress callback, fails, and
// leaves no target.
void CUrlMonikerDownloadImpl::Abort() { m_bAbort = true; }

// ---- HttpOperator

namespace {

bool Refuse(const std::string& address, const char* why) {
  // An over-long address is logged by its beginning only.
  const std::string shown = address.size() > 200 ? address.substr(0, 200) + "..." : address;
  UPDATE_LOG(2, "HttpOperator::RequestDownload cannot split the address %s: %s", shown.c_str(), why);
  return false;
}

// The end of the run of characters from `at` on that are not in `stops`.
std::size_t RunEnd(const std::string& s, std::size_t at, const char* stops) {
  // For ("a.b:80/x", 0, ":/?#") the run ends at 3.
  const std::size_t end = s.find_first_of(stops, at);
  return end == std::string::npos ? s.size() : end;
}

}  // namespace

std::int32_t SplitAddress(const std::string& address, UrlParts& out) {
  // Matched by hand, part by part, from the start of the address: what the
  // expression matches there is taken, the rest is not looked at (a trailing
  // "/" or a second path segment, as services give their addresses). By hand
  // because a recursive matcher runs out of stack on a long user-written text.
  if (address.size() > kMaxAddressChars) {
    Refuse(address, "longer than 4096 characters");
    return kUpdInvalidArg;
  }
  UrlParts parts;
  std::size_t at = 0;
  // ([^:/?#]+://)?
  if (const std::size_t stop = RunEnd(address, 0, ":/?#"); stop > 0 && address.compare(stop, 3, "://") == 0) {
    parts.scheme = address.substr(0, stop + 3);
    at = stop + 3;
  }
  // ([^:/?#]*)?
  const std::size_t hostEnd = RunEnd(address, at, ":/?#");
  // The host may be empty, as for "/path". RequestDownload refuses that later.
  parts.host = address.substr(at, hostEnd - at);
  at = hostEnd;
  // (:[0-9]+)?
  if (at < address.size() && address[at] == ':') {
    std::size_t digits = at + 1;
    while (digits < address.size() && address[digits] >= '0' && address[digits] <= '9') ++digits;
    if (digits == at + 1) {
      // Taken as it stands the port would be dropped and the request sent elsewhere.
      Refuse(address, "the port is not a number");
      return kUpdInvalidArg;
    }
    // More than 5 digits is refused before stoi, so stoi cannot overflow; "000080" is refused even
    // though its value is 80.
    if (digits - at - 1 > 5) {
      Refuse(address, "the port is out of range");
      return kUpdInvalidArg;
    }
    parts.port = std::stoi(address.substr(at + 1, digits - at - 1));
    // Catches 0 and 5-digit values such as 99999.
    if (parts.port <= 0 || parts.port > 65535) {
      Refuse(address, "the port is out of range");
      return kUpdInvalidArg;
    }
    at = digits;
  }
  // (/[^/&?#]*)?
  if (at < address.size() && address[at] == '/') {
    // The stops include '/', so only one path segment is taken.
    const std::size_t segmentEnd = RunEnd(address, at + 1, "/&?#");
    parts.path = address.substr(at, segmentEnd - at);
    // The trailing "/" lets RequestDownload append "download" directly: "/svc" becomes "/svc/".
    if (parts.path.back() != '/') parts.path += '/';
    at = segmentEnd;
  }
  // (?[^/]*)?
  if (at < address.size() && address[at] == '?') parts.query = address.substr(at, RunEnd(address, at, "/") - at);
  // `out` is written only on success; a refused address leaves it as it was.
  out = parts;
  return kUpdOk;
}

// {("a.dll","1.2"), ("b.txt","3")} gives "f=a.dll:1.2,b.txt:3", and an empty list gives "f=".
// Values are joined as they stand.
std::string BuildDownloadBody(const std::vector<DownloadEntry>& list) {
  std::string body = "f=";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) body += ",";
    body += list[i].path + ":" + list[i].version;
  }
  return body;
}

std::optional<std::int64_t> ParseFileSize(const std::string& value) {
  // Eighteen nines is below 2^63 (about 9.22e18), so n * 10 + digit cannot overflow. "012" reads
  // as 12, and any 19-digit text is refused, even with leading zeros.
  if (value.empty() || value.size() > 18) return std::nullopt;  // 18 digits stay below 2^63
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "/pkg/a.zip" passes, while "//host/x", "/a b" and "/a\\b" fail. Bytes of 0x80 and above are
// allowed.
bool IsServerPath(const std::string& value) {
  if (value.empty() || value[0] != '/') return false;
  if (value.find("//") != std::string::npos) return false;
  if (value.find("://") != std::string::npos) return false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '\\') return false;
  return true;
}

namespace {

// Streams an answer's body into `target` + ".dwn", then renames it into place
// when at least `expected` bytes arrived. Shared by both ways the package
// comes (the POST's own body, the phase-2 GET).
class CPackageFile {
 public:
  CPackageFile(std::string target, IDownloadProgress* progress)
      : m_target(std::move(target)), m_temp(m_target + ".dwn"), m_progress(progress) {}
  // The file is closed first, then the temp file is deleted unless Finish renamed it. Every early
  // return from RequestDownload therefore removes the partial download.
  ~CPackageFile() {
    m_file.reset();
    if (!m_bDone) os::DeleteFile(m_temp);
  }

  // Each call reopens with "wb", which truncates the temp file; m_total is kept.
  bool Open() {
    m_file = CreateOwnerFile(m_temp);
    return m_file != nullptr;
  }
  void SetExpected(std::int64_t expected) { m_expected = expected; }
  bool Write(const char* data, std::size_t size) {
    // Never more than the server announced: the rest would fill the disk.
    if (m_total + static_cast<std::int64_t>(size) > m_expected) {
      m_bTooLarge = true;
      return false;
    }
    if (!m_file || std::fwrite(data, 1, size, m_file.get()) != size) {
      m_bWriteFailed = true;
      UPDATE_LOG(2, "HttpOperator::RequestDownload WriteFile failed, nLen = %d.", static_cast<int>(size));
      return false;
    }
    m_total += static_cast<std::int64_t>(size);
    if (m_progress) {
      // Checked after the chunk is written. Returning false ends the transfer with a write error,
      // which ResultOf reports as kUpdFail unless a stop was requested.
      if (m_progress->IsCancelled()) return false;
      // 250 of 1000 bytes reports 25.
      const int percent = m_expected > 0 ? static_cast<int>(m_total * 100 / m_expected) : 0;
      m_progress->ReportPercent(percent);
      UPDATE_LOG(5, "HttpOperator::RequestDownload download %d percent.", percent);
    }
    return true;
  }
  std::int64_t total() const { return m_total; }
  bool writeFailed() const { return m_bWriteFailed; }
  bool tooLarge() const { return m_bTooLarge; }
  // Closes the file and renames it to the target (which must not exist).
  bool Finish() {
    // The flush result is checked before closing. Any failure leaves m_bDone false, so the
    // destructor deletes the temp file.
    if (!m_file) return false;
    const bool flushed = std::fflush(m_file.get()) == 0;
    m_file.reset();
    if (!flushed || os::FileExists(m_target) || !os::RenameFile(m_temp, m_target)) return false;
    m_bDone = true;
    return true;
  }

 private:
  std::string m_target, m_temp;
  IDownloadProgress* m_progress;
  FilePtr m_file;
  std::int64_t m_expected = 0, m_total = 0;
  bool m_bWriteFailed = false, m_bDone = false, m_bTooLarge = false;
};

bool ProgressCancelled(IDownloadProgress* progress) { return progress && progress->IsCancelled(); }

// https on 443 gives "", and http on 8080 gives ":8080".
std::string PortSuffix(const UrlParts& parts, int port) {
  const int defaultPort = os::EqualsNoCase(parts.scheme, "https://") ? 443 : 80;
  return port == defaultPort ? std::string() : ":" + std::to_string(port);
}

}  // namespace

std::int32_t HttpOperator::RequestDownload(const std::string& address, const std::string& portText,
                                           const std::string& targetPath, const std::vector<DownloadEntry>& list,
                                           int* status, IDownloadProgress* progress) {
  int localStatus = 0;
  // Lets every step below write a status even when the caller passes none.
  if (!status) status = &localStatus;
  std::int32_t hr = kUpdFail;
  const auto fail = [&hr](std::int32_t code) {
    hr = code;
    UPDATE_LOG(2, "HttpOperator::RequestDownload exit with error 0x%08X", static_cast<unsigned>(hr));
    return hr;
  };

  const std::string programPath = os::ProgramPath();
  UPDATE_LOG(4, "the path is %s", programPath.c_str());
  std::string edition;
  // The edition depends on whether the program path contains "Outlook" (case-sensitive).
  if (programPath.find("Outlook") == std::string::npos) {
    edition = GetIniVersion(Edition::Office);
    UPDATE_LOG(4, "the Office version is %s", edition.c_str());
  } else {
    edition = GetIniVersion(Edition::Outlook);
    UPDATE_LOG(4, "the outlook version is %s", edition.c_str());
  }
  if (address.empty() || list.empty()) return fail(kUpdInvalidArg);

  const std::string deployment = GetDeploymentTypeFromSettings();
  // This query is what goes into the request. The address's own query (parts.query) is only
  // logged.
  const std::string query = "?yhy_p=" + DeploymentLetter(deployment, "d");
  UPDATE_LOG(4, "the current Deployment Type is: %s", deployment.c_str());

  UrlParts parts;
  if (const std::int32_t split = SplitAddress(address, parts); split != kUpdOk) {
    UPDATE_LOG_ERROR(split);
    return fail(split);
  }
  if (!os::EqualsNoCase(parts.scheme, "http://") && !os::EqualsNoCase(parts.scheme, "https://")) {
    UPDATE_LOG(2, "HttpOperator::RequestDownload refuses the scheme %s", parts.scheme.c_str());
    return fail(kUpdInvalidArg);
  }
  std::string connectHost = parts.host;
  UPDATE_LOG(4, "the version si %s", edition.c_str());
  // For the "meet" edition the configured host replaces the address's host. If it is empty, the
  // request is refused just below.
  if (edition == "meet") connectHost = LoadSiteSettings().meetServiceHost;
  UPDATE_LOG(4, "HttpOperator::RequestDownload Url = %s, strHttpPort = %s, strFormatPath = %s, strFormatParams = %s",
             connectHost.c_str(), portText.c_str(), parts.path.c_str(), parts.query.c_str());
  if (connectHost.empty()) return fail(kUpdInvalidArg);

  // The port the address names wins; else the port text; "80" or empty is the
  // scheme's default.
  int port = os::EqualsNoCase(parts.scheme, "https://") ? 443 : 80;
  if (parts.port != 0) {
    port = parts.port;
  } else if (!portText.empty() && portText != "80") {
    char* end = nullptr;
    const long p = std::strtol(portText.c_str(), &end, 10);
    if (!end || *end != '\0' || p <= 0 || p > 65535) return fail(kUpdInvalidArg);
    port = static_cast<int>(p);
  }

  const std::string body = BuildDownloadBody(list);
  *status = kStatusStarted;
  // The body always starts with "f=", so only an empty targetPath fails this check.
  if (body.empty() || targetPath.empty()) return fail(kUpdInvalidArg);
  if (ProgressCancelled(progress)) return fail(kUpdAbort);
  *status = kStatusSending;
  UPDATE_LOG(4, "HttpOperator::RequestDownload start connect url, strContext = '%s'.", body.c_str());

  // A path of "/svc/" gives "/svc/download?yhy_p=..."; an empty path gives "/download?yhy_p=...".
  const std::string objectName = (parts.path.empty() ? std::string("/") : parts.path) + "download" + query;
  const std::string server = parts.scheme + connectHost + PortSuffix(parts, port);

  // Phase 1: the list of wanted files.
  CPackageFile bodyPackage(targetPath, progress);
  bool bodyPackageOpen = false;
  std::optional<std::int64_t> bodyLength;
  // No redirects are followed and there is no total time-out, only the connect and stall limits.
  Exchange post;
  post.url = server + objectName;
  post.post = true;
  post.body = body;
  // An empty "Expect:" keeps libcurl from sending Expect: 100-continue with the POST body.
  post.headers = {"Connection: close", "Expect:", "Accept: */*"};
  // The body becomes the package only on a 200 with no X-Kelp-File-Path and a Content-Length that
  // parses. The target is deleted first because Finish will not rename over an existing file.
  post.onBodyStart = [&](long st, const HeaderMap& headers) {
    if (st != 200 || headers.count("X-Kelp-File-Path")) return false;
    // The package is this answer's body.
    const auto length = headers.find("Content-Length");
    if (length == headers.end()) return false;
    bodyLength = ParseFileSize(length->second);
    if (!bodyLength) return false;
    bodyPackage.SetExpected(*bodyLength);
    os::DeleteFile(targetPath);
    bodyPackageOpen = bodyPackage.Open();
    return bodyPackageOpen;
  };
  post.sink = [&](const char* data, std::size_t size) { return bodyPackage.Write(data, size); };
  Perform(post);
  // A transfer error after an accepted 200 body is let through, so the checks below can tell an
  // over-long body or a creation failure from other failures.
  if (post.code != CURLE_OK && !(post.status == 200 && post.bodyWanted)) {
    UPDATE_LOG(2, "HttpOperator::RequestDownload HttpSendRequestEx failed, server exception, hr = %d!",
               static_cast<int>(post.code));
    UPDATE_LOG(2, "HttpOperator::RequestDownload %s", post.error.c_str());
    return fail(ResultOf(post));
  }
  *status = static_cast<int>(post.status);
  // Stays 0 when no status line was parsed.
  if (post.status <= 0) {
    UPDATE_LOG(2, "HttpOperator::RequestDownload HttpQueryInfo failed, HTTP_QUERY_STATUS_CODE = %d, GetLastError = %d",
               static_cast<int>(post.status), static_cast<int>(post.code));
    return fail(kUpdFail);
  }
  UPDATE_LOG(4, "HttpOperator::RequestDownload HttpQueryInfo successed, dwResult = %d.", static_cast<int>(post.status));
  // Any other status fails, including 3xx, since redirects are not followed.
  if (post.status != 200) return fail(kUpdFail);
  if (ProgressCancelled(progress)) return fail(kUpdAbort);

  const auto pathHeader = post.responseHeaders.find("X-Kelp-File-Path");
  if (pathHeader == post.responseHeaders.end()) {
    UPDATE_LOG(4, "HttpOperator::RequestDownload HttpQueryInfo failed, HTTP_QUERY_CUSTOM = %s.", "X-Kelp-File-Path");
    if (!bodyLength) {
      UPDATE_LOG(2, "HttpOperator::RequestDownload HttpQueryInfo failed, HTTP_QUERY_CONTENT_LENGTH = %d.", 0);
      return fail(kUpdFail);
    }
    if (!bodyPackageOpen) {
      *status = kStatusFileFailed;
      UPDATE_LOG(2, "HttpOperator::RequestDownload CreateFile failed, strFileName = %s.", targetPath.c_str());
      return fail(kUpdFail);
    }
    // Checked before post.code, because going over the limit is what caused the write error.
    if (bodyPackage.tooLarge()) {
      UPDATE_LOG(2, "HttpOperator::RequestDownload the answer is longer than its Content-Length %lld",
                 static_cast<long long>(*bodyLength));
      return fail(kUpdFail);
    }
    if (post.code != CURLE_OK) {
      UPDATE_LOG(2, "HttpOperator::RequestDownload InternetReadFile failed, readNumber = %d.",
                 static_cast<int>(bodyPackage.total()));
      return fail(ResultOf(post));
    }
    const std::int64_t expected = *bodyLength;
    UPDATE_LOG(4, "The actual download file size = %lld, need to download file size = %lld",
               static_cast<long long>(bodyPackage.total()), static_cast<long long>(expected));
    // A body shorter than Content-Length fails, and the destructor deletes the partial temp file.
    if (bodyPackage.total() < expected || !bodyPackage.Finish()) return fail(kUpdFail);
    return kUpdOk;
  }

  // Phase 2: the archive the service prepared.
  const std::string serverPath = pathHeader->second.substr(0, 512);
  std::string schemeHost = parts.scheme + parts.host;
  UPDATE_LOG(4, "Before down load %s of upgrade file path.", parts.scheme.c_str());
  if (edition == "meet") {
    const std::size_t at = schemeHost.find("meeting");
    if (at != std::string::npos) schemeHost.replace(at, 7, "meet");
  }
  // Only logged until IsServerPath passes below.
  const std::string downloadAddress = schemeHost + PortSuffix(parts, port) + serverPath;
  UPDATE_LOG(4, "HttpOperator::RequestDownload It is %s of upgrade file path.", downloadAddress.c_str());
  if (!IsServerPath(serverPath)) {
    UPDATE_LOG(2, "HttpOperator::RequestDownload refuses the package path %s", serverPath.c_str());
    return fail(kUpdInvalidArg);
  }
  const auto sizeHeader = post.responseHeaders.find("X-Kelp-File-Size");
  if (sizeHeader == post.responseHeaders.end()) {
    UPDATE_LOG(2, "HttpOperator::RequestDownload HttpQueryInfo X-Kelp-File-Size failed.");
    return fail(kUpdFail);
  }
  const std::string sizeText = sizeHeader->second.substr(0, 512);
  const std::optional<std::int64_t> announced = ParseFileSize(sizeText);
  if (!announced) {
    UPDATE_LOG(2, "HttpOperator::RequestDownload X-Kelp-File-Size %s is not a size.", sizeText.c_str());
    return fail(kUpdFail);
  }
  const std::int64_t expected = *announced;
  if (ProgressCancelled(progress)) return fail(kUpdAbort);

  CPackageFile package(targetPath, progress);
  package.SetExpected(expected);
  // A 510 answer is retried after kBusyWaitMs while attempt < kBusyRetries. With 3 retries,
  // attempts 1 and 2 wait and retry, and a third 510 fails at the status check.
  for (int attempt = 1;; ++attempt) {
    bool opened = false;
    Exchange get;
    get.url = downloadAddress;
    get.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
    // libcurl refuses an announced length above the X-Kelp-File-Size, and Write refuses any extra
    // bytes that actually arrive.
    get.maxBodyBytes = expected;
    get.onBodyStart = [&](long st, const HeaderMap&) {
      if (st != 200) return false;
      // Opened only on a 200, so a 510 answer never touches the temp file.
      opened = package.Open();
      return opened;
    };
    get.sink = [&](const char* data, std::size_t size) { return package.Write(data, size); };
    Perform(get);
    *status = static_cast<int>(get.status);
    if (get.status == 510 && attempt < kBusyRetries) {
      // A stop during the wait ends the request as an abort.
      if (!SleepUnlessStopped(kBusyWaitMs)) return fail(kUpdAbort);
      continue;
    }
    if (get.status <= 0) {
      UPDATE_LOG(2, "HttpOperator::RequestDownload HttpQueryInfo failed, HTTP_QUERY_STATUS_CODE = %d, GetLastError = %d",
                 static_cast<int>(get.status), static_cast<int>(get.code));
      UPDATE_LOG(2, "HttpOperator::RequestDownload %s", get.error.c_str());
      return fail(ResultOf(get));
    }
    // Also catches a 510 on the last attempt and any 3xx.
    if (get.status != 200) return fail(kUpdFail);
    // A longer announced length fails before the body begins.
    if (package.tooLarge() || get.code == CURLE_FILESIZE_EXCEEDED) {
      UPDATE_LOG(2, "HttpOperator::RequestDownload the package is larger than its X-Kelp-File-Size %lld",
                 static_cast<long long>(expected));
      return fail(kUpdFail);
    }
    // A 200 answer whose temp file could not be created.
    if (!opened) {
      *status = kStatusFileFailed;
      return fail(kUpdFail);
    }
    if (get.code != CURLE_OK) {
      UPDATE_LOG(2, "HttpOperator::RequestDownload InternetReadFile failed, readNumber = %d.",
                 static_cast<int>(package.total()));
      UPDATE_LOG(2, "HttpOperator::RequestDownload %s", get.error.c_str());
      return fail(ResultOf(get));
    }
    break;
  }
  UPDATE_LOG(4, "The actual download file size = %lld, need to download file size = %lld",
             static_cast<long long>(package.total()), static_cast<long long>(expected));
  // A short package fails, and the destructor removes its temp file.
  if (package.total() < expected) return fail(kUpdFail);
  // Fails when flushing or renaming fails, or when the target already exists.
  if (!package.Finish()) {
    UPDATE_LOG_ERROR(kUpdFail);
    return fail(kUpdFail);
  }
  return kUpdOk;
}
