// The outbox of meeting answers and its sender, against the meeting-service
// stand-in over HTTPS on loopback: answers survive a service that is down,
// slow or gone at close, go out once per occurrence, and a refused or aged
// answer is dropped with a line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "AnswerOutbox.h"
#include "LumenHttpRequest.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "ServerHelper.h"
#include "SimMeetingServer.h"
#include "Time.h"

namespace {

namespace fs = std::filesystem;
using platformtest::LogCapture;
using velosim::SimFault;
using velosim::SimInterface;

// Tests CAnswerOutbox, which keeps meeting answers in a file under the profile folder and runs a
// sender that posts them to the ConfAnswer interface of a local SimMeetingServer over HTTPS. The
// fixture starts the server, writes the interface INI that points at it, sets the process-wide CA
// bundle from that INI, and binds the outbox to the file and to a session source that m_bOnline
// switches on and off. Each test queues answers, polls Pending() until it empties, and compares
// what the server recorded. Server faults (drop, delay, error code) drive retry, drop and
// cancellation. A second CAnswerOutbox on the same file plays another process of the same user.
// kUser is the user id of the only account.
constexpr std::int32_t kUser = 1001;

// A givenAt of 0 means "now", so only the age test passes an explicit past time.
OutboxAnswer Answer(std::int64_t eventId, std::int32_t status, std::int64_t givenAt = 0) {
  OutboxAnswer a;
  a.userId = kUser;
  a.eventId = eventId;
  a.status = status;
  a.givenAt = givenAt ? givenAt : os::UnixTime();
  return a;
}

// Up to 20 s: the waits are bounds, not measurements.
bool WaitUntil(const std::function<bool()>& done) { return velotest::WaitUntil(done, std::chrono::seconds(20)); }

// Every test gets a fresh machine root, server and outbox file, so nothing carries over between
// tests.
class AnswerOutboxTest : public ::testing::Test {
 protected:
  // The server must be running before WriteRequestInterfaces writes its address into the INI. The
  // INI must be set on the helper before the CA bundle is read from it.
  void SetUp() override {
    platformtest::LogFolder();
    velosim::SimServerOptions options;
    options.certsFolder = m_root.path() + "certs";
    m_server = std::make_unique<velosim::SimMeetingServer>(options);
    m_server->AddAccount(velosim::MakeAccount("alice", "pw", kUser));
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    const std::string ini = m_root.path() + "install/RequestInterfaces.ini";
    fs::create_directories(m_root.path() + "install");
    ASSERT_TRUE(m_server->WriteRequestInterfaces(ini));
    m_helper.GetInterfaceFile().SetFile(ini);
    // With the bundle taken from the interface file, requests verify the server's certificate.
    CLumenHttpRequest::SetCABundle(m_helper.GetInterfaceFile().GetCABundle());
    CLumenHttpRequest::SetCookieFile("");
    m_account.SetServerUrl(m_server->BaseUrl());
    m_session = m_server->IssueSession("alice");
    // The damaged-file test deletes and recreates this file's parent folder.
    m_file = m_root.path() + "profile/TesselOrraPlugins/" + CAnswerOutbox::kFileName;
    Prepare(m_outbox);
  }
  // The sender is stopped before the server. The CA bundle and timeouts are process-wide settings,
  // so they are reset for the tests that follow.
  void TearDown() override {
    m_outbox.Stop();
    m_server->Stop();
    CLumenHttpRequest::SetCABundle("");
    CLumenHttpRequest::SetTimeouts(CLumenHttpRequest::kDefaultConnectTimeoutMs,
                                   CLumenHttpRequest::kDefaultTotalTimeoutMs);
  }

  // Binds an outbox (a process of the user) to the file and the session.
  void Prepare(CAnswerOutbox& outbox) {
    outbox.SetFile(m_file);
    // Returning nullopt while m_bOnline is false keeps the sender from posting anything. The
    // offline test checks this with an empty request list.
    outbox.SetSessionSource([this]() -> std::optional<CAnswerOutbox::Session> {
      if (!m_bOnline) return std::nullopt;
      return CAnswerOutbox::Session{m_session, kUser};
    });
    // Retry delays start at 50 ms and are capped at 200 ms, so the retry cases finish well inside
    // WaitUntil's 20 s bound.
    OutboxTimings t;
    t.firstRetryMs = 50;
    t.maxRetryMs = 200;
    outbox.SetTimings(t);
  }

