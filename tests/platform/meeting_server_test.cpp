// The meeting-service stand-in as other tests use it: the program with its
// configuration, ready file and request record, and the scripted faults that
// the clients' tests depend on, seen through the platform's HTTP client.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <json/json.h>

#include "LumenHttpRequest.h"
#include "HostProgram.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "SimMeetingServer.h"

namespace {

using namespace std::chrono_literals;
using velosim::SimInterface;

std::string Post(const std::string& url, const std::string& body, int* curlResult = nullptr) {
  CLumenHttpRequest request(url, body);
  request.AddHeader("Content-Type", "application/x-www-form-urlencoded");
  std::string response;
  const int r = request.sendCurlHttpRequest(true, response);
  if (curlResult) *curlResult = r;
  return response;
}

// Runs the meeting server as a separate program and polls its ready file, so it is skipped on
// Windows unless Wine is present to run the Linux build.
TEST(MeetingServerProgramTest, ServesFromItsConfigAndRecordsRequests) {
  if (velotest::IsWindows() && !velotest::UnderWine()) GTEST_SKIP() << "the Linux stand-ins are reached only under Wine";
  platformtest::LogFolder();
  velotest::MachineRoot root;
  const std::string config = root.path() + "server.json";
  // Account bob has user id 7. The login fault has "times":1, so only the first login answers code
  // 10127 and the second login succeeds; the record then holds three requests.
  velotest::Spit(config,
                 R"({"accounts":[{"account":"bob","password":"pw","user_id":7}],)"
                 R"("faults":{"login":{"code":10127,"times":1}}})");
  const std::string ready = root.path() + "ready.txt", record = root.path() + "requests.jsonl";
  // The program of the Linux build, also for the Windows build's test.
  velotest::HostProgram server;
  std::string error;
  // Each path goes through HostPath because the program may run under Wine and need host paths
  // rather than the test's own. The certs folder named here is the one whose ca.pem the client
  // trusts below.
  ASSERT_TRUE(server.Start("meeting_server", {"--config", velotest::HostPath(config), "--certs",
                                              velotest::HostPath(root.path() + "certs"), "--ready-file",
                                              velotest::HostPath(ready), "--record", velotest::HostPath(record)},
                           &error))
      << error;
  std::string base;
  // Polls every 10 ms for at most 1000 rounds, which is about 10 seconds. The loop stops as soon
  // as the ready file has any content.
  for (int i = 0; i < 1000 && base.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    base = velotest::Slurp(ready);
  }
  ASSERT_FALSE(base.empty());
  // Only the first line of the ready file is the base URL. Anything after the first newline is
  // dropped.
  base = base.substr(0, base.find('\n'));
  // The CA bundle and cookie file are process-wide settings of the HTTP client, so every later
  // Post in this test uses them.
  CLumenHttpRequest::SetCABundle(root.path() + "certs/ca.pem");
  CLumenHttpRequest::SetCookieFile(root.path() + "cookie.txt");

  // The lookup answers with the server's own base URL as the cluster URL. The login that follows
  // therefore goes to the same program.
  EXPECT_EQ(Post(base + velosim::kLookupPath, "user_account=bob"),
            R"({"code":0,"data":[{"uc_cluster_url":")" + base + R"("}]})");
  EXPECT_EQ(Post(base + velosim::kLoginPath, "password=pw&user_account=bob"), R"({"code":10127,"data":[]})");
  Json::Value login;
  ASSERT_TRUE(Json::Reader().parse(Post(base + velosim::kLoginPath, "password=pw&user_account=bob"), login));
  EXPECT_EQ(login["code"].asInt(), 0);
  EXPECT_EQ(login["data"][0]["user_id"].asInt(), 7);
  EXPECT_EQ(login["data"][0]["upgradeserver"]["upgradeserver_url"].asString(), base + "/upgrade");

  // Stop returns the program's exit status, so 0 here means it shut down on request rather than
  // being killed.
  EXPECT_EQ(server.Stop(), 0) << "it ends cleanly when asked";
  // Clears the process-wide bundle so later tests do not trust this temporary root's certificate.
  CLumenHttpRequest::SetCABundle("");

  const std::string lines = velotest::Slurp(record);
  std::vector<Json::Value> recs;
  std::size_t pos = 0;
  // The record is JSON Lines, one request object per newline-terminated line, parsed in order of
  // arrival.
  while (pos < lines.size()) {
    const auto end = lines.find('\n', pos);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(lines.substr(pos, end - pos), v));
    recs.push_back(v);
    pos = end + 1;
  }
  // One lookup, the login that met the fault, and the login that succeeded. The failed login is
  // recorded too.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["interface"].asString(), "lookup");
  EXPECT_EQ(recs[0]["body"].asString(), "user_account=bob");
  EXPECT_EQ(recs[1]["interface"].asString(), "login");
  // The recorder keeps the form body both raw ("body") and split into "params". Header values are
  // kept as arrays, hence the [0].
  EXPECT_EQ(recs[2]["params"]["password"].asString(), "pw");
  EXPECT_EQ(recs[2]["headers"]["Content-Type"][0].asString(), "application/x-www-form-urlencoded");
}

class StandInFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    ASSERT_TRUE(m_server.Start());
    m_server.AddAccount(velosim::MakeAccount("carol", "pw", 9));
    CLumenHttpRequest::SetCABundle(m_server.CaBundlePath());
    CLumenHttpRequest::SetCookieFile(m_root.path() + "cookie.txt");
  }
  void TearDown() override { CLumenHttpRequest::SetCABundle(""); }
  // Posts carol's lookup and hands back the raw body. When a pointer is given, the client's result
  // code is written to it.
  std::string Lookup(int* curlResult = nullptr) {
    return Post(m_server.UrlOf(SimInterface::Lookup), "user_account=carol", curlResult);
  }
  velotest::MachineRoot m_root;
  velosim::SimMeetingServer m_server;
};

TEST_F(StandInFaultTest, RepliesFollowTheScript) {
  Json::Value extra;
  extra["note"] = "\xE4\xB8\xAD";  // one CJK letter
  struct Case {
    const char* name;
    velosim::SimFault fault;
    std::string expected;
  };
  velosim::SimFault emptyData, escapes, garbage;
  emptyData.emptyData = true;
  escapes.unicodeEscapes = true;
  escapes.extraData = extra;
  garbage.garbage = "not json";
  const std::string url = m_server.BaseUrl();
  const Case cases[] = {
      {"empty data", emptyData, R"({"code":0,"data":[]})"},
      {"escapes", escapes, R"({"code":0,"data":[{"note":"\u4e2d","uc_cluster_url":")" + url + R"("}]})"},
      {"garbage", garbage, "not json"},
  };
  // Each SetFault replaces the lookup's fault, so each case sees only its own script.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.SetFault(SimInterface::Lookup, c.fault);
    EXPECT_EQ(Lookup(), c.expected);
  }
}

TEST_F(StandInFaultTest, RedirectsCookieChallengeAndDrops) {
  // Five redirect hops, then the real answer. The server counts each hop, giving 6 lookups for a
  // single Post.
  velosim::SimFault hops;
  hops.redirects = 5;
  m_server.SetFault(SimInterface::Lookup, hops);
  int result = -1;
  EXPECT_NE(Lookup(&result).find("\"code\":0"), std::string::npos);
  // A result of 0 means the client followed all five redirects without error.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(m_server.CountOf(SimInterface::Lookup), 6u);

  m_server.ClearRequests();
  // One Post produces two requests. The first gets status 444 and a challenge cookie, and the
  // second carries simchallenge= and gets 200.
  velosim::SimFault challenge;
  challenge.cookieChallenge = true;
  m_server.SetFault(SimInterface::Lookup, challenge);
  EXPECT_NE(Lookup().find("\"code\":0"), std::string::npos);
  auto requests = m_server.RequestsTo(SimInterface::Lookup);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 444);
  EXPECT_NE(requests[1].Header("Cookie").find("simchallenge="), std::string::npos);
  EXPECT_EQ(requests[1].status, 200);

  m_server.ClearRequests();
  velosim::SimFault drop;
  // With times = 1 only the first lookup is dropped. That call gives an empty body and result 1,
  // and the recorder logs its status as 0.
  drop.drop = true;
  drop.times = 1;
  m_server.SetFault(SimInterface::Lookup, drop);
  EXPECT_EQ(Lookup(&result), "");
  EXPECT_EQ(result, 1);
  EXPECT_NE(Lookup(&result).find("\"code\":0"), std::string::npos);  // only once
  EXPECT_EQ(m_server.RequestsTo(SimInterface::Lookup)[0].status, 0);
}

TEST_F(StandInFaultTest, DelayedAnswerArrivesLateOrIsDroppedByStop) {
  velosim::SimFault slow;
  // The 300 ms delay applies to one answer only. The elapsed time is checked against that lower
  // bound.
  slow.delayMs = 300;
  slow.times = 1;
  m_server.SetFault(SimInterface::Lookup, slow);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_NE(Lookup().find("\"code\":0"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

  slow.delayMs = 60000;
  m_server.SetFault(SimInterface::Lookup, slow);
  int result = -1;
  std::string response = "unset";
  // The client blocks on a 60-second answer on its own thread. The test can only join it because
  // Stop ends the pending exchange, leaving the client with result 1 and an empty body.
  std::thread client([&] { response = Lookup(&result); });
  std::this_thread::sleep_for(300ms);
  m_server.Stop();  // must not wait for the minute
  client.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(response, "");
}

}  // namespace
