#pragma once
// The HTTP client of the add-in and the settings program, on libcurl's easy
// interface. One object describes one request and sends it synchronously on
// the calling thread. Texts are UTF-8 (also on the wire).
//
// Process-wide settings (set by the platform at start): the CA bundle that
// verifies the service, the cookie file (owner-only, in the per-user data
// folder), the connect and total time-outs. Verbose libcurl output is off
// unless VELO_CURL_VERBOSE is set (it would print cookies and sessions).
//
// Redirects: at most five; an https request never follows a redirect to
// plain http, and a 307/308 answer to a post never takes the body to another
// host (the login body carries the password).
//
// Every transfer can be ended early: by the transfer scope of the thread that
// makes it (a cancel flag and a shared deadline, below) or by
// CancelAllTransfers at process exit. A waiting transfer looks at it every
// 20 ms, so a cancelled transfer ends within about that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

// Limits for every transfer that the current thread makes while the scope
// lives: a flag that cancels them and a deadline that all of them share (the
// attempts of one service call and their 444 repeats). Scopes nest: every
// flag counts, the earliest deadline wins.
class CTransferScope {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CTransferScope(const std::atomic<bool>* cancel, Clock::time_point deadline = Clock::time_point::max());
  ~CTransferScope();
  CTransferScope(const CTransferScope&) = delete;
  CTransferScope& operator=(const CTransferScope&) = delete;

  // For the current thread: a flag of a scope is set, or all transfers are
  // cancelled.
  static bool Cancelled();
  // The earliest deadline of the current thread's scopes (max when none).
  static Clock::time_point Deadline();
  static bool Expired() { return Clock::now() >= Deadline(); }

 private:
  const std::atomic<bool>* m_pCancel;
  Clock::time_point m_deadline;
  CTransferScope* m_pOuter;
};

class CLumenHttpRequest {
 public:
  using HeaderList = std::multimap<std::string, std::string>;
  using HeaderMap = std::map<std::string, std::string>;
  using ParamMap = std::map<std::string, std::string>;

  static constexpr long kMaxRedirects = 5;
  // How many times a request is repeated while the server keeps answering 444.
  static constexpr int kMax444Repeats = 3;
  static constexpr long kDefaultConnectTimeoutMs = 10000;
  static constexpr long kDefaultTotalTimeoutMs = 30000;

  explicit CLumenHttpRequest(const std::string& url = std::string(), const std::string& body = std::string());
  virtual ~CLumenHttpRequest() = default;

  void AddHeader(const std::string& name, const std::string& value);
  void SetParam(const std::string& value, const std::string& name);
  // name=value pairs joined with '&', in ascending name order, URL-encoded.
  std::string BuildParamString() const;
  void SetUrlAndBody(const std::string& url, const std::string& body);

  // 0 when the transfer succeeded, 1 when it failed. The response body is
  // appended to `response`. Logs "sendCurlHttpRequest() isPostMode[%s]".
  int sendCurlHttpRequest(bool isPostMode, std::string& response);
  // The libcurl result (0 = success), or 2 when no handle could be made.
  // Status 444 repeats the request (at most kMax444Repeats times) with the
  // server's cookies; the bodies of all answers are appended. The repeats
  // share one total time-out. A cancelled transfer gives libcurl's
  // CURLE_ABORTED_BY_CALLBACK, a deadline that has passed its time-out code.
  int RequestByCurl(const std::string& url, const std::string& body, HeaderMap& headers, bool isPostMode,
                    long& status, std::string& responseBody, std::string& responseHeaders);

  // Makes libcurl's process-wide state. The platform calls it before it
  // registers its exit handler, so that the handler runs before the TLS
  // library's own clean-up at exit.
  static void GlobalInit();
  // Ends every transfer in progress and refuses new ones, for good: called
  // when the process ends.
  static void CancelAllTransfers();
  static bool AllTransfersCancelled();

  // Percent-encodes the 24 reserved characters (upper-case hex of the low
  // byte); everything else, non-ASCII included, is copied unchanged.
  static std::string UrlEncode(const std::string& text);

  const std::string& GetUrl() const { return m_strUrl; }
  const std::string& GetBody() const { return m_strBody; }
  const HeaderList& GetHeaders() const { return m_headers; }
  const ParamMap& GetParams() const { return m_params; }
  // HTTP status of the last transfer (0 before any or without an answer).
  long GetLastStatus() const { return m_nLastStatus; }

  // Process-wide settings; safe to call from any thread.
  static void SetCABundle(const std::string& path);  // empty: the system's store
  static std::string GetCABundle();
  // Empty: the default, profile folder + "TesselOrraPlugins/cookie.txt".
  static void SetCookieFile(const std::string& path);
  static std::string GetCookieFile();
  static void SetTimeouts(long connectTimeoutMs, long totalTimeoutMs);
  static long GetConnectTimeoutMs();
  static long GetTotalTimeoutMs();

 private:
  int RequestByCurlOnce(const std::string& url, const std::string& body, HeaderMap& headers, bool isPostMode,
                        long& status, std::string& responseBody, std::string& responseHeaders, int repeatsLeft);

  std::string m_strUrl;
  std::string m_strBody;
  HeaderList m_headers;
  ParamMap m_params;
  long m_nLastStatus = 0;
};