  // The answers the service took (code 0), as (event id, status).
  std::vector<std::pair<std::int64_t, int>> Accepted() const {
    // Only requests the server answered with HTTP 200 and whose body parses as JSON are counted,
    // in the order the server recorded them. Dropped or timed-out transfers are left out.
    std::vector<std::pair<std::int64_t, int>> out;
    for (const velosim::SimRequest& r : m_server->RequestsTo(SimInterface::ConfAnswer)) {
      Json::Value body;
      if (r.status == 200 && Json::Reader().parse(r.body, body))
        out.emplace_back(body["eventId"].asInt64(), body["status"].asInt());
    }
    return out;
  }
  // True once no answer is pending for any user.
  bool Empty() { return m_outbox.Pending().empty(); }

  velotest::MachineRoot m_root;
  std::unique_ptr<velosim::SimMeetingServer> m_server;
  CAccountState m_account;
  CServerHelper m_helper{&m_account};
  std::string m_session;
  std::string m_file;
  // Atomic because the sender thread reads it through the session source while the test thread
  // changes it.
  std::atomic<bool> m_bOnline{true};
  // Declared last, so it is constructed after m_helper, which it refers to, and destroyed first.
  CAnswerOutbox m_outbox{m_helper};
};

// The cases run one after another on one running outbox. Each case gets its own fault, a cleared
// request list and a fresh log capture.
TEST_F(AnswerOutboxTest, ServiceFaultsKeepOrDropTheAnswer) {
  SimFault down;  // three failed transfers: one whole send
  down.drop = true;
  down.times = 3;
  SimFault slow;
  // This exceeds the 500 ms total timeout set below, so the first try fails and is retried. With
  // times = 1, the retry goes through.
  slow.delayMs = 20000;  // recorded by the stand-in only once it answers
  slow.times = 1;
  SimFault refused;
  refused.code = velosim::kCodeBadRequest;
  const struct {
    const char* name;
    SimFault fault;
    std::size_t minRequests;  // reaching the service
    bool delivered;
    const char* line;
  } cases[] = {
      {"down then up", down, 4, true, "kept for retry"},
      {"refused", refused, 1, false, "status[1] dropped: refused with code[10001]"},
      {"slow", slow, 1, true, "kept for retry"},  // last: the stand-in still holds the slow one
  };
  // The connect timeout is 1 s and the total timeout 0.5 s, so the slow case fails quickly instead
  // of waiting 20 s.
  CLumenHttpRequest::SetTimeouts(1000, 500);
  ASSERT_EQ(m_outbox.Start(), 1);
  // The body is the service's, with the session of the moment it was sent.
  const OutboxAnswer a = Answer(777, 0);
  ASSERT_TRUE(m_outbox.Queue(a));
  ASSERT_TRUE(WaitUntil([&] { return Empty(); }));
  ConfAnswerInfo info;
  info.sessionId = m_session;
  info.userId = kUser;
  info.eventId = 777;
  info.status = 0;
  const auto sent = m_server->RequestsTo(SimInterface::ConfAnswer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, CServerHelper::BuildConfAnswerBody(info));
  // The cases use event ids 501, 502 and 503, so each answer is distinct from 777 and from each
  // other.
  std::int64_t eventId = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server->ClearRequests();
    m_server->SetFault(SimInterface::ConfAnswer, c.fault);
    LogCapture log;
    ASSERT_TRUE(m_outbox.Queue(Answer(++eventId, 1)));
    ASSERT_TRUE(WaitUntil([&] { return Empty(); }));
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
    // This is a lower bound, because retries after the faults may add requests.
    EXPECT_GE(m_server->CountOf(SimInterface::ConfAnswer), c.minRequests);
    if (c.delivered) {
      EXPECT_TRUE(log.Has("eventid[" + std::to_string(eventId) + "] ori_start[0] status[1] sent"));
      // After ClearRequests, exactly this case's answer must be accepted, once.
      EXPECT_EQ(Accepted(), (std::vector<std::pair<std::int64_t, int>>{{eventId, 1}}));
    } else {
      // Not tried again: the service will not take it later either.
      EXPECT_EQ(m_server->CountOf(SimInterface::ConfAnswer), 1u);
      EXPECT_FALSE(log.Has(" sent"));
    }
    // The session id must never appear in the log.
    EXPECT_FALSE(log.Has(m_session)) << "no session id in the log";
  }
}

