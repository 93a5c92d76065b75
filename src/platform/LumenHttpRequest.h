#pragma once
// The HTTP client of the add-in and the settings program, on libcurl's easy
// interface. One object describes one request and sends it synchronously on
// the calling thread. Texts are UTF-8 (also on the wire).
//
// Process-wide settings (set by the platform at start): the CA bundle that
// verifies the service, the cookie file (owner-only, in the per-user data
// folder), the connect and total time-outs. Verbose libcurl output is off
// unless VELO_CURL_VERBOSE is set (it would print cookies and sessions).

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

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
  // server's cookies; the bodies of all answers are appended.
  int RequestByCurl(const std::string& url, const std::string& body, HeaderMap& headers, bool isPostMode,
                    long& status, std::string& responseBody, std::string& responseHeaders);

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
  // Requests sent by the calling thread end at once as failed transfers while
  // *flag is true (the owner of a worker abandons its exchange); nullptr
  // clears it. The flag must outlive its use on the thread.
  static void SetThreadAbortFlag(const std::atomic<bool>* flag);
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
