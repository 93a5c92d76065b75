#pragma once
// What the HTTP stand-ins share: serving on loopback from a thread of their own.

#include <cstdint>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace velosim {

// Binds `server` to 127.0.0.1 (`port`, or a free one when 0) and serves it on
// `thread`, waiting up to 5 s for it to run. The bound port, or 0 with the
// reason in *error (the thread is then already collected).
std::uint16_t ListenOnLoopback(httplib::Server& server, std::uint16_t port, std::thread& thread,
                               std::string* error);

}  // namespace velosim
