// The heartbeat against the meeting-service stand-in over HTTPS, with short
// intervals: steady success, giving up, stop during the long wait, double start.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "HeartBeat.h"
#include "LumenHttpRequest.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "Scramble.h"
#include "SimMeetingServer.h"

namespace {

using namespace std::chrono_literals;
using platformtest::LogCapture;
using velosim::SimInterface;

// Tests CHeartBeat against a local SimMeetingServer over HTTPS. After Init with the URL, session
// and user id, StartHeartBeat runs a thread that posts form-encoded session_id and user_id, here
// with intervals of {150, 50} ms. Start returns 1, or 0 while a run is still active.
// IsSessionEnabled is true from Start until StopHeartBeat or until four sends in a row have
// failed. Stop wakes any wait, cancels an in-flight send and collects the thread, so a later Start
// succeeds. The tests check the requests the server recorded and the log lines that LogCapture
// gathers. ResetSessionLogClock makes the hourly session line due in every test.
class HeartBeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    ASSERT_TRUE(m_server.Start());
    CLumenHttpRequest::SetCABundle(m_server.CaBundlePath());
    CLumenHttpRequest::SetCookieFile(m_root.path() + "cookie.txt");
    velosim::SimAccount account;
    account.account = "alice";
    account.password = "pw";
    account.userId = 1001;
    m_server.AddAccount(account);
    m_session = m_server.IssueSession("alice");
    m_heartBeat.SetIntervals({150, 50});
    // Init must come before StartHeartBeat, which the tests call themselves.
    m_heartBeat.Init(m_server.UrlOf(SimInterface::HeartBeat), m_session, 1001);
    // Resetting the clock makes the hourly masked session line due during this test.
    CHeartBeat::ResetSessionLogClock();
  }
  // Heartbeats are not stopped here: every test stops its own run.
  void TearDown() override { CLumenHttpRequest::SetCABundle(""); }


  velotest::MachineRoot m_root;
  velosim::SimMeetingServer m_server;
  std::string m_session;
  CHeartBeat m_heartBeat;
};

TEST_F(HeartBeatTest, AcceptedHeartbeatsKeepTheSessionEnabled) {
  LogCapture log;
  EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  // The session is checked only after three accepted sends.
  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::HeartBeat, 3, 10s));
  EXPECT_TRUE(m_heartBeat.IsSessionEnabled());

  for (const auto& r : m_server.RequestsTo(SimInterface::HeartBeat)) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "session_id=" + m_session + "&user_id=1001");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  }
  m_heartBeat.StopHeartBeat();
  EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
  // 400 ms is well past the 150 ms interval, so any send after Stop would be counted.
  const std::size_t sent = m_server.CountOf(SimInterface::HeartBeat);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(m_server.CountOf(SimInterface::HeartBeat), sent);

  const std::string text = log.Text();
  EXPECT_NE(text.find("CHeartBeat::StartHeartBeat()"), std::string::npos);
  EXPECT_NE(text.find("CHeartBeat::ThreadCallbackFunc():start"), std::string::npos);
  EXPECT_NE(text.find("CHeartBeat req succ!"), std::string::npos);
  EXPECT_NE(text.find("CHeartBeat::ThreadCallbackFunc():end!"), std::string::npos);
  EXPECT_NE(text.find("CHeartBeat::StopHeartBeat()"), std::string::npos);
  // The hourly session line: once, and masked.
  const std::string line = "] sessionId=******";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
  EXPECT_EQ(text.find(m_session), std::string::npos);
  EXPECT_EQ(text.find(ScrambleText(m_session)), std::string::npos);
}

struct RejectCase {
  const char* name;
  velosim::SimFault fault;
  const char* logLine;
};

// Each fault applies to every request. So each case ends after exactly four failed sends, with the
// session disabled and the thread ended.
TEST_F(HeartBeatTest, FourRejectedSendsEndTheThreadAndDisableTheSession) {
  velosim::SimFault code1;
  code1.code = 1;
  velosim::SimFault garbage;
  garbage.garbage = "<html>maintenance</html>";
  velosim::SimFault dropped;
  dropped.drop = true;
  // Replies that make the JSON library throw: nesting beyond its limit, a
  // code outside the 64-bit signed range.
  velosim::SimFault deep;
  // This builds 1500 nested arrays.
  deep.garbage = std::string(1500, '[') + std::string(1500, ']');
  velosim::SimFault huge;
  huge.garbage = "{\"code\":18446744073709551615}";
  const RejectCase cases[] = {
      {"code 1", code1, "CHeartBeat::sendHeartBeatRequest() request fail[{\"code\":1"},
      {"garbage", garbage, "CHeartBeat::sendHeartBeatRequest() parse JSON fail[<html>maintenance</html>]"},
      {"too deep", deep, "CHeartBeat::sendHeartBeatRequest() parse JSON fail[[[[["},
      {"huge code", huge, "CHeartBeat::sendHeartBeatRequest() request fail[{\"code\":18446744073709551615}]"},
      {"dropped", dropped, "CHeartBeat::ThreadCallbackFunc(): sendHeartBeatRequest FAILED!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    m_server.ClearRequests();
    m_server.SetFault(SimInterface::HeartBeat, c.fault);
    ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
    EXPECT_TRUE(m_heartBeat.IsSessionEnabled());
    ASSERT_TRUE(velotest::WaitUntil([&] { return !m_heartBeat.IsSessionEnabled(); }));
    // The pause gives a fifth send time to show up if the thread had not ended.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_server.CountOf(SimInterface::HeartBeat), 4u);
    EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
    EXPECT_TRUE(log.Has(c.logLine));
    EXPECT_TRUE(log.Has("CHeartBeat::ThreadCallbackFunc(): sendHeartBeatRequest FAILED!"));
    EXPECT_TRUE(log.Has("CHeartBeat::ThreadCallbackFunc():end!"));
    // Stop collects the ended thread, so the next case's StartHeartBeat returns 1.
    m_heartBeat.StopHeartBeat();
  }
}

TEST_F(HeartBeatTest, StopDuringTheLongWaitEndsAtOnce) {
  // With 60 s waits, Stop has to interrupt the wait, or the test would hang.
  m_heartBeat.SetIntervals({60000, 60000});
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::HeartBeat, 1, 10s));
  m_heartBeat.StopHeartBeat();
  EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
  EXPECT_EQ(m_server.CountOf(SimInterface::HeartBeat), 1u);
  // The thread was collected by the stop: a new run starts at once.
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::HeartBeat, 2, 10s));
  m_heartBeat.StopHeartBeat();
}