// Entries are keyed by user, event id and ori_start. A new answer for the same key replaces the
// old one and goes to the end of the list.
TEST_F(AnswerOutboxTest, OfflineChangesLeaveTheLastAnswerPerOccurrence) {
  m_bOnline = false;
  ASSERT_EQ(m_outbox.Start(), 1);
  ASSERT_TRUE(m_outbox.Queue(Answer(10, 1)));
  ASSERT_TRUE(m_outbox.Queue(Answer(20, 1)));
  // This replaces the first answer for event 10, so that entry now follows event 20 in Pending().
  ASSERT_TRUE(m_outbox.Queue(Answer(10, 0)));  // the user changed their mind
  OutboxAnswer other = Answer(10, 1);
  // A different ori_start makes this a separate entry, even though the event id is the same.
  other.ori_start = 1700000000;  // another occurrence of the series
  ASSERT_TRUE(m_outbox.Queue(other));
  OutboxAnswer otherUser = Answer(30, 1);
  // The session source only ever supplies kUser's session, so this entry is never sent.
  otherUser.userId = 2002;  // waits for that user's session
  ASSERT_TRUE(m_outbox.Queue(otherUser));
  const std::vector<OutboxAnswer> pending = m_outbox.Pending();
  // Four entries: 20, 10 with status 0, 10 with the other ori_start, and the other user's.
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].eventId, 20);
  EXPECT_EQ(pending[1].eventId, 10);
  EXPECT_EQ(pending[1].status, 0);
  EXPECT_EQ(pending[2], other);
  EXPECT_TRUE(m_server->RequestsTo(SimInterface::ConfAnswer).empty()) << "nothing without a session";

  m_bOnline = true;
  m_outbox.Wake();  // the login succeeded
  // Only the other user's answer should remain once kUser's three have gone out.
  ASSERT_TRUE(WaitUntil([&] { return m_outbox.Pending().size() == 1; }));
  EXPECT_EQ(Accepted(), (std::vector<std::pair<std::int64_t, int>>{{20, 1}, {10, 0}, {10, 1}}));
  EXPECT_EQ(m_outbox.Pending().at(0), otherUser);
}

// Uses the default timeouts, so the 20 s delay keeps the POST in flight until Stop cancels it.
TEST_F(AnswerOutboxTest, AnswersLeftAtCloseGoOutAtTheNextStartOnce) {
  SimFault hanging;
  hanging.delayMs = 20000;
  m_server->SetFault(SimInterface::ConfAnswer, hanging);
  ASSERT_EQ(m_outbox.Start(), 1);
  LogCapture log;
  ASSERT_TRUE(m_outbox.Queue(Answer(42, 1)));
  // Stop is called only after the log shows the POST has started.
  ASSERT_TRUE(WaitUntil([&] { return log.Has("sendCurlHttpRequest() isPostMode[true]"); }));
  m_outbox.Stop();  // the mail client closes with the send in flight
  // Stop returns only after the sender thread has logged its end.
  EXPECT_TRUE(log.Has("CAnswerOutbox::ThreadCallbackFunc():end!"));
  ASSERT_EQ(m_outbox.Pending().size(), 1u) << "a cancelled send stays in the outbox";
  // The file is the user's own (on Windows an access list, which Wine does not show).
  if (!velotest::IsWindows()) {
    // On POSIX systems, the file allows only owner read and write.
    EXPECT_EQ(fs::status(m_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The stored file must not contain the session id.
  EXPECT_EQ(velotest::Slurp(m_file).find(m_session), std::string::npos);
  }

  m_server->ClearFaults();
  m_server->ClearRequests();
  // A new outbox on the same file picks up the leftover answer and sends it once.
  CAnswerOutbox next(m_helper);  // the next start of the mail client
  Prepare(next);
  ASSERT_EQ(next.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return Empty(); }));
  next.Stop();
  EXPECT_EQ(Accepted(), (std::vector<std::pair<std::int64_t, int>>{{42, 1}}));
}

