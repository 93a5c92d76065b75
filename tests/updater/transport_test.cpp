// The download transport against the update-server stand-in on loopback.

#include <optional>

#include <gtest/gtest.h>

#include "DownloadTransport.h"
#include "FileSystem.h"
#include "MachineRoot.h"
#include "UpdateServerStandIn.h"
#include "UpdResult.h"
#include "UpdateDriver.h"
#include "UpdaterTestSupport.h"

namespace {

using velotest::Slurp;
using velotest::Spit;

TEST(TransportAddress, SplitTable) {
  updtest::UpdaterRoot root;
  struct Case {
    std::string address;
    std::int32_t result;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
  } cases[] = {
      // As services hand them out: a trailing slash, a query, a port, no path.
      {"update.example:8080/pkg/", kUpdOk, "http://", "update.example", 8080, "/pkg/", ""},
      {"update.example/pkg/?yhy_p=c", kUpdOk, "http://", "update.example", 0, "/pkg/", ""},
      {"update.example/pkg?yhy_p=c", kUpdOk, "http://", "update.example", 0, "/pkg/", "?yhy_p=c"},
      {"update.example:8080/pkg", kUpdOk, "http://", "update.example", 8080, "/pkg/", ""},
      {"https://update.example:8443/pkg/", kUpdOk, "https://", "update.example", 8443, "/pkg/", ""},
      {"update.example", kUpdOk, "http://", "update.example", 0, "", ""},
      {"update.example:8080", kUpdOk, "http://", "update.example", 8080, "", ""},
      {"update.example/", kUpdOk, "http://", "update.example", 0, "/", ""},
      {"host?x=1", kUpdOk, "http://", "host", 0, "", "?x=1"},
      // What matches at the start is taken: one path segment.
      {"host/a/b", kUpdOk, "http://", "host", 0, "/a/", ""},
      {"host/a&b", kUpdOk, "http://", "host", 0, "/a/", ""},
      {"", kUpdOk, "http://", "", 0, "", ""},
      {"host:99999", kUpdInvalidArg, "", "", 0, "", ""},
      {"host:0", kUpdInvalidArg, "", "", 0, "", ""},
      {"host:abc/pkg", kUpdInvalidArg, "", "", 0, "", ""},
      {"host/" + std::string(4200, 'p'), kUpdInvalidArg, "", "", 0, "", ""},
      // Far beyond what a recursive matcher's stack holds.
      {"host/" + std::string(300000, 'p'), kUpdInvalidArg, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = c.address.substr(0, 40);
    UrlParts parts;
    ASSERT_EQ(SplitAddress(c.address, parts), c.result) << shown;
    if (c.result != kUpdOk) continue;
    EXPECT_EQ(parts.scheme, c.scheme) << shown;
    EXPECT_EQ(parts.host, c.host) << shown;
    EXPECT_EQ(parts.port, c.port) << shown;
    EXPECT_EQ(parts.path, c.path) << shown;
    EXPECT_EQ(parts.query, c.query) << shown;
  }
  // A refused address is logged with the reason.
  EXPECT_TRUE(root.LogHas("cannot split the address host:abc/pkg: the port is not a number"));
  EXPECT_TRUE(root.LogHas("cannot split the address host:99999: the port is out of range"));
  EXPECT_TRUE(root.LogHas(": longer than 4096 characters"));
}

TEST(TransportAddress, FileSizeTexts) {
  struct Case { const char* text; std::optional<std::int64_t> size; } cases[] = {
      {"46956172", 46956172}, {"0", 0}, {"4294967296", 4294967296LL}, {"999999999999999999", 999999999999999999LL},
      {"-1", std::nullopt}, {"", std::nullopt}, {" 12", std::nullopt}, {"12x", std::nullopt}, {"+12", std::nullopt},
      {"9999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFileSize(c.text), c.size) << c.text;
}

TEST(TransportAddress, ServerPathAndBody) {
  struct Case { const char* value; bool ok; } cases[] = {
      {"/packages/1.zip", true}, {"packages/1.zip", false}, {"//evil.example/x", false},
      {"http://evil.example/x", false}, {"/a//b", false}, {"/a\r\nX: y", false}, {"", false}, {"/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerPath(c.value), c.ok) << c.value;
  EXPECT_EQ(BuildDownloadBody({{"bin/a.dll", "2.0"}, {"Resources/b.png", "2.0"}}), "f=bin/a.dll:2.0,Resources/b.png:2.0");
  EXPECT_TRUE(IsWebAddress("HTTPS://x"));
  EXPECT_FALSE(IsWebAddress("file:///etc/passwd"));
  EXPECT_FALSE(IsWebAddress("ftp://x/"));
}

// A release folder with two files and a server over it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_release = m_root.path() + "release";
    Spit(m_release + "/Config.xml", "<release version=\"2.0\"><file path=\"bin/a.dll\"/></release>");
    // Incompressible, so that the archive arrives in several pieces.
    std::string noise(600000, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    Spit(m_release + "/bin/a.dll", noise);
    Spit(m_release + "/Resources/b.png", "png");
    updtest::UpdateServerOptions options;
    options.releaseFolder = m_release;
    m_server = std::make_unique<updtest::UpdateServer>(options);
    std::string why;
    ASSERT_TRUE(m_server->Start(&why)) << why;
    m_target = m_root.path() + "cache/tmp.zip";
    os::CreateDirectories(m_root.path() + "cache");
  }

  // The package address as the updater passes it: no "http://".
  std::string Address(const std::string& path = "/package") const {
    return "127.0.0.1:" + std::to_string(m_server->Port()) + path;
  }
  std::int32_t Request(const std::string& address, int* status = nullptr, const std::string& portText = "80") {
    int s = 0;
    HttpOperator http;
    const std::int32_t r = http.RequestDownload(address, portText, m_target, m_list, status ? status : &s, nullptr);
    return r;
  }

  updtest::UpdaterRoot m_root;
  std::string m_release, m_target;
  std::unique_ptr<updtest::UpdateServer> m_server;
  std::vector<DownloadEntry> m_list{{"bin/a.dll", "2.0"}, {"Resources/b.png", "2.0"}};
};

TEST_F(TransportTest, TwoPhaseDownloadPostsTheListAndFetchesTheArchive) {
  int status = 0;
  ASSERT_EQ(Request(Address(), &status), kUpdOk);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(os::FileExists(m_target));
  EXPECT_FALSE(os::FileExists(m_target + ".dwn"));
  const auto requests = m_server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/package/download");
  EXPECT_EQ(requests[0].query, "yhy_p=d");
  EXPECT_EQ(requests[0].body, "f=bin/a.dll:2.0,Resources/b.png:2.0");
  EXPECT_EQ(requests[0].Header("Connection"), "close");
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(requests[0].body.size()));
  EXPECT_EQ(requests[0].Header("User-Agent"), "MSIE/1.0");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path.rfind("/packages/", 0), 0u);
  EXPECT_TRUE(m_root.LogHas("HttpOperator::RequestDownload start connect url, strContext = 'f=bin/a.dll:2.0,Resources/b.png:2.0'."));
  EXPECT_TRUE(m_root.LogHas("The actual download file size = "));
}

TEST_F(TransportTest, EachAddressFormPostsToItsFirstSegment) {
  struct Case { const char* path; const char* posted; } cases[] = {
      {"", "/download"},
      {"/package", "/package/download"},
      {"/package/", "/package/download"},  // as the meeting service's package_info_url ends
      {"/package/?yhy_p=c", "/package/download"},
      {"/package/more/", "/package/download"},
  };
  for (const auto& c : cases) {
    m_server->ClearRequests();
    os::DeleteFile(m_target);
    ASSERT_EQ(Request(Address(c.path)), kUpdOk) << c.path;
    const auto requests = m_server->Requests();
    ASSERT_FALSE(requests.empty()) << c.path;
    EXPECT_EQ(requests.at(0).path, c.posted) << c.path;
    EXPECT_EQ(requests.at(0).query, "yhy_p=d") << c.path;
  }
}

TEST_F(TransportTest, BusyAnswersAreRetriedThreeTimesAtMost) {
  velosim::SimUpdateFault fault;
  fault.busy510 = 2;
  m_server->SetFault(fault);
  ASSERT_EQ(Request(Address()), kUpdOk);
  EXPECT_EQ(m_server->Requests().size(), 4u);  // POST, 510, 510, 200

  os::DeleteFile(m_target);
  m_server->ClearRequests();
  fault.busy510 = 3;
  m_server->SetFault(fault);
  int status = 0;
  EXPECT_NE(Request(Address(), &status), kUpdOk);
  EXPECT_EQ(status, 510);
  EXPECT_EQ(m_server->Requests().size(), 4u);  // POST and three 510s
  EXPECT_FALSE(os::FileExists(m_target));
}

TEST_F(TransportTest, FailuresLeaveNoTargetFile) {
  struct Case {
    const char* name;
    velosim::SimUpdateFault fault;
  };
  std::vector<Case> cases;
  {
    velosim::SimUpdateFault f;
    f.truncate = true;
    cases.push_back({"truncated phase 2", f});
  }
  {
    velosim::SimUpdateFault f;
    f.postStatus = 404;
    cases.push_back({"post 404", f});
  }
  {
    velosim::SimUpdateFault f;
    f.postStatus = 302;
    cases.push_back({"post 302 (no redirect followed)", f});
  }
  {
    velosim::SimUpdateFault f;
    f.packageStatus = 500;
    cases.push_back({"package 500", f});
  }
  {
    velosim::SimUpdateFault f;
    f.filePathHeader = "//evil.example/x.zip";
    cases.push_back({"phase-2 address on another server", f});
  }
  {
    velosim::SimUpdateFault f;
    f.filePathHeader = "http://evil.example/x.zip";
    cases.push_back({"phase-2 address with a scheme", f});
  }
  {
    velosim::SimUpdateFault f;
    f.noSizeHeader = true;
    cases.push_back({"no size header", f});
  }
  {
    velosim::SimUpdateFault f;
    f.bodyDelivery = true;
    f.truncate = true;
    cases.push_back({"short body in the answer", f});
  }
  {
    velosim::SimUpdateFault f;
    f.extraBytes = 5000;
    cases.push_back({"phase 2 longer than announced", f});
  }
  {
    velosim::SimUpdateFault f;
    f.extraBytes = 5000;
    f.chunked = true;
    cases.push_back({"phase 2 longer than announced, without a length", f});
  }
  for (const char* size : {"-1", "100x", "99999999999999999999"}) {
    velosim::SimUpdateFault f;
    f.sizeHeader = size;
    cases.push_back({size, f});
  }
  for (const auto& c : cases) {
    m_server->SetFault(c.fault);
    const std::size_t logged = m_root.LogLines().size();
    EXPECT_NE(Request(Address()), kUpdOk) << c.name;
    if (c.fault.extraBytes > 0) {
      const auto lines = m_root.LogLines();
      bool said = false;
      for (std::size_t i = logged; i < lines.size(); ++i)
        said = said || lines[i].find("the package is larger than its X-Kelp-File-Size") != std::string::npos;
      EXPECT_TRUE(said) << c.name;
    }
    EXPECT_FALSE(os::FileExists(m_target)) << c.name;
    EXPECT_FALSE(os::FileExists(m_target + ".dwn")) << c.name;
  }
  EXPECT_TRUE(m_root.LogHas("HttpOperator::RequestDownload HttpQueryInfo X-Kelp-File-Size failed."));
  EXPECT_TRUE(m_root.LogHas("X-Kelp-File-Size -1 is not a size."));
  EXPECT_TRUE(m_root.LogHas("HttpOperator::RequestDownload exit with error 0x80004005"));
}

TEST_F(TransportTest, PackageInTheAnswersBody) {
  velosim::SimUpdateFault fault;
  fault.bodyDelivery = true;
  m_server->SetFault(fault);
  ASSERT_EQ(Request(Address()), kUpdOk);
  EXPECT_EQ(m_server->Requests().size(), 1u);
  EXPECT_GT(os::FileSize(m_target).value_or(0), 600000u);
  EXPECT_TRUE(m_root.LogHas("HttpOperator::RequestDownload HttpQueryInfo failed, HTTP_QUERY_CUSTOM = X-Kelp-File-Path."));
}

TEST_F(TransportTest, PortOfTheAddressWinsOverThePortText) {
  // The port text names a closed port; the address names the server's.
  EXPECT_EQ(Request(Address(), nullptr, "1"), kUpdOk);
  // Without a port in the address the port text is used.
  os::DeleteFile(m_target);
  EXPECT_EQ(Request("127.0.0.1/package", nullptr, std::to_string(m_server->Port())), kUpdOk);
  EXPECT_TRUE(m_root.LogHas("of upgrade file path.")) ;
  EXPECT_TRUE(m_root.LogHas(":" + std::to_string(m_server->Port()) + "/packages/"));
}

TEST_F(TransportTest, EmptyListOrAddressFails) {
  HttpOperator http;
  int status = 0;
  EXPECT_EQ(http.RequestDownload("", "80", m_target, m_list, &status, nullptr), kUpdInvalidArg);
  EXPECT_EQ(http.RequestDownload(Address(), "80", m_target, {}, &status, nullptr), kUpdInvalidArg);
  EXPECT_TRUE(m_server->Requests().empty());
}

class CountingProgress : public IDownloadProgress {
 public:
  int IsCancelled() override { return m_cancelAfter >= 0 && m_reports >= m_cancelAfter; }
  void ReportPercent(int percent) override {
    ++m_reports;
    m_last = percent;
  }
  int m_cancelAfter = -1, m_reports = 0, m_last = -1;
};

TEST_F(TransportTest, ProgressIsReportedAndCanCancel) {
  CountingProgress progress;
  HttpOperator http;
  int status = 0;
  ASSERT_EQ(http.RequestDownload(Address(), "80", m_target, m_list, &status, &progress), kUpdOk);
  EXPECT_GT(progress.m_reports, 0);
  EXPECT_EQ(progress.m_last, 100);

  os::DeleteFile(m_target);
  CountingProgress cancelling;
  cancelling.m_cancelAfter = 1;
  EXPECT_NE(http.RequestDownload(Address(), "80", m_target, m_list, &status, &cancelling), kUpdOk);
  EXPECT_FALSE(os::FileExists(m_target));
}

TEST_F(TransportTest, SingleFileFetchResults) {
  CUrlMonikerDownloadImpl download;
  const std::string file = m_root.path() + "cache/Config.xml";
  EXPECT_EQ(download.Download(m_server->CheckUrl() + "?yhy_p=d", file, 0), CUrlMonikerDownloadImpl::kSuccess);
  EXPECT_EQ(Slurp(file), Slurp(m_release + "/Config.xml"));
  const auto rec = m_server->Requests().back();
  EXPECT_EQ(rec.query, "yhy_p=d");
  EXPECT_EQ(rec.Header("Cache-Control"), "no-cache");

  EXPECT_EQ(download.Download(m_server->CheckUrl(), file, 1), CUrlMonikerDownloadImpl::kSuccess);
  // A file beyond the caller's limit fails while it arrives, in both modes.
  const std::size_t releaseSize = Slurp(m_release + "/Config.xml").size();
  download.SetMaxBytes(static_cast<std::int64_t>(releaseSize) - 1);
  for (int mode : {0, 1}) {
    EXPECT_EQ(download.Download(m_server->CheckUrl(), file, mode), CUrlMonikerDownloadImpl::kFailure);
    EXPECT_FALSE(os::FileExists(file));
  }
  download.SetMaxBytes(static_cast<std::int64_t>(releaseSize));
  EXPECT_EQ(download.Download(m_server->CheckUrl(), file, 0), CUrlMonikerDownloadImpl::kSuccess);
  download.SetMaxBytes(-1);
  velosim::SimUpdateFault fault;
  fault.checkStatus = 404;
  m_server->SetFault(fault);
  for (int mode : {0, 1}) {
    EXPECT_EQ(download.Download(m_server->CheckUrl(), file, mode), CUrlMonikerDownloadImpl::kFailure);
    EXPECT_FALSE(os::FileExists(file));
  }
  EXPECT_EQ(download.Download("file://" + m_release + "/Config.xml", file, 0), CUrlMonikerDownloadImpl::kFailure);
  EXPECT_EQ(download.Download(m_server->CheckUrl(), m_root.path() + "no/such/folder/x", 1),
            CUrlMonikerDownloadImpl::kFailure);
}

TEST(TransportTls, HttpsIsVerifiedAgainstTheConfiguredAuthority) {
  updtest::UpdaterRoot root;
  const std::string release = root.path() + "release";
  Spit(release + "/Config.xml", "<release version=\"3\"/>");
  Spit(release + "/bin/a.dll", "dll");
  updtest::UpdateServerOptions options;
  options.releaseFolder = release;
  options.tls = true;
  updtest::UpdateServer server(options);
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  const std::string file = root.path() + "Config.xml";
  CUrlMonikerDownloadImpl download;
  // The installation names its authorities in RequestInterfaces.ini; without
  // the setting the system's are used, which do not know the server's.
  const std::string install = root.path() + "inst/";
  Spit(install + "RequestInterfaces.ini", "[version]\r\nSCLversion=fastness\r\n");
  ApplyTransportSettings(install);
  EXPECT_EQ(GetUpdateCABundle(), "");
  EXPECT_EQ(download.Download(server.CheckUrl(), file, 0), CUrlMonikerDownloadImpl::kFailure);  // unknown authority
  Spit(install + "RequestInterfaces.ini", "[Interface]\r\nCABundle=" + server.CaBundlePath() + "\r\n");
  ApplyTransportSettings(install);
  EXPECT_EQ(GetUpdateCABundle(), server.CaBundlePath());
  EXPECT_EQ(download.Download(server.CheckUrl(), file, 0), CUrlMonikerDownloadImpl::kSuccess);
  // A relative path is taken from the install folder.
  Spit(install + "certs/ca.pem", Slurp(server.CaBundlePath()));
  Spit(install + "RequestInterfaces.ini", "[Interface]\r\nCABundle=certs/ca.pem\r\n");
  ApplyTransportSettings(install);
  EXPECT_EQ(GetUpdateCABundle(), install + "certs/ca.pem");
  EXPECT_EQ(download.Download(server.CheckUrl(), file, 0), CUrlMonikerDownloadImpl::kSuccess);

  // The package address keeps its https:// scheme, and phase 2 uses it too.
  os::CreateDirectories(root.path() + "cache");
  HttpOperator http;
  int status = 0;
  EXPECT_EQ(http.RequestDownload("https://127.0.0.1:" + std::to_string(server.Port()) + "/package", "80",
                                 root.path() + "cache/tmp.zip", {{"bin/a.dll", "3"}}, &status, nullptr),
            kUpdOk);
  SetUpdateCABundle("");
}

}  // namespace
