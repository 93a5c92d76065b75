// Which authorities verify the service's certificate: the deployment's
// bundle ("CABundle") alone when one is named, the system's trusted roots
// when none is. Against the meeting-service stand-in as a program of the
// host, so that the Windows build (under Wine) meets the same server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HostProgram.h"
#include "LumenHttpRequest.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "Process.h"
#include "TrustedRoot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kCurlOk = 0;
constexpr int kCurlPeerNotVerified = 60;

class ServiceTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    if (velotest::IsWindows() && !velotest::UnderWine()) GTEST_SKIP() << "the Linux stand-ins are reached only under Wine";
    std::string error;
    ASSERT_TRUE(velotest::CanStartHostPrograms(&error)) << error;
    const std::string base = StartServer(m_server, m_root.path() + "certs/");
    ASSERT_FALSE(base.empty());
    m_url = base + "/cas/casapi/auth/lookup";
    m_ca = m_root.path() + "certs/ca.pem";
    // Another authority, which did not sign the service's certificate.
    velotest::HostProgram other;
    ASSERT_FALSE(StartServer(other, m_root.path() + "other/").empty());
    m_otherBundle = m_root.path() + "other/ca.pem";
  }
  // Starts the stand-in with its certificates in `certs` (made when missing);
  // its base address, or "" when it did not come up.
  std::string StartServer(velotest::HostProgram& server, const std::string& certs) {
    fs::create_directories(certs);
    const std::string ready = certs + "ready.txt";
    std::string error;
    if (!server.Start("meeting_server", {"--certs", velotest::HostPath(certs), "--ready-file", velotest::HostPath(ready)},
                      &error)) {
      ADD_FAILURE() << error;
      return "";
    }
    if (!velotest::WaitUntil([&] { return !velotest::Slurp(ready).empty(); }, 30s)) {
      ADD_FAILURE() << "meeting_server did not come up";
      return "";
    }
    std::string base = velotest::Slurp(ready);
    base.erase(base.find_last_not_of("\r\n") + 1);
    return base;
  }
  void TearDown() override { CLumenHttpRequest::SetCABundle(""); }

  int Lookup(const std::string& bundle, long* status) {
    CLumenHttpRequest::SetCABundle(bundle);
    CLumenHttpRequest request;
    CLumenHttpRequest::HeaderMap headers;
    std::string body, responseHeaders;
    *status = 0;
    return request.RequestByCurl(m_url, "user_account=alice", headers, true, *status, body, responseHeaders);
  }

  velotest::MachineRoot m_root;
  velotest::HostProgram m_server;
  std::string m_url, m_ca, m_otherBundle;
};

TEST_F(ServiceTrustTest, NamedBundleIsTheOnlyAuthority) {
  const struct {
    std::string bundle;
    int result;
  } cases[] = {
      {m_ca, kCurlOk},
      {m_otherBundle, kCurlPeerNotVerified},
      {"", kCurlPeerNotVerified},  // the system does not trust the test authority
      {m_root.path() + "missing.pem", 77 /* the bundle cannot be read */},
  };
  for (const auto& c : cases) {
    long status = 0;
    EXPECT_EQ(Lookup(c.bundle, &status), c.result) << "bundle '" << c.bundle << "'";
    EXPECT_EQ(status, c.result == kCurlOk ? 200 : 0) << "bundle '" << c.bundle << "'";
  }
}

TEST_F(ServiceTrustTest, WithoutBundleTheSystemsTrustedRootsDecide) {
  if (!velotest::IsWindows()) GTEST_SKIP() << "the trusted roots of a POSIX system are its file set, which tests leave alone";
  // A process reads the system's roots when it first needs them: each
  // look-up runs in a new one.
  auto lookupInNewProcess = [&](const std::string& bundle) {
    os::StartOptions wait;
    wait.wait = true;
    const auto r = os::Processes::Default().Start(velotest::TestBinDir() + "platform/child_lookup", {m_url, bundle}, wait);
    EXPECT_TRUE(r.started) << r.error;
    return r.exitCode;
  };
  EXPECT_EQ(lookupInNewProcess(""), kCurlPeerNotVerified);
  {
    const velotest::TrustedRoot trusted(m_ca);
    ASSERT_TRUE(trusted.added()) << trusted.error();
    EXPECT_EQ(lookupInNewProcess(""), kCurlOk);
    // A named bundle still stands alone.
    EXPECT_EQ(lookupInNewProcess(m_otherBundle), kCurlPeerNotVerified);
  }
  EXPECT_EQ(lookupInNewProcess(""), kCurlPeerNotVerified) << "the test authority is no longer trusted";
}

}  // namespace
