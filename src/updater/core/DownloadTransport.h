#pragma once
// The updater's two download mechanisms, on libcurl:
//  - CUrlMonikerDownloadImpl fetches one file by address, bypassing every
//    cache (the release file);
//  - HttpOperator::RequestDownload asks the package service for an archive
//    of the wanted files (a POST answered with the archive's server path,
//    then a GET of that path), or takes the archive from the POST's answer.
// Only http:// and https:// are spoken (redirects included); TLS peers are
// verified against the system's authorities or the configured CA bundle.
// Every exchange has a connect time-out and a stall limit, and ends early
// when the update run is asked to stop (UpdateStop.h). Messages go to the
// update log with the module name "Update".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DownloadEntry {
  std::string path;     // relative to the update cache and to the install folder
  std::string version;  // the remote release version
};

// Process-wide transport settings.
void SetUpdateCABundle(const std::string& path);  // empty: the system's authorities
std::string GetUpdateCABundle();
// A transfer that moves no byte for this long fails (default 60 s).
void SetUpdateStallLimitSeconds(long seconds);

// True for an address that starts with "http://" or "https://" (any case).
bool IsWebAddress(const std::string& address);

// Fetches one file. Results keep the meaning of the system's download
// service: 1 success, 5 failure (also when the target cannot be created).
class CUrlMonikerDownloadImpl {
 public:
  static constexpr int kSuccess = 1;
  static constexpr int kFailure = 5;
  static constexpr std::size_t kBufferSize = 20480;

  // Mode 0: the file is written whole by the transfer (any cached copy
  // bypassed); other modes: the target is created first and the data appended
  // piece by piece. Either way a failed fetch leaves no target file.
  int Download(const std::string& url, const std::string& targetPath, int mode = 0);
  // Ends a Download running on another thread.
  void Abort();
  // A file larger than this fails while it arrives (-1: no limit).
  void SetMaxBytes(std::int64_t maxBytes) { m_nMaxBytes = maxBytes; }

 private:
  std::string m_strFileName;
  volatile bool m_bAbort = false;
  std::int64_t m_nMaxBytes = -1;
};

// The receiver of a download's progress: stop when IsCancelled() is non-zero.
class IDownloadProgress {
 public:
  virtual ~IDownloadProgress() = default;
  virtual int IsCancelled() = 0;
  virtual void ReportPercent(int percent) = 0;
};

// The parts of a package address, by the regular expression
// "({[^:/?#]+}://)?({[^:/?#]*})?({:[0-9]+})?(/{[^/&?#]*})?({?[^/]*})?".
struct UrlParts {
  std::string scheme = "http://";  // with "://"; "http://" when the address names none
  std::string host;
  int port = 0;                    // 0 when the address names none
  std::string path;                // "/" + one segment + "/", or empty
  std::string query;               // from '?' on, or empty
};
// The longest package address taken.
inline constexpr std::size_t kMaxAddressChars = 4096;
// Matches from the start of the address and takes what matches there ("host/a/b"
// gives the path "/a/"). kUpdOk, or kUpdInvalidArg (logged with the address
// and the reason) for an address longer than kMaxAddressChars or a port that
// is not a number from 1 to 65535.
std::int32_t SplitAddress(const std::string& address, UrlParts& out);

// Status values written during a request (besides each answer's HTTP status).
inline constexpr int kStatusStarted = 1;
inline constexpr int kStatusSending = 3;
inline constexpr int kStatusFileFailed = 4;

class HttpOperator {
 public:
  static constexpr std::size_t kReadBufferSize = 51200;
  static constexpr int kBusyRetries = 3;         // answers 510 tolerated in phase 2
  static constexpr std::uint32_t kBusyWaitMs = 1000;

  // 0 on success, a negative result code on failure. `address` has no
  // "http://" in front (an "https://" one keeps its scheme); `portText` "80"
  // or empty means the scheme's default port unless the address names one.
  std::int32_t RequestDownload(const std::string& address, const std::string& portText,
                               const std::string& targetPath, const std::vector<DownloadEntry>& list,
                               int* status, IDownloadProgress* progress);
};

// "f=" + "path:version" of every entry joined by ",".
std::string BuildDownloadBody(const std::vector<DownloadEntry>& list);
// The X-Kelp-File-Size value as a byte count; nullopt for a text that is not
// a decimal number from 0 up (a sign, a blank or other characters included).
std::optional<std::int64_t> ParseFileSize(const std::string& value);
// True for an X-Kelp-File-Path value that names a path on the same server:
// starts with "/", no "//", no scheme, no line break.
bool IsServerPath(const std::string& value);
