#include "SimHttp.h"

#include <httplib.h>

#include <chrono>

namespace velosim {

std::uint16_t ListenOnLoopback(httplib::Server& server, std::uint16_t port, std::thread& thread,
                               std::string* error) {
  const int bound = port ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    if (error) *error = "cannot bind 127.0.0.1";
    return 0;
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  // 500 polls of 10 ms give the server about five seconds to start.
  for (int k = 0; k < 500 && !server.is_running(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server.is_running()) {
    if (error) *error = "server did not start";
    // On failure the thread is stopped and joined, so the caller gets it back finished.
    server.stop();
    thread.join();
    return 0;
  }
  return static_cast<std::uint16_t>(bound);
}

}  // namespace velosim
