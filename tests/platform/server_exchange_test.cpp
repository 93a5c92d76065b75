// Service requests and the HTTP client over real HTTPS on loopback, against
// the meeting-service stand-in with its test certificate authority.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "LumenHttpRequest.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "ServerHelper.h"
#include "SimMeetingServer.h"

namespace {

namespace fs = std::filesystem;
using platformtest::LogCapture;
using velosim::SimFault;
using velosim::SimInterface;

// The password holds a space, '&', '+' and '=', which form encoding must escape. The login test
// checks both its encoded form in the body and that neither the raw nor the encoded text reaches
// the log.
constexpr const char* kPassword = "Pa ss&w+rd=42!";

class ServerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    velosim::SimServerOptions options;
    options.certsFolder = m_root.path() + "certs";
    m_server = std::make_unique<velosim::SimMeetingServer>(options);
    velosim::SimAccount alice;
    alice.account = "alice";
    alice.password = kPassword;
    alice.userId = 1001;
    alice.passType = 2;
    alice.securityPass = 2;
    alice.emailLang = 1;
    m_server->AddAccount(alice);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    m_ini = m_root.path() + "install/RequestInterfaces.ini";
    // The install folder is made first because WriteRequestInterfaces writes the file into it.
    fs::create_directories(m_root.path() + "install");
    ASSERT_TRUE(m_server->WriteRequestInterfaces(m_ini));
    m_helper.GetInterfaceFile().SetFile(m_ini);
    // The bundle comes from the interface file, not from the server object. Without it,
    // verification falls back to the system store, which does not know the test authority, and
    // every request would fail.
    CLumenHttpRequest::SetCABundle(m_helper.GetInterfaceFile().GetCABundle());
    CLumenHttpRequest::SetCookieFile("");
  }
  // The CA bundle and time-outs are static, so a test that changes them would otherwise leak its
  // settings into the next test.
  void TearDown() override {
    m_server->Stop();
    CLumenHttpRequest::SetCABundle("");
    CLumenHttpRequest::SetTimeouts(CLumenHttpRequest::kDefaultConnectTimeoutMs,
                                   CLumenHttpRequest::kDefaultTotalTimeoutMs);
  }

  // Lookup then login of alice; the session id on success.
  std::string LogIn() {
    LookupResult lookup;
    // Any result other than 1 ends the sequence with an empty session id. The lookup must come
    // first because it stores the service address in the account, which the login then uses.
    if (m_helper.RequestLookup("alice", lookup) != 1) return {};
    LoginResult login;
    if (m_helper.RequestLogin(login, "alice", kPassword, CServerHelper::MakeClientInfo("00001-00002-plug")) != 1)
      return {};
    m_account.SetSessionId(login.session_id);
    return login.session_id;
  }

  velotest::MachineRoot m_root;
  std::unique_ptr<velosim::SimMeetingServer> m_server;
  std::string m_ini;
  CAccountState m_account;
  // Declared after m_account so that the account already exists when the helper is built around
  // its address.
  CServerHelper m_helper{&m_account};
};

