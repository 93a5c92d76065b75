// Windows on POSIX: what their sockets and descriptions in the runtime
// folder must withstand (damaged or planted files, stalled senders, other
// users' processes), and what a window leaves behind.

#include "Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Time.h"
#include "WindowFixture.h"

namespace {

namespace fs = std::filesystem;
using ostest::kClass;
using ostest::PumpUntil;

class PosixWindowTest : public ostest::WindowTest {
 protected:
  std::string WindowsFolder() const { return root.path() + "run/windows/" + root.user() + "/"; }
  std::string SocketOf(os::WindowHandle w) const {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(w.value()));
    return WindowsFolder() + hex + ".sock";
  }
};

TEST_F(PosixWindowTest, AWindowsFilesGoWithIt) {
  auto w = Recorder("Files");
  const std::string sock = SocketOf(w->handle());
  EXPECT_TRUE(os::FileExists(sock));
  w.reset();
  EXPECT_FALSE(os::FileExists(sock));

  // A crashed process leaves its files; the first finder removes them.
  auto& processes = os::Processes::Default();
  const auto child = processes.Start(velotest::TestBinDir() + "os/child_window", {"serve", "Crashing"});
  ASSERT_TRUE(child.started) << child.error;
  os::WindowHandle served;
  PumpUntil([&] { return static_cast<bool>(served = ws.FindWindow(kClass, "Crashing")); });
  if (!served) processes.Terminate(child.pid);
  ASSERT_TRUE(served);
  EXPECT_TRUE(ws.PostMessage(served, 0x7FF, 0, 0));
  const auto exit = processes.WaitForExit(child.pid, 10000);
  if (!exit) processes.Terminate(child.pid);
  EXPECT_EQ(exit, 9);
  EXPECT_FALSE(ws.FindWindow(kClass, "Crashing"));
  auto left = os::ListDirectory(WindowsFolder());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "stale socket or description left behind";
}

TEST_F(PosixWindowTest, DamagedDescriptionDoesNotStopTheSearch) {
  auto w = Recorder("Odd");
  std::string info = SocketOf(w->handle());
  info.replace(info.size() - 5, 5, ".info");
  // A creation time no 64-bit integer holds, as a damaged or foreign file may have.
  for (const char* created : {"1e19", "18446744073709551615", "\"soon\""}) {
    SCOPED_TRACE(created);
    ASSERT_TRUE(os::WriteFileAtomic(info, std::string("{\"class\":\"") + kClass +
                                              "\",\"caption\":\"Odd\",\"created\":" + created + "}"));
    os::WindowHandle found;
    EXPECT_NO_THROW(found = ws.FindWindow(kClass, "Odd"));
    EXPECT_EQ(found, w->handle());
  }
}

TEST_F(PosixWindowTest, MessagesBetweenDifferentUsersAreRefusedAtBothEnds) {
  // Diagnostics arrive on the receiver's thread.
  std::mutex diagnosticsLock;
  std::vector<std::string> diagnosticsSeen;
  ws.SetDiagnosticHandler([&](const std::string& text) {
    std::lock_guard<std::mutex> guard(diagnosticsLock);
    diagnosticsSeen.push_back(text);
  });
  auto diagnostics = [&] {
    std::lock_guard<std::mutex> guard(diagnosticsLock);
    return diagnosticsSeen;
  };
  auto w = Recorder("Guarded");
  // Open the folders so that the other user gets as far as the socket itself:
  // only the credential checks stand in the way.
  for (std::string p = WindowsFolder(); p.size() >= root.path().size(); p = os::DirName(p.substr(0, p.size() - 1)))
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  const std::string sock = SocketOf(w->handle());
  const std::string hex = os::BaseName(sock).substr(0, 16);
  fs::permissions(sock, fs::perms::all, fs::perm_options::add);

  auto& processes = os::Processes::Default();
  auto run = [&](std::vector<std::string> args) -> std::optional<int> {
    const auto child = processes.Start(velotest::TestBinDir() + "os/child_window", args);
    if (!child.started) return std::nullopt;
    std::optional<int> exit;
    PumpUntil([&] { return (exit = processes.WaitForExit(child.pid, 0)).has_value(); }, 10000);
    if (!exit) processes.Terminate(child.pid);
    return exit;
  };
  // The library refuses to send to a window of another user...
  const auto sent = run({"post-as", "65534", hex});
  if (sent == 30) GTEST_SKIP() << "this test needs to run a process as another user (root)";
  EXPECT_EQ(sent, static_cast<int>(os::SendStatus::Denied));
  EXPECT_TRUE(diagnostics().empty()) << "the sender stopped before the window saw anything";
  // ...and the window refuses a hand-made message from one.
  EXPECT_EQ(run({"raw-as", "65534", sock}), 10 + 2);
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(received.empty());
  bool noted = false;
  for (const auto& d : diagnostics()) noted = noted || d.find("user 65534") != std::string::npos;
  EXPECT_TRUE(noted) << "the receiver reports the refused sender";
}

// Files planted in the windows folder under a description's name never hang
// or exhaust FindWindow: a FIFO, a link to an endless device, a description
// nested too deep for the reader.
TEST_F(PosixWindowTest, PlantedDescriptionsAreSkipped) {
  auto w = Recorder("Planted");
  ASSERT_EQ(::mkfifo((WindowsFolder() + "00000000000000a1.info").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (WindowsFolder() + "00000000000000a2.info").c_str()), 0);
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  ASSERT_TRUE(os::WriteFileAtomic(WindowsFolder() + "00000000000000a3.info", deep));
  ASSERT_TRUE(os::WriteFileAtomic(WindowsFolder() + "00000000000000a4.info",
                                  "{\"class\":" + std::string(5000, '{') + "}"));
  std::atomic<bool> done{false};
  os::WindowHandle found;
  std::thread finder([&] {
    found = ws.FindWindow(kClass, "Planted");
    done = true;
  });
  const bool ended = velotest::WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(10000));
  if (!ended) {
    // Unblock a finder stuck on the FIFO so that the test can end.
    const int fd = ::open((WindowsFolder() + "00000000000000a1.info").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  finder.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(found, w->handle());
}

std::size_t ResidentBytes() {
  const std::string status = velotest::Slurp("/proc/self/status");
  const auto pos = status.find("VmRSS:");
  return pos == std::string::npos ? 0 : std::stoul(status.substr(pos + 6)) * 1024;
}

// Senders that announce a large block and then stall hold no more memory than
// they sent, and are dropped after the idle bound.
TEST_F(PosixWindowTest, StalledSendersHoldLittleAndAreDropped) {
  auto w = Recorder("Stalled");
  const std::string sock = SocketOf(w->handle());
  struct Header {
    std::uint32_t magic = 0x314D5756;
    std::uint32_t kind = 2;
    std::uint32_t length = 24 + os::kMaxCopyDataBytes;
  } header;
  const std::size_t before = ResidentBytes();
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, &header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
    fds.push_back(fd);
  }
  PumpUntil([] { return false; }, 1000);
  const std::size_t after = ResidentBytes();
  EXPECT_LT(after, before + (std::size_t(64) << 20)) << "40 stalled senders made the receiver grow by "
                                                     << (after - before) / (1 << 20) << " MiB";
  // Every stalled sender is hung up on within the idle bound (and some slack).
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 15000), 1);
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  // The window still works.
  EXPECT_TRUE(ws.PostMessage(w->handle(), os::kWmUser, 1, 2));
}

}  // namespace
