// Helper process for the window tests.
//
//   child_window send <caption>
//       Finds the window (class "VeloTestWindow"), posts messages 0x7E9 with
//       (1,10), (2,20), (3,30), then sends, naming a window of its own as the
//       sender, the copy-data block "ping" (no terminator, dwData 7) and an
//       empty block (dwData 8). Prints the two procedure results; exit 0 when
//       everything was delivered.
//   child_window send-anonymous <caption>
//       Sends the block "anon" naming no sender window. Exit code: 10 + the
//       SendStatus, or 20 + status when the procedure answered non-zero.
//   child_window serve <caption>
//       Creates such a window that answers copy data with cbData * 1000 +
//       dwData (with dwData 99: the block's 32-bit FNV-1a hash), and ends
//       abruptly (no clean-up, like a crash) on message 0x7FF.
//   child_window post-as <uid> <handle>                       (POSIX)
//       Drops to user <uid>, then posts to the window through the library.
//       Exit code: the SendStatus.
//   child_window raw-as <uid> <socket path>                   (POSIX)
//       Drops to user <uid> and writes a well-formed post frame straight into
//       the window's socket, as a hostile program of another user would.
//       Exit code: the reply status (10 + status), 20 when nothing came back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "MessageLoop.h"
#include "Window.h"

namespace {

constexpr const char* kClass = "VeloTestWindow";

int Send(const std::string& caption) {
  auto& ws = os::WindowSystem::Default();
  const os::WindowHandle w = ws.FindWindow(kClass, caption);
  if (!w) {
    std::fprintf(stderr, "window not found\n");
    return 2;
  }
  for (int i = 1; i <= 3; ++i) {
    os::SendStatus st;
    if (!ws.PostMessage(w, 0x7E9, static_cast<std::uintptr_t>(i), i * 10, &st)) {
      std::fprintf(stderr, "post failed: %s\n", os::ToString(st));
      return 3;
    }
  }
  ws.RegisterWindowClass(kClass);
  auto self = ws.CreateWindow(kClass, "child_window sender", nullptr);
  if (!self) return 5;
  const char ping[4] = {'p', 'i', 'n', 'g'};
  const os::SendResult a = ws.SendCopyData(w, self->handle(), 7, ping, sizeof ping, 5000);
  const os::SendResult b = ws.SendCopyData(w, self->handle(), 8, nullptr, 0, 5000);
  std::printf("%ld %ld\n", static_cast<long>(a.result), static_cast<long>(b.result));
  return a.ok() && b.ok() ? 0 : 4;
}

int SendAnonymous(const std::string& caption) {
  auto& ws = os::WindowSystem::Default();
  const os::WindowHandle w = ws.FindWindow(kClass, caption);
  if (!w) return 2;
  const os::SendResult r = ws.SendCopyData(w, {}, 7, "anon", 4, 5000);
  return (r.result != 0 ? 20 : 10) + static_cast<int>(r.status);
}

int Serve(const std::string& caption) {
  auto& ws = os::WindowSystem::Default();
  ws.RegisterWindowClass(kClass);
  std::string error;
  auto window = ws.CreateWindow(kClass, caption,
                                [](std::uint32_t msg, std::uintptr_t, std::intptr_t, const os::CopyDataView* cd)
                                    -> std::intptr_t {
                                  if (msg == os::kWmCopyData && cd && cd->dwData == 99) {
                                    std::uint32_t h = 2166136261u;
                                    const auto* p = static_cast<const unsigned char*>(cd->lpData);
                                    for (std::uint32_t i = 0; i < cd->cbData; ++i) h = (h ^ p[i]) * 16777619u;
                                    return static_cast<std::intptr_t>(h);
                                  }
                                  if (msg == os::kWmCopyData && cd)
                                    return static_cast<std::intptr_t>(cd->cbData) * 1000 +
                                           static_cast<std::intptr_t>(cd->dwData);
                                  if (msg == 0x7FF) std::_Exit(9);
                                  return 0;
                                },
                                &error);
  if (!window) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  return os::RunMessageLoop();
}

#ifndef _WIN32

bool DropTo(const char* uidText) {
  const uid_t uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
  return ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

int PostAs(const char* uid, const char* handleText) {
  const os::WindowHandle w(std::strtoull(handleText, nullptr, 16));
  if (!DropTo(uid)) return 30;
  os::SendStatus st = os::SendStatus::Failed;
  os::WindowSystem::Default().PostMessage(w, 0x7E9, 5, 1, &st);
  return static_cast<int>(st);
}

int RawAs(const char* uid, const char* path) {
  if (!DropTo(uid)) return 30;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 21;
  // Header (magic "VWM1", kind 1 = post, 24 bytes) and body (msg, pad, wParam, lParam).
  std::uint32_t header[3] = {0x314D5756, 1, 24};
  struct {
    std::uint32_t msg, pad;
    std::uint64_t wParam;
    std::int64_t lParam;
  } body{0x7E9, 0, 6, 1};
  if (::write(fd, header, sizeof header) != sizeof header || ::write(fd, &body, sizeof body) != sizeof body) return 22;
  unsigned char reply[28];
  std::size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) return 20;
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t status;
  std::memcpy(&status, reply + 12, sizeof status);
  return 10 + static_cast<int>(status);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  if (mode == "send") return Send(argv[2]);
  if (mode == "send-anonymous") return SendAnonymous(argv[2]);
  if (mode == "serve") return Serve(argv[2]);
#ifndef _WIN32
  if (mode == "post-as" && argc >= 4) return PostAs(argv[2], argv[3]);
  if (mode == "raw-as" && argc >= 4) return RawAs(argv[2], argv[3]);
#endif
  return 64;
}
