#include "HeartBeat.h"

#include <atomic>
#include <exception>
#include <memory>

#include <json/json.h>

#include "LumenHttpRequest.h"
#include "PluginLog.h"
#include "ServiceSecrets.h"
#include "Text.h"
#include "Time.h"

namespace {
// Seconds since 1970 of the last session line, shared by all heartbeats.
std::atomic<std::int64_t> g_lastSessionLine{0};
}  // namespace

CHeartBeat::CHeartBeat() = default;

CHeartBeat::~CHeartBeat() {
  if (!m_bStopRequested) StopHeartBeat();
  StopAndJoinThread();
}

void CHeartBeat::ResetSessionLogClock() { g_lastSessionLine = 0; }

void CHeartBeat::Init(const std::string& url, const std::string& sessionId, std::int32_t userId) {
  {
    std::lock_guard<std::mutex> guard(m_dataLock);
    m_strUrl = url;
    m_strSessionId = sessionId;
    m_nUserId = userId;
    m_strBody.clear();
  }
  LOG_INFO("CHeartBeat::Init(%s,%s,%d)", url.c_str(), kSecretMask, userId);
}

int CHeartBeat::StartHeartBeat() {
  LOG_INFO("CHeartBeat::StartHeartBeat()");
  m_bSessionDisabled = false;
  if (CLumenHttpRequest::AllTransfersCancelled()) return 0;  // the process is ending
  // The earlier run is collected first, and its stop request stands until it
  // has: cleared any earlier, an old thread still in a send would carry on.
  WaitThreadEnd(1000);
  if (!HasPendingRun()) m_bStopRequested = false;
  return StartThread(0, 1000);  // refused while the earlier thread runs
}

void CHeartBeat::StopHeartBeat() {
  LOG_INFO("CHeartBeat::StopHeartBeat()");
  // The flag also cancels a send in progress (the thread's transfer scope).
  m_bStopRequested = true;
  GetStopEvent().Set();
  if (!WaitThreadEndBounded(kStopWaitMs)) LOG_ERROR("CHeartBeat::StopHeartBeat() thread has not ended");
  m_bSessionDisabled = true;
}

void CHeartBeat::RequestStop() {
  m_bStopRequested = true;
  GetStopEvent().Set();
  m_bSessionDisabled = true;
}

std::string CHeartBeat::GetUrl() {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_strUrl;
}

std::int32_t CHeartBeat::GetUserId() {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_nUserId;
}

bool CHeartBeat::sendHeartBeatRequest() {
  // A copy of what Init wrote: Init may run on another thread.
  std::string url, sessionId, body;
  std::int32_t userId;
  {
    std::lock_guard<std::mutex> guard(m_dataLock);
    url = m_strUrl;
    sessionId = m_strSessionId;
    body = m_strBody;
    userId = m_nUserId;
  }
  CLumenHttpRequest request(url, body);
  request.AddHeader("Content-Type", "application/x-www-form-urlencoded");
  if (body.empty()) {
    request.SetParam(sessionId, "session_id");
    request.SetParam(std::to_string(userId), "user_id");
    body = request.BuildParamString();
    request.SetUrlAndBody(url, body);
    std::lock_guard<std::mutex> guard(m_dataLock);
    if (m_strSessionId == sessionId && m_nUserId == userId) m_strBody = body;
  }
  std::string response;
  request.sendCurlHttpRequest(true, response);
  if (response.empty()) return false;

  const std::string text = os::Utf8ToAnsi(response).value_or(response);
  // Only what one log line can show is masked.
  const std::string logged = MaskSecretsForLogCut(text, PluginLog::kLineBufferSize, {sessionId});
  Json::Value root;
  bool parsed = false;
  try {
    parsed = Json::Reader().parse(text, root);
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than it allows: not JSON for us.
  }
  if (!parsed) {
    LOG_ERROR("CHeartBeat::sendHeartBeatRequest() parse JSON fail[%s]", logged.c_str());
    return false;
  }
  // Only an object with an integral "code" of 0 counts: anything else is not
  // the service's acceptance. (isInt64 first: reading a number out of that
  // range throws.)
  if (root.isObject() && root.isMember("code") && root["code"].isInt64() && root["code"].asInt64() == 0) {
    LOG_INFO("CHeartBeat req succ!");
    return true;
  }
  LOG_ERROR("CHeartBeat::sendHeartBeatRequest() request fail[%s]", logged.c_str());
  return false;
}

void CHeartBeat::WaitForStop(std::uint32_t ms) {
  os::NamedEvent& stop = GetStopEvent();
  stop.Reset();
  if (m_bStopRequested) return;
  stop.Wait(ms);
}

std::uint32_t CHeartBeat::ThreadCallbackFunc(std::uint32_t) {
  // A stop request also ends a send in progress.
  const CTransferScope scope(&m_bStopRequested);
  LOG_INFO("CHeartBeat::ThreadCallbackFunc():start");
  while (!m_bStopRequested) {
    m_nRetryCount = 0;
    bool sent = sendHeartBeatRequest();
    while (!sent) {
      if (m_nRetryCount >= kMaxRetries || m_bStopRequested) {
        LOG_INFO("CHeartBeat::ThreadCallbackFunc(): sendHeartBeatRequest FAILED!");
        LOG_INFO("CHeartBeat::ThreadCallbackFunc():end!");
        return 0;
      }
      WaitForStop(m_intervals.retryIntervalMs);
      if (m_bStopRequested) continue;  // a stop ends the round without one more send
      sent = sendHeartBeatRequest();
      if (!sent) ++m_nRetryCount;
    }
    if (m_onSuccess) m_onSuccess();
    WriteSessionLogLine();
    WaitForStop(m_intervals.sendIntervalMs);
  }
  LOG_INFO("CHeartBeat::ThreadCallbackFunc():end!");
  return 0;
}

void CHeartBeat::OnThreadEnd() {
  m_bStopRequested = true;
  m_bSessionDisabled = true;
}

void CHeartBeat::WriteSessionLogLine() {
  const std::int64_t now = os::UnixTime();
  std::int64_t last = g_lastSessionLine.load();
  // A clock that went backwards writes nothing.
  if (now - last < kSessionLineSeconds) return;
  if (!g_lastSessionLine.compare_exchange_strong(last, now)) return;
  const os::LocalTime t = os::Now();
  LOG_INFO("========== [%d-%02d-%02d] sessionId=%s", t.year, t.month, t.day, kSecretMask);
}