// Two outboxes share one file. The 100 ms delay makes their sends overlap, yet each of the six
// answers must be accepted exactly once and in order.
TEST_F(AnswerOutboxTest, TwoProcessesOfOneUserSendEachAnswerOnce) {
  SimFault slowish;
  slowish.delayMs = 100;  // sends overlap with the other sender's passes
  m_server->SetFault(SimInterface::ConfAnswer, slowish);
  m_bOnline = false;
  // The answers are queued offline and before either sender starts, so both senders see all six at
  // once.
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(m_outbox.Queue(Answer(i, 1)));
  CAnswerOutbox second(m_helper);
  Prepare(second);
  ASSERT_EQ(m_outbox.Start(), 1);
  ASSERT_EQ(second.Start(), 1);
  m_bOnline = true;
  m_outbox.Wake();
  second.Wake();
  ASSERT_TRUE(WaitUntil([&] { return Empty(); }));
  // m_outbox is stopped in TearDown.
  second.Stop();
  std::vector<std::pair<std::int64_t, int>> expected;
  for (int i = 1; i <= 6; ++i) expected.emplace_back(i, 1);
  EXPECT_EQ(Accepted(), expected);
}

// With the limit at 3 days, the 4-day-old answer is dropped with a log line and the 2-day-old one
// is sent.
TEST_F(AnswerOutboxTest, AnAnswerOlderThanTheLimitIsDroppedUnsent) {
  OutboxTimings t = m_outbox.GetTimings();
  t.maxAgeSeconds = 3 * 86400;
  m_outbox.SetTimings(t);
  ASSERT_TRUE(m_outbox.Queue(Answer(1, 1, os::UnixTime() - 4 * 86400)));
  ASSERT_TRUE(m_outbox.Queue(Answer(2, 1, os::UnixTime() - 2 * 86400)));
  LogCapture log;
  ASSERT_EQ(m_outbox.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return Empty(); }));
  EXPECT_TRUE(log.Has("eventid[1] ori_start[0] status[1] dropped: waiting since")) << log.Text();
  EXPECT_EQ(Accepted(), (std::vector<std::pair<std::int64_t, int>>{{2, 1}}));
}

// Each case writes a bad file. Pending() loads it, sets the original aside under a ".damaged-"
// name, and keeps any entries it could read. In the third case, the entry with a string userId is
// lost.
TEST_F(AnswerOutboxTest, ADamagedFileIsSetAsideAndWhatCanBeReadIsKept) {
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;
  } cases[] = {
      {"not JSON", "{\"answers\": [ {\"userId\": 10", 0},
      {"no list", "{\"answers\": 5}", 0},
      {"one answer damaged",
       "{\"answers\": [{\"userId\":1001,\"shareUserId\":0,\"eventId\":9,\"status\":1,\"ori_start\":0,"
       "\"givenAt\":1},{\"userId\":\"x\"}]}",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case leaves exactly one set-aside file to find.
    fs::remove_all(fs::path(m_file).parent_path());
    fs::create_directories(fs::path(m_file).parent_path());
    std::ofstream(m_file, std::ios::binary) << c.text;
    LogCapture log;
    const std::vector<OutboxAnswer> pending = m_outbox.Pending();
    EXPECT_EQ(pending.size(), c.kept);
    EXPECT_TRUE(log.Has("CAnswerOutbox::Load() damaged outbox")) << log.Text();
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(fs::path(m_file).parent_path()))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) aside.push_back(e.path().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(velotest::Slurp(aside[0]), c.text) << "the damaged file is kept as it was";
    // The outbox goes on working, the readable answer included.
    ASSERT_TRUE(m_outbox.Queue(Answer(11, 1)));
    // The one readable entry survives alongside the new answer: 1 + 1 = 2 in the third case.
    EXPECT_EQ(m_outbox.Pending().size(), c.kept + 1);
  }
}

// A missing key, 0, a negative value, a value with a suffix, and a number past the 64-bit range
// all give the default of 14 days. 30 and 1 are taken as they are.
TEST(AnswerMaxAge, ReadFromTheInterfaceFile) {
  velotest::MachineRoot root;
  const struct {
    const char* value;  // nullptr: no key
    std::int64_t days;
  } cases[] = {{nullptr, 14}, {"30", 30}, {"1", 1}, {"0", 14}, {"-5", 14}, {"7d", 14}, {"99999999999999999999", 14}};
  const std::string ini = root.path() + "RequestInterfaces.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // The INI is written with CRLF line endings.
    std::ofstream(ini, std::ios::binary) << "[Interface]\r\n"
                                         << (c.value ? std::string("AnswerMaxAgeDays=") + c.value + "\r\n" : "");
    CInterfaceFile file;
    file.SetFile(ini);
    EXPECT_EQ(file.GetAnswerMaxAgeDays(), c.days);
  }
}

}  // namespace
