#include "UpdateStop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  return !g_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stop; });
}
