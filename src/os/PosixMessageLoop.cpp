// The message loop on POSIX: Qt's event loop, which the window hub feeds
// (PosixWindowHub.cpp). The os layer keeps its own list of the thread's loops
// so that a quit request ends exactly those, innermost first. A program with
// Qt widgets makes its QApplication before its first window or loop; any
// other gets a QCoreApplication from here.

#include "MessageLoop.h"

#include <algorithm>
#include <clocale>
#include <string>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "Time.h"
#include "posix/LoopDetail.h"

namespace os {

namespace {

struct ThreadLoops {
  std::vector<QEventLoop*> loops;
  bool quit = false;
  int code = 0;
};

thread_local ThreadLoops t_loops;

// Polling period of a nested loop's condition.
constexpr int kConditionPollMs = 5;

}  // namespace

namespace detail {

bool EnsureApplication() {
  if (QCoreApplication::instance()) return true;
  // Made once and kept for the rest of the process: Qt keeps state in it
  // that its loops and timers use, and destroying it among the static
  // destructors would find Qt's own state gone. The arguments must outlive it.
  static int argc = 1;
  static char name[] = "velo";
  static char* argv[] = {name, nullptr};
  // Static storage, constructed in place and never destroyed.
  alignas(QCoreApplication) static unsigned char storage[sizeof(QCoreApplication)];
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!QCoreApplication::instance()) {
    // Qt adopts the environment's locale; the program keeps the one it has.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    ::new (static_cast<void*>(storage)) QCoreApplication(argc, argv);
    std::setlocale(LC_ALL, locale.c_str());
  }
  return QCoreApplication::instance() != nullptr;
}

bool ExecLoop(QEventLoop& loop) {
  if (t_loops.quit) return false;
  t_loops.loops.push_back(&loop);
  loop.exec(QEventLoop::AllEvents);
  auto& loops = t_loops.loops;
  loops.erase(std::remove(loops.begin(), loops.end(), &loop), loops.end());
  return true;
}

bool QuitPending() { return t_loops.quit; }

}  // namespace detail

int RunMessageLoop() {
  if (!t_loops.quit && detail::EnsureApplication()) {
    QEventLoop loop;
    detail::ExecLoop(loop);
  }
  const int code = t_loops.code;
  t_loops.quit = false;
  t_loops.code = 0;
  return code;
}

LoopEnd RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  if (t_loops.quit) return LoopEnd::Quit;
  if (done && done()) return LoopEnd::Done;
  if (!detail::EnsureApplication()) return LoopEnd::TimedOut;
  const std::uint64_t deadline = MonotonicMillis() + timeoutMs;
  QEventLoop loop;
  LoopEnd end = LoopEnd::TimedOut;
  QTimer poll;
  poll.setInterval(kConditionPollMs);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done && done()) {
      end = LoopEnd::Done;
      loop.exit(0);
    } else if (MonotonicMillis() >= deadline) {
      loop.exit(0);
    }
  });
  poll.start();
  detail::ExecLoop(loop);
  if (t_loops.quit) return LoopEnd::Quit;
  if (end != LoopEnd::Done && done && done()) return LoopEnd::Done;
  return end;
}

void QuitMessageLoop(int code) {
  t_loops.quit = true;
  t_loops.code = code;
  for (QEventLoop* loop : t_loops.loops) loop->exit(0);
}

}  // namespace os
