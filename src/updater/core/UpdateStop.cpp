/*
 * A process-wide stop flag guarded by one mutex, with a condition variable that wakes every
 * sleeper as soon as RequestUpdateStop sets it; UpdateHoldPoint builds its test pause on the same
 * interruptible sleep.
 */
#include "UpdateStop.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "FileSystem.h"
#include "Time.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;

}  // namespace

void RequestUpdateStop() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_stop = true;
  }
  g_cv.notify_all();
}

bool UpdateStopRequested() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_stop;
}

void ResetUpdateStop() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_stop = false;
}

bool SleepUnlessStopped(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_lock);
  // The predicate rechecks the flag after each wake, so spurious wakeups do not end the sleep
  // early; wait_for yields true when the flag is set, hence the negation.
  return !g_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stop; });
}

void UpdateHoldPoint(const char* point) {
  const char* at = std::getenv("VELO_UPDATE_HOLD_AT");
  const char* file = std::getenv("VELO_UPDATE_HOLD_FILE");
  if (!at || !file || !*file || std::strcmp(at, point) != 0) return;
  if (!os::WriteFileAtomic(file, point)) return;
  const std::uint64_t end = os::MonotonicMillis() + 60000;
  while (os::FileExists(file) && os::MonotonicMillis() < end)
    if (!SleepUnlessStopped(10)) return;
}
