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
  m_strUrl = url;
  m_strSessionId = sessionId;
  m_nUserId = userId;
  m_strBody.clear();
  LOG_INFO("CHeartBeat::Init(%s,%s,%d)", url.c_str(), kSecretMask, userId);
}

int CHeartBeat::StartHeartBeat() {
  LOG_INFO("CHeartBeat::StartHeartBeat()");
  m_bSessionDisabled = false;
  m_bStopRequested = false;
  WaitThreadEnd(1000);
  return StartThread(0, 1000);
}

void CHeartBeat::StopHeartBeat() {
  LOG_INFO("CHeartBeat::StopHeartBeat()");
  m_bStopRequested = true;
  GetStopEvent().Set();
  WaitThreadEnd(1000);
  m_bSessionDisabled = true;
}

bool CHeartBeat::sendHeartBeatRequest() {
  CLumenHttpRequest request(m_strUrl, m_strBody);
  request.AddHeader("Content-Type", "application/x-www-form-urlencoded");
  if (m_strBody.empty()) {
    request.SetParam(m_strSessionId, "session_id");
    request.SetParam(std::to_string(m_nUserId), "user_id");
    m_strBody = request.BuildParamString();
    request.SetUrlAndBody(m_strUrl, m_strBody);
  }
  std::string response;
  request.sendCurlHttpRequest(true, response);
  if (response.empty()) return false;

  const std::string text = os::Utf8ToAnsi(response).value_or(response);
  const std::string logged = MaskSecretsForLog(text, {m_strSessionId});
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
      sent = sendHeartBeatRequest();
      if (!sent) ++m_nRetryCount;
    }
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
