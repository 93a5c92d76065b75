/*
 * Runs one worker thread per object at a time: StartThread creates per-run started and finished
 * events and the thread, ThreadEntry sets them around the subclass body, and WaitThreadEnd or
 * StopAndJoinThread join the thread and drop the events so another run can start. A process-wide
 * counter covers threads inside ThreadEntry.
 */
#include "ThreadBase.h"

#include <atomic>

#include <system_error>

#include "PluginLog.h"

CThreadBase::CThreadBase()
    : m_pStopEvent(os::KernelObjects::Default().CreateAnonymousEvent(false, false)) {}

CThreadBase::~CThreadBase() { StopAndJoinThread(); }

void CThreadBase::StopAndJoinThread() {
  std::lock_guard<std::mutex> g(m_control);
  if (m_thread.joinable()) {
    if (m_pStopEvent) m_pStopEvent->Set();
    m_thread.join();
  }
  m_pStartedEvent.reset();
  m_pFinishedEvent.reset();
}

int CThreadBase::StartThread(std::uint32_t param, std::uint32_t startWaitMs) {
  os::NamedEvent* started = nullptr;
  {
    std::lock_guard<std::mutex> g(m_control);
    // A started event that is still held means the last run was never collected, even if its
    // thread has already ended.
    if (m_pStartedEvent) {
      LOG_ERROR("thread can not start again before thread stop!");
      return 0;
    }
    auto& objects = os::KernelObjects::Default();
    auto startedEvent = objects.CreateAnonymousEvent(false, false);
    auto finishedEvent = objects.CreateAnonymousEvent(false, false);
    if (!startedEvent || !finishedEvent || !m_pStopEvent) {
      LOG_ERROR("Create thread fail!");
      return 0;
    }
    m_nParam = param;
    try {
      // The thread gets raw event pointers; the events stay owned by this object until the run is
      // collected.
      m_thread = std::thread(&CThreadBase::ThreadEntry, this, startedEvent.get(), finishedEvent.get(), param);
    } catch (const std::system_error&) {
      LOG_ERROR("Create thread fail!");
      return 0;
    }
    started = startedEvent.get();
    m_pStartedEvent = std::move(startedEvent);
    m_pFinishedEvent = std::move(finishedEvent);
  }
  // The started event lives until WaitThreadEnd collects the run, which needs
  // the thread to have ended, so the pointer stays valid here.
  if (started->Wait(startWaitMs) != os::WaitResult::Signaled) LOG_WARN("start time is too long");
  return 1;
}

int CThreadBase::WaitThreadEnd(std::uint32_t timeoutMs) {
  std::lock_guard<std::mutex> g(m_control);
  if (!m_pFinishedEvent) return 0;
  // The lock is held during the wait, so StartThread and StopAndJoinThread block until it returns.
  if (m_pFinishedEvent->Wait(timeoutMs) != os::WaitResult::Signaled) return 0;
  if (m_thread.joinable()) m_thread.join();  // only the end-of-thread hook is left
  m_pStartedEvent.reset();
  m_pFinishedEvent.reset();
  return 1;
}

namespace {
std::atomic<int> g_runningThreads{0};
}  // namespace

int CThreadBase::RunningThreadCount() { return g_runningThreads.load(); }

bool CThreadBase::HasPendingRun() {
  std::lock_guard<std::mutex> g(m_control);
  return m_pStartedEvent != nullptr;
}

int CThreadBase::WaitThreadEndBounded(std::uint32_t limitMs) {
  constexpr std::uint32_t kStepMs = 100;
  for (std::uint32_t waited = 0;; waited += kStepMs) {
    if (!HasPendingRun() || WaitThreadEnd(kStepMs)) return 1;
    // With limitMs 250 the loop waits at 0, 100, 200 and 300 ms counted, returning 0 after about
    // 400 ms.
    if (waited >= limitMs) return 0;
  }
}

void CThreadBase::ThreadEntry(CThreadBase* self, os::NamedEvent* started, os::NamedEvent* finished,
                              std::uint32_t param) {
  ++g_runningThreads;
  started->Set();
  self->ThreadCallbackFunc(param);
  // Finished is set before OnThreadEnd, so WaitThreadEnd's join still waits for that hook; the
  // counter drops only after it.
  finished->Set();
  self->OnThreadEnd();
  --g_runningThreads;
}