TEST_F(ServerExchangeTest, LookupAndLoginHappyPath) {
  LogCapture log;
  LookupResult lookup;
  ASSERT_EQ(m_helper.RequestLookup("alice", lookup), 1);
  EXPECT_EQ(lookup.code, 0);
  EXPECT_EQ(lookup.uc_cluster_url, m_server->BaseUrl());
  EXPECT_EQ(m_account.GetServerUrl(), m_server->BaseUrl());

  LoginResult login;
  const std::string clientInfo = CServerHelper::MakeClientInfo("00001-00002-plug");
  ASSERT_EQ(m_helper.RequestLogin(login, "alice", kPassword, clientInfo), 1);
  EXPECT_EQ(login.code, 0);
  EXPECT_EQ(login.user_id, 1001);
  EXPECT_EQ(login.session_id, m_server->SessionOf("alice"));
  EXPECT_EQ(login.package_download_url, m_server->BaseUrl() + "/download/orra");
  EXPECT_EQ(login.upgradeserver_url, m_server->BaseUrl() + "/upgrade");
  EXPECT_EQ(login.package_info_url, m_server->BaseUrl() + "/upgrade/package");

  const auto logins = m_server->RequestsTo(SimInterface::Login);
  ASSERT_EQ(logins.size(), 1u);
  const velosim::SimRequest& r = logins[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
  // The login body lists its fields in name order, with fixed client_type, encrypt and notify
  // values. Only the values are URL-encoded.
  EXPECT_EQ(r.body, "client_info=" + CLumenHttpRequest::UrlEncode(clientInfo) +
                        "&client_type=3&encrypt=0&notify=0&password=" + CLumenHttpRequest::UrlEncode(kPassword) +
                        "&user_account=alice");
  EXPECT_EQ(r.params.at("password"), kPassword);

  const std::string text = log.Text();
  EXPECT_NE(text.find("RequestLookup() url[" + m_server->UrlOf(SimInterface::Lookup) + "] body[user_account=alice]"),
            std::string::npos);
  EXPECT_NE(text.find("RequestLogin() url[" + m_server->UrlOf(SimInterface::Login) + "] body[client_info="),
            std::string::npos);
  // In the logged body the password value is replaced by six asterisks while the other fields stay
  // readable.
  EXPECT_NE(text.find("&password=******&user_account=alice]"), std::string::npos);
  EXPECT_NE(text.find("sendCurlHttpRequest() isPostMode[true]"), std::string::npos);
  EXPECT_NE(text.find("RequestByCurl() res[0]"), std::string::npos);
  EXPECT_NE(text.find("RequestByCurl() retcode[200]"), std::string::npos);
  // No secret may appear anywhere in the captured log: not the password, its encoded form, or the
  // session id.
  for (const std::string& secret : {std::string(kPassword), CLumenHttpRequest::UrlEncode(kPassword), login.session_id})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(ServerExchangeTest, ServiceCodesAreFailuresWithTheCodeKept) {
  LookupResult unknown;
  // A service refusal returns 0 rather than 1, and the service's code is still copied into the
  // result.
  EXPECT_EQ(m_helper.RequestLookup("nobody", unknown), 0);
  EXPECT_EQ(unknown.code, velosim::kCodeUnknownAccount);

  LogCapture log;
  LookupResult lookup;
  ASSERT_EQ(m_helper.RequestLookup("alice", lookup), 1);
  LoginResult login;
  // A wrong password is an answer from the service, not a transfer failure. The call returns 0 and
  // keeps the service's code.
  EXPECT_EQ(m_helper.RequestLogin(login, "alice", "wrong", CServerHelper::MakeClientInfo("x")), 0);
  EXPECT_EQ(login.code, 10127);
  EXPECT_EQ(m_server->CountOf(SimInterface::Login), 1u);  // an answer is not retried
  EXPECT_TRUE(log.Has("ParseLoginResponse() code is fail[10127]"));
  EXPECT_TRUE(log.Has("login ParseLoginResponse err! strReceiveData[{"));
}

TEST_F(ServerExchangeTest, EmptyLookupDataStoresEmptyAddressAndLoginWithoutUpgradeServer) {
  // A non-empty old address is set first, so the test can see it being replaced.
  m_account.SetServerUrl("https://old.example");
  SimFault empty;
  empty.emptyData = true;
  m_server->SetFault(SimInterface::Lookup, empty);
  LookupResult lookup;
  ASSERT_EQ(m_helper.RequestLookup("alice", lookup), 1);
  // An answer with empty data overwrites the stored address with "" instead of keeping the old
  // one.
  EXPECT_EQ(m_account.GetServerUrl(), "");

  // The faults are cleared and the lookup repeated so the account holds the real address before
  // the login.
  m_server->ClearFaults();
  ASSERT_EQ(m_helper.RequestLookup("alice", lookup), 1);
  SimFault noUpgrade;
  noUpgrade.noUpgradeServer = true;
  noUpgrade.unicodeEscapes = true;
  m_server->SetFault(SimInterface::Login, noUpgrade);
  LoginResult login;
  // The login still succeeds when the answer carries no upgrade-server object. The download and
  // upgrade URLs then stay empty.
  ASSERT_EQ(m_helper.RequestLogin(login, "alice", kPassword, "{}"), 1);
  EXPECT_EQ(login.user_id, 1001);
  EXPECT_EQ(login.package_download_url, "");
  EXPECT_EQ(login.upgradeserver_url, "");
}

TEST_F(ServerExchangeTest, LookupAccountIsEncodedWhole) {
  // The accounts are chosen to break naive form building: separators and spaces, a second
  // user_account pair, and non-ASCII bytes.
  for (const std::string account : {"a&b+c d", "x=1&user_account=alice", "\xE5\xBC\xA0\xE4\xB8\x89@example.com"}) {
    velosim::SimAccount a;
    a.account = account;
    a.password = "pw";
    m_server->AddAccount(a);
    // Requests are cleared so RequestsTo sees only this iteration's lookup.
    m_server->ClearRequests();
    LookupResult lookup;
    EXPECT_EQ(m_helper.RequestLookup(account, lookup), 1) << account;
    const auto requests = m_server->RequestsTo(SimInterface::Lookup);
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one parameter shows the whole account was encoded as one value. The
    // "x=1&user_account=alice" case did not split into extra fields.
    EXPECT_EQ(requests[0].params.size(), 1u) << requests[0].body;
    EXPECT_EQ(requests[0].params.at("user_account"), account);
  }
}

TEST_F(ServerExchangeTest, CookieChallengeIsAnsweredWithTheServersCookie) {
  SimFault challenge;
  challenge.cookieChallenge = true;
  m_server->SetFault(SimInterface::Lookup, challenge);
  LogCapture log;
  LookupResult lookup;
  ASSERT_EQ(m_helper.RequestLookup("alice", lookup), 1);
  const auto requests = m_server->RequestsTo(SimInterface::Lookup);
  // The first answer is the 444 challenge and the second is the real answer, so the helper retried
  // exactly once.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 444);
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_NE(requests[1].Header("Cookie").find("simchallenge"), std::string::npos);
  EXPECT_TRUE(log.Has("RequestByCurl() Server return 444, need server cookie, and retry!"));
  EXPECT_TRUE(log.Has("RequestByCurl() retcode[444]"));

  // The cookie file sits in the per-user data folder, private.
  const std::string cookieFile = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/cookie.txt";
  ASSERT_TRUE(fs::exists(cookieFile));
  EXPECT_NE(velotest::Slurp(cookieFile).find("simchallenge"), std::string::npos);
  // Private is an access list on Windows, which Wine does not show.
  if (!velotest::IsWindows()) {
    // Only owner read and write may be set, which is mode 0600.
    EXPECT_EQ(fs::status(cookieFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The cookie value is not written to the log.
  EXPECT_EQ(log.Text().find("simchallenge"), std::string::npos);
  }
}

TEST_F(ServerExchangeTest, BodiesOfRepeatedAnswersAreAppendedAndRepeatsBounded) {
  // Always 444 with a body: the first answer and each bounded repeat append.
  SimFault always;
  always.garbage = "denied;";
  always.httpStatus = 444;
  m_server->SetFault(SimInterface::Lookup, always);
  // A direct request skips the helper's attempts, so only the 444 repeats inside
  // sendCurlHttpRequest are counted.
  CLumenHttpRequest request(m_server->UrlOf(SimInterface::Lookup), "user_account=alice");
  // The response starts non-empty to show that bodies are appended to the caller's text rather
  // than replacing it.
  std::string response = "earlier|";
  // The transfer itself succeeded, so the result is 0 even though the final status is still 444
  // once the repeats run out.
  EXPECT_EQ(request.sendCurlHttpRequest(true, response), 0);
  EXPECT_EQ(request.GetLastStatus(), 444);
  // For example, with kMax444Repeats of 3 there are 4 requests. The expected text is then
  // "earlier|" followed by "denied;" four times.
  const int attempts = 1 + CLumenHttpRequest::kMax444Repeats;
  std::string expected = "earlier|";
  for (int i = 0; i < attempts; ++i) expected += "denied;";
  EXPECT_EQ(response, expected);
  EXPECT_EQ(m_server->CountOf(SimInterface::Lookup), static_cast<std::size_t>(attempts));

  // A challenge then the real answer: the 444 body (empty) then the 200 body.
  m_server->ClearFaults();
  m_server->ClearRequests();
  SimFault challenge;
  challenge.cookieChallenge = true;
  challenge.redirects = 0;
  m_server->SetFault(SimInterface::Lookup, challenge);
  // The saved cookie file is removed so the first request carries no cookie and meets the
  // challenge.
  fs::remove(os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/cookie.txt");
  CLumenHttpRequest again(m_server->UrlOf(SimInterface::Lookup), "user_account=alice");
  std::string text;
  EXPECT_EQ(again.sendCurlHttpRequest(true, text), 0);
  EXPECT_EQ(again.GetLastStatus(), 200);
  // Two requests: the challenge and the real answer.
  EXPECT_EQ(m_server->CountOf(SimInterface::Lookup), 2u);
  LookupResult parsed;
  // The parse succeeds only because the challenge added nothing in front of the JSON of the 200
  // answer.
  EXPECT_EQ(CServerHelper::ParseLookupResponse(text, parsed), 1) << text;
}

TEST_F(ServerExchangeTest, RedirectChainsOfFiveAreFollowedAndSixFail) {
  const struct {
    int hops;
    int result;
    long status;
  } cases[] = {{5, 0, 200}, {6, 47 /* too many redirects */, 307}};
  for (const auto& c : cases) {
    SimFault chain;
    chain.redirects = c.hops;
    m_server->SetFault(SimInterface::Lookup, chain);
    CLumenHttpRequest request;
    CLumenHttpRequest::HeaderMap headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    long status = 0;
    std::string body, responseHeaders;
    // RequestByCurl is a single call with no helper attempts. It returns curl's result and fills
    // the status and body through its references.
    EXPECT_EQ(request.RequestByCurl(m_server->UrlOf(SimInterface::Lookup), "user_account=alice", headers, true, status,
                                    body, responseHeaders),
              c.result)
        << c.hops;
    EXPECT_EQ(status, c.status) << c.hops;
    if (c.result == 0) {
      EXPECT_NE(body.find("uc_cluster_url"), std::string::npos);
    }
  }
}

TEST_F(ServerExchangeTest, ThreeFailedTransfersGiveFailure) {
  SimFault drop;
  drop.drop = true;
  // A dropped connection gives no answer at all, so the helper retries it.
  m_server->SetFault(SimInterface::Lookup, drop);
  LogCapture log;
  LookupResult lookup;
  EXPECT_EQ(m_helper.RequestLookup("alice", lookup), 0);
  // With no answer to parse, the code is -1.
  EXPECT_EQ(lookup.code, -1);
  // Three attempts per helper call, then failure.
  EXPECT_EQ(m_server->CountOf(SimInterface::Lookup), 3u);
  EXPECT_TRUE(log.Has("RequestLookup() req Failed! nLen[0]strReceiveData[]"));

  // The meeting answer: the same bound, and the logged body hides the session.
  m_account.SetServerUrl(m_server->BaseUrl());
  m_server->SetFault(SimInterface::ConfAnswer, drop);
  ConfAnswerInfo answer;
  answer.sessionId = "0123456789abcdef0123456789abcdef";
  answer.eventId = 5;
  ConfAnswerResult result;
  EXPECT_FALSE(m_helper.RequestConfAnswer(answer, result));
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(m_server->CountOf(SimInterface::ConfAnswer), 3u);
  // The conference-answer failure is logged with its body, and the sessionId value is masked as
  // six asterisks.
  EXPECT_TRUE(log.Has("RequestConfSettingUpdate() req Failed! url[" + m_server->UrlOf(SimInterface::ConfAnswer) +
                      "] body[{\"sessionId\":\"******\", \"userId\":0"));
  EXPECT_TRUE(log.Has("RequestConfSettingUpdate() req Failed! nLen[0]strReceiveData[]"));
  // The 32-character session id appears nowhere in the log.
  EXPECT_FALSE(log.Has(answer.sessionId));
}

TEST_F(ServerExchangeTest, UnparsableRepliesAreLoggedShortOrCut) {
  SimFault garbage;
  garbage.garbage = "Service Unavailable";
  garbage.httpStatus = 503;
  // A 503 with a plain-text body is something the parser cannot read.
  m_server->SetFault(SimInterface::Lookup, garbage);
  LogCapture log;
  LookupResult lookup;
  EXPECT_EQ(m_helper.RequestLookup("alice", lookup), 0);
  EXPECT_EQ(m_server->CountOf(SimInterface::Lookup), 1u);  // a body is an answer: no retry
  EXPECT_TRUE(log.Has("lookup ParseLookupResponse err! strReceiveData[Service Unavailable]"));

  garbage.garbage = std::string(5000, 'g');
  m_server->SetFault(SimInterface::Lookup, garbage);
  EXPECT_EQ(m_helper.RequestLookup("alice", lookup), 0);
  // A 5000-byte reply is logged with its real length and a cut copy of 3896 characters. A short
  // reply is printed whole, with no length.
  EXPECT_TRUE(log.Has("lookup ParseLookupResponse err! nLen[5000]strReceiveData(3896)[gggg"));

  // Length and form follow the reply as received, although the printed copy
  // is shorter once the session id is masked.
  m_server->SetFault(SimInterface::Lookup, SimFault());
  ASSERT_EQ(m_helper.RequestLookup("alice", lookup), 1);
  // A nonzero code with a session id inside: the parse fails and the failure line must mask the
  // id.
  const std::string head = R"({"code":7,"data":[{"session_id":"S3ss10nS3cr3t0123456789"}],"pad":")";
  // Worked numbers: the padding is 3900 minus the head's length minus 2 for the closing quote and
  // brace, so the total is exactly 3900.
  garbage.garbage = head + std::string(3900 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(garbage.garbage.size(), 3900u);
  m_server->SetFault(SimInterface::Login, garbage);
  LoginResult login;
  EXPECT_EQ(m_helper.RequestLogin(login, "alice", kPassword, CServerHelper::MakeClientInfo("00001-00002-plug")), 0);
  EXPECT_EQ(login.code, 7);
  // The length 3900 is over the cut limit, so the cut form with 3896 is used. Masking shortened
  // the printed copy, but the copy still ends in padding.
  EXPECT_TRUE(log.Has("login ParseLoginResponse err! nLen[3900]strReceiveData(3896)"
                      R"([{"code":7,"data":[{"session_id":"******"}],"pad":"ppp)"))
      << log.Text();
  EXPECT_FALSE(log.Has("S3ss10nS3cr3t"));
}

TEST_F(ServerExchangeTest, TimeOutsBoundAHangingService) {
  // One second for connecting and one for the whole call. TearDown restores the defaults.
  CLumenHttpRequest::SetTimeouts(1000, 1000);
  SimFault slow;
  slow.delayMs = 20000;
  m_server->SetFault(SimInterface::Lookup, slow);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  LookupResult lookup;
  EXPECT_EQ(m_helper.RequestLookup("alice", lookup), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The call's attempts share one second: the first uses it up, no other starts.
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  // Only one attempt ends with curl's time-out result, so no second attempt was started after the
  // deadline passed.
  EXPECT_EQ(log.Count("RequestByCurl() res[28]"), 1u);
}

TEST_F(ServerExchangeTest, AttemptsAnd444RepeatsShareOneDeadline) {
  // Every answer is a slow 444: before, each repeat and each attempt had a
  // fresh time-out (3 attempts x 4 transfers).
  CLumenHttpRequest::SetTimeouts(2000, 2000);
  SimFault slow444;
  slow444.delayMs = 900;
  slow444.httpStatus = 444;
  slow444.garbage = "again";
  m_server->SetFault(SimInterface::Login, slow444);
  // The address is set directly so the login needs no lookup first.
  m_account.SetServerUrl(m_server->BaseUrl());
  const auto start = std::chrono::steady_clock::now();
  LoginResult login;
  EXPECT_EQ(m_helper.RequestLogin(login, "alice", kPassword, CServerHelper::MakeClientInfo("00001-00002-plug")), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LE(m_server->CountOf(SimInterface::Login), 3u);
}

// RequestConfAnswer runs under kUiCallBudgetMs, not the class-wide time-outs.
TEST_F(ServerExchangeTest, ConferenceAnswerFromTheUiThreadHasAShortBudget) {
  SimFault slow;
  slow.delayMs = 20000;
  m_server->SetFault(SimInterface::ConfAnswer, slow);
  m_account.SetServerUrl(m_server->BaseUrl());
  ConfAnswerInfo info;
  info.sessionId = "s";
  ConfAnswerResult result;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_helper.RequestConfAnswer(info, result));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 2000 ms margin covers start-up and scheduling. A 20-second hang or a second attempt would
  // exceed it.
  EXPECT_LT(elapsed, std::chrono::milliseconds(CServerHelper::kUiCallBudgetMs + 2000));
  // Only one attempt times out.
  EXPECT_EQ(log.Count("RequestByCurl() res[28]"), 1u);
}

TEST_F(ServerExchangeTest, RedirectsThatWouldExposeTheBodyAreRefused) {
  const std::string port = std::to_string(m_server->Port());
  const struct {
    const char* name;
    std::string base;
    bool post;
    int result;
    std::size_t requests;  // that reached the service
  } cases[] = {
      // Same scheme, host and port: followed, body and all.
      {"same host", "https://127.0.0.1:" + port, true, 0, 2},
      // Another host: a 307 would post the body (the login's password) there.
      {"another host", "https://localhost:" + port, true, 23 /* ended by the header check */, 1},
      {"another host, get", "https://localhost:" + port, false, 0, 2},
      // https to plain http: never followed.
      {"down to http", "http://127.0.0.1:" + port, true, 23, 1},
      {"down to http, get", "http://127.0.0.1:" + port, false, 1 /* protocol not allowed */, 1},
  };
  for (const auto& c : cases) {
    SimFault hop;
    hop.redirects = 1;
    hop.redirectBase = c.base;
    m_server->SetFault(SimInterface::Lookup, hop);
    // Requests are cleared so that Requests() counts only this case: 2 means the redirect was
    // followed, 1 means it was not.
    m_server->ClearRequests();
    LogCapture log;
    CLumenHttpRequest request;
    CLumenHttpRequest::HeaderMap headers;
    long status = 0;
    std::string body, responseHeaders;
    EXPECT_EQ(request.RequestByCurl(m_server->UrlOf(SimInterface::Lookup), "user_account=alice", headers, c.post, status,
                                    body, responseHeaders),
              c.result)
        << c.name;
    EXPECT_EQ(m_server->Requests().size(), c.requests) << c.name;
    // Each case that ends with 23 must have logged the refusal.
    if (c.result == 23) {
      EXPECT_TRUE(log.Has("RequestByCurl() redirect 307 to another host refused")) << c.name;
    }
  }
}

TEST_F(ServerExchangeTest, ServerCertificateIsVerified) {
  const std::string url = m_server->UrlOf(SimInterface::Lookup);
  CLumenHttpRequest::HeaderMap headers;
  long status = 0;
  std::string body, responseHeaders;
  CLumenHttpRequest request;

  CLumenHttpRequest::SetCABundle("");  // the system's store does not know the test authority
  EXPECT_EQ(request.RequestByCurl(url, "user_account=alice", headers, true, status, body, responseHeaders),
            60 /* peer certificate cannot be authenticated */);
  // A failed verification leaves the body empty.
  EXPECT_TRUE(body.empty());
  LookupResult lookup;
  // The helper fails the same way, returning 0.
  EXPECT_EQ(m_helper.RequestLookup("alice", lookup), 0);

  CLumenHttpRequest::SetCABundle(m_server->CaBundlePath());
  EXPECT_EQ(request.RequestByCurl(url, "user_account=alice", headers, true, status, body, responseHeaders), 0);
  EXPECT_EQ(status, 200);
  // The certificate names 127.0.0.1 and localhost; both verify.
  std::string viaName = url;
  viaName.replace(viaName.find("127.0.0.1"), 9, "localhost");
  body.clear();
  EXPECT_EQ(request.RequestByCurl(viaName, "user_account=alice", headers, true, status, body, responseHeaders), 0);
}

TEST_F(ServerExchangeTest, HeadersFirstValueWinsAndTextGoesAsUtf8) {
  CLumenHttpRequest request(m_server->UrlOf(SimInterface::Lookup));
  request.AddHeader("X-Probe", "first");
  // A second value for a header already added is ignored.
  request.AddHeader("X-Probe", "second");
  // A header with an empty value is not sent.
  request.AddHeader("X-Empty", "");
  // The value comes first and the name second, as the body check below shows.
  request.SetParam("\xE5\xBC\xA0\xE4\xB8\x89", "user_account");
  // The body is rebuilt from the parameters while the URL is kept.
  request.SetUrlAndBody(request.GetUrl(), request.BuildParamString());
  std::string response;
  EXPECT_EQ(request.sendCurlHttpRequest(true, response), 0);
  const auto requests = m_server->RequestsTo(SimInterface::Lookup);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("X-Probe"), 1u);
  EXPECT_EQ(requests[0].Header("X-Probe"), "first");
  EXPECT_EQ(requests[0].headers.count("X-Empty"), 0u);
  // The non-ASCII bytes arrive as they are, not percent-encoded.
  EXPECT_EQ(requests[0].body, "user_account=\xE5\xBC\xA0\xE4\xB8\x89");
}

TEST_F(ServerExchangeTest, ConferenceRequestsAfterLogin) {
  const std::string session = LogIn();
  ASSERT_FALSE(session.empty());
  LogCapture log;

  ConfSettingInfo info;
  ASSERT_EQ(m_helper.RequestConfSetting(session, "1001", info), 1);
  EXPECT_EQ(info.pass_type, 2);
  EXPECT_EQ(info.security_pass, 2);
  EXPECT_EQ(info.email_lang, 1);
  const auto gets = m_server->RequestsTo(SimInterface::ConfSetting);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  // The settings query is a GET with session_id before user_id.
  EXPECT_EQ(gets[0].query, "session_id=" + session + "&user_id=1001");

  ConfSettingUpdateResult update;
  // With both values empty, the call returns 0 without contacting the service.
  EXPECT_EQ(m_helper.RequestConfSettingUpdate(session, "1001", "", "", update), 0);
  EXPECT_TRUE(log.Has("RequestConfSettingUpdate() two value all empty, so not need send request!!"));
  EXPECT_EQ(m_server->CountOf(SimInterface::ConfSettingUpdate), 0u);
  // The third argument fills email_lang and the fourth fills pass_type. An empty value is left out
  // of the data JSON.
  ASSERT_EQ(m_helper.RequestConfSettingUpdate(session, "1001", "3", "", update), 1);
  ASSERT_EQ(m_helper.RequestConfSettingUpdate(session, "1001", "2", "1", update), 1);
  const auto updates = m_server->RequestsTo(SimInterface::ConfSettingUpdate);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].params.at("data"), "{\"email_lang\":3}");
  EXPECT_EQ(updates[1].params.at("data"), "{\"email_lang\":2,\"pass_type\":1}");
  EXPECT_EQ(m_server->Account("alice")->passType, 1);

  ConfAnswerInfo answer;
  answer.sessionId = session;
  answer.userId = 1001;
  answer.eventId = 77;
  answer.status = 1;
  ConfAnswerResult accepted;
  EXPECT_TRUE(m_helper.RequestConfAnswer(answer, accepted));
  EXPECT_EQ(accepted.code, 0);
  // The body sent is exactly the text BuildConfAnswerBody makes.
  EXPECT_EQ(m_server->RequestsTo(SimInterface::ConfAnswer).at(0).body, CServerHelper::BuildConfAnswerBody(answer));

  // A bad session: the service's code, and no session id in the log.
  m_server->RevokeSessions();
  ConfSettingInfo refused;
  EXPECT_EQ(m_helper.RequestConfSetting(session, "1001", refused), 0);
  EXPECT_EQ(refused.code, velosim::kCodeBadSession);
  ConfAnswerResult rejected;
  EXPECT_FALSE(m_helper.RequestConfAnswer(answer, rejected));
  EXPECT_EQ(rejected.code, velosim::kCodeBadSession);
  const std::string text = log.Text();
  // In the logged URL the session_id value in the query is masked too.
  EXPECT_NE(text.find("RequestConfSetting ParseConfSettingResponse err! url[" +
                      m_server->UrlOf(SimInterface::ConfSetting) + "?session_id=******&user_id=1001]"),
            std::string::npos);
  EXPECT_NE(text.find("RequestConfSettingUpdate ParseConfSettingUpdateResponse err! url["), std::string::npos);
  EXPECT_NE(text.find("\"sessionId\":\"******\""), std::string::npos);
  // The real session id appears nowhere in the log.
  EXPECT_EQ(text.find(session), std::string::npos);
}

}  // namespace
