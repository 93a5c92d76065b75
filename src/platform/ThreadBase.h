#pragma once
// The worker-thread base of the platform: a subclass supplies the body, the
// base starts the thread, reports when it has begun and ended, and gives the
// body a stop event to wait on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "KernelObjects.h"

class CThreadBase {
 public:
  CThreadBase();
  // Closes what is still open. A thread that still runs is asked to stop and
  // waited for, so it never outlives the object it works on.
  virtual ~CThreadBase();
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // 1 when a thread was created, else 0 (also while an earlier run has not
  // been collected by WaitThreadEnd).
  int StartThread(std::uint32_t param, std::uint32_t startWaitMs);
  // 0 when the thread did not end in time (or none was started); otherwise
  // collects it so that the object can start again, and returns 1.
  int WaitThreadEnd(std::uint32_t timeoutMs);
  // True while a run has been started and not yet collected by WaitThreadEnd.
  bool HasPendingRun();
  // Waits for the thread's end in steps of WaitThreadEnd, at most `limitMs`
  // in all; 1 when it ended (or none ran).
  int WaitThreadEndBounded(std::uint32_t limitMs);

  // Worker threads of this kind now running in the process (all objects):
  // a library must not be unloaded while one still runs its code.
  static int RunningThreadCount();

 protected:
  // The thread body.
  virtual std::uint32_t ThreadCallbackFunc(std::uint32_t param) = 0;
  // Runs on the worker thread after the body has returned.
  virtual void OnThreadEnd() = 0;

  // Auto-reset; lives as long as the object.
  os::NamedEvent& GetStopEvent() { return *m_pStopEvent; }
  // For subclass destructors: signals the stop event and waits for a thread
  // that still runs (its body belongs to the subclass being destroyed).
  void StopAndJoinThread();

 private:
  static void ThreadEntry(CThreadBase* self, os::NamedEvent* started, os::NamedEvent* finished,
                          std::uint32_t param);

  std::mutex m_control;  // serialises start, collection and destruction
  std::thread m_thread;
  std::unique_ptr<os::NamedEvent> m_pStartedEvent;
  std::unique_ptr<os::NamedEvent> m_pFinishedEvent;
  std::unique_ptr<os::NamedEvent> m_pStopEvent;
  std::uint32_t m_nParam = 0;
};