TEST_F(HeartBeatTest, SecondStartWithoutStopIsRefusedButSessionStaysEnabled) {
  LogCapture log;
  m_heartBeat.SetIntervals({60000, 60000});
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::HeartBeat, 1, 10s));
  // A second Start returns 0 and logs, but leaves the running session enabled.
  EXPECT_EQ(m_heartBeat.StartHeartBeat(), 0);
  EXPECT_TRUE(log.Has("thread can not start again before thread stop!"));
  EXPECT_TRUE(m_heartBeat.IsSessionEnabled());
  m_heartBeat.StopHeartBeat();
  EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
}

// The first send is rejected, so the thread enters a 60 s retry wait. Stop must end it with no
// second send.
TEST_F(HeartBeatTest, StopDuringARetryWaitEndsWithoutAnotherSend) {
  m_heartBeat.SetIntervals({60000, 60000});
  velosim::SimFault code1;
  code1.code = 1;
  m_server.SetFault(SimInterface::HeartBeat, code1);
  LogCapture log;
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  // The rejection is logged just before the thread enters its retry wait.
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("CHeartBeat::sendHeartBeatRequest() request fail["); }));
  // Gives the thread time to enter its retry wait after logging the rejection.
  std::this_thread::sleep_for(200ms);
  m_heartBeat.StopHeartBeat();
  EXPECT_EQ(m_server.CountOf(SimInterface::HeartBeat), 1u);
  EXPECT_TRUE(log.Has("CHeartBeat::ThreadCallbackFunc(): sendHeartBeatRequest FAILED!"));
  EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
  EXPECT_EQ(m_heartBeat.StartHeartBeat(), 1);  // collected
  m_heartBeat.StopHeartBeat();
}

// The server holds the reply for 5 s. Stop must cancel the send and return within 3.5 s, with the
// thread already ended.
TEST_F(HeartBeatTest, StopDuringASendCancelsItAndReturnsOnlyWhenTheThreadHasEnded) {
  velosim::SimFault slow;
  slow.delayMs = 5000;
  m_server.SetFault(SimInterface::HeartBeat, slow);
  LogCapture log;
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  // The service holds the answer: the send is in progress.
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("sendCurlHttpRequest() isPostMode[true]"); }));
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  m_heartBeat.StopHeartBeat();
  // Well before the service's answer: the send was cancelled, and the thread
  // had ended when the stop returned.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_TRUE(log.Has("CHeartBeat::ThreadCallbackFunc():end!"));
  EXPECT_FALSE(log.Has("CHeartBeat req succ!"));
  EXPECT_FALSE(m_heartBeat.IsSessionEnabled());
  // Exactly one POST was started: the cancelled send was not retried.
  EXPECT_EQ(log.Count("sendCurlHttpRequest() isPostMode[true]"), 1u);
  // Faults are cleared so the restarted run is not slowed by the 5 s delay.
  m_server.ClearFaults();
  EXPECT_EQ(m_heartBeat.StartHeartBeat(), 1);  // the run was collected
  m_heartBeat.StopHeartBeat();
}

// Only the first send is slow (1.5 s). Stop, Init with a fresh session and Start follow during
// that send.
TEST_F(HeartBeatTest, RestartDuringASlowSendLeavesOneThreadWithTheNewSession) {
  velosim::SimFault slow;
  slow.delayMs = 1500;
  slow.times = 1;
  m_server.SetFault(SimInterface::HeartBeat, slow);
  LogCapture log;
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("sendCurlHttpRequest() isPostMode[true]"); }));
  std::this_thread::sleep_for(200ms);
  // Stop, Init and Start as RestartHeartBeat and the login thread do.
  m_heartBeat.StopHeartBeat();
  const std::string fresh = m_server.IssueSession("alice");
  m_heartBeat.Init(m_server.UrlOf(SimInterface::HeartBeat), fresh, 1001);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_EQ(m_heartBeat.StartHeartBeat(), 1);
  std::size_t withFresh = 0, withOld = 0;
  auto count = [&] {
    withFresh = withOld = 0;
    for (const auto& r : m_server.RequestsTo(SimInterface::HeartBeat))
      (r.params.at("session_id") == fresh ? withFresh : withOld)++;
  };
  // The new session goes out, however long a loaded machine takes to send it.
  EXPECT_TRUE(velotest::WaitUntil([&] { count(); return withFresh >= 2; }, 20000ms));
  m_heartBeat.StopHeartBeat();
  const auto elapsed = std::chrono::steady_clock::now() - restarted;
  count();
  // The cancelled send is the only one with the old session; one thread sends
  // at most one heartbeat per 150 ms (a slow machine only sends fewer).
  EXPECT_LE(withOld, 1u);
  // Example: 1 s after the restart, 1000 / 150 = 6, so at most 7 fresh sends. More than that would
  // mean two threads were sending.
  EXPECT_LE(withFresh, static_cast<std::size_t>(elapsed / 150ms) + 1);
}

}  // namespace
