#pragma once
// Runs a function on another thread: ownership of a mutex is per thread, so
// a test sees another holder's view this way.

#include <thread>

namespace ostest {

// Runs `fn` on another thread and returns its result.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

}  // namespace ostest
