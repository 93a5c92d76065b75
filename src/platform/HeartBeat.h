#pragma once
// Keeps the user's service session alive: one heartbeat every five minutes on
// a worker thread, up to three retries a minute apart; when the service stops
// answering the session counts as disabled until the next start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ThreadBase.h"

// Waits of the heartbeat thread. Production keeps the defaults; tests shorten them.
struct HeartBeatIntervals {
  std::uint32_t sendIntervalMs = 300000;  // between two successful heartbeats
  std::uint32_t retryIntervalMs = 60000;  // between a failed heartbeat and its retry
};

class CHeartBeat : public CThreadBase {
 public:
  // Three retries after the first failed send of a round.
  static constexpr std::uint32_t kMaxRetries = 3;
  static constexpr std::int64_t kSessionLineSeconds = 3600;
  // Longest wait of StopHeartBeat for the thread; a send in progress is
  // cancelled, so the thread normally ends within about a second.
  static constexpr std::uint32_t kStopWaitMs = 5000;

  CHeartBeat();
  ~CHeartBeat() override;

  // The callers stop the heartbeat first; a thread that still runs reads the
  // values under a lock and takes the new ones with its next send.
  void Init(const std::string& url, const std::string& sessionId, std::int32_t userId);
  // 1 when the heartbeat thread was started; 0 while an earlier thread still
  // runs (its stop request stays in force) or when the process is ending.
  int StartHeartBeat();
  // Returns when the thread has ended (a send in progress is cancelled), or
  // after kStopWaitMs at most.
  void StopHeartBeat();
  // The first half of StopHeartBeat without its wait: the thread is asked to
  // end and the session counts as disabled at once; a later StopHeartBeat or
  // StartHeartBeat collects the thread.
  void RequestStop();
  bool sendHeartBeatRequest();
  bool IsSessionEnabled() const { return !m_bSessionDisabled; }

  // Called on the heartbeat thread after each accepted heartbeat. Set before
  // the first start.
  void SetOnSuccess(std::function<void()> onSuccess) { m_onSuccess = std::move(onSuccess); }
  void SetIntervals(const HeartBeatIntervals& intervals) { m_intervals = intervals; }
  const HeartBeatIntervals& GetIntervals() const { return m_intervals; }
  std::string GetUrl();
  std::int32_t GetUserId();

  // The hourly session line is process-wide; tests start it afresh.
  static void ResetSessionLogClock();

 protected:
  std::uint32_t ThreadCallbackFunc(std::uint32_t param) override;
  void OnThreadEnd() override;

 private:
  void WriteSessionLogLine();
  // Resets the stop event and waits on it; returns at once when a stop was
  // requested before the reset (its signal would otherwise be lost).
  void WaitForStop(std::uint32_t ms);

  std::mutex m_dataLock;  // guards the four values below
  std::string m_strUrl;
  std::string m_strSessionId;
  std::string m_strBody;
  std::int32_t m_nUserId = -1;
  std::uint32_t m_nRetryCount = 0;
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bSessionDisabled{true};
  HeartBeatIntervals m_intervals;
  std::function<void()> m_onSuccess;
};
