// Windows only: a receiver knows a copy-data sender only by the window the
// sender names, so a block from another thread or process naming no window
// is refused (on POSIX the connection itself tells who sends). Under Wine
// there is one user: another user's window cannot be tried here.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MachineRoot.h"
#include "Process.h"
#include "../WindowFixture.h"

// The oversized block below is sent raw: this layer's own senders refuse it.
#include <windows.h>
#undef CreateWindow
#undef FindWindow
#undef PostMessage

namespace {

using ostest::kClass;
using ostest::PumpUntil;

class WindowSenderTest : public ostest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ws.SetDiagnosticHandler([this](const std::string& text) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_diagnostics.push_back(text);
    });
  }
  bool Reported(const std::string& part) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& d : m_diagnostics)
      if (d.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_diagnostics;
};

TEST_F(WindowSenderTest, BlocksNamingNoSenderWindowAreRefusedFromOtherThreadsAndProcesses) {
  auto w = Recorder("Anonymous", 77);

  // Another thread of this process.
  std::atomic<bool> done{false};
  os::SendResult fromThread;
  std::thread sender([&] {
    fromThread = ws.SendCopyData(w->handle(), os::WindowHandle(0x1234), 0, "x", 1, 5000);
    done = true;
  });
  const bool finished = PumpUntil([&] { return done.load(); });
  sender.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(fromThread.result, 0) << "the procedure's answer came back";

  // Another process.
  auto& processes = os::Processes::Default();
  const auto child = processes.Start(velotest::TestBinDir() + "os/child_window", {"send-anonymous", "Anonymous"});
  ASSERT_TRUE(child.started) << child.error;
  std::optional<int> exit;
  PumpUntil([&] { return (exit = processes.WaitForExit(child.pid, 0)).has_value(); }, 10000);
  if (!exit) processes.Terminate(child.pid);
  EXPECT_EQ(exit, 10 + static_cast<int>(os::SendStatus::Ok)) << "delivered, and answered 0";

  EXPECT_TRUE(received.empty()) << "the procedure saw a block from an unknown sender";
  EXPECT_TRUE(Reported("names no window"));

  // The same thread needs no name: it is the receiver itself.
  EXPECT_EQ(ws.SendCopyData(w->handle(), {}, 0, "y", 1, 1000).result, 77);
}

// The system hands a receiver blocks of any size; the procedure gets none
// larger than a sender of the os layer may send, and the drop is reported.
TEST_F(WindowSenderTest, BlocksLargerThanTheBoundAreDroppedWithADiagnostic) {
  auto w = Recorder("Sized", 5);
  struct Case {
    std::uint32_t size;
    LRESULT result;
    bool delivered;
  } cases[] = {{os::kMaxCopyDataBytes, 5, true}, {os::kMaxCopyDataBytes + 1, 0, false}};
  std::vector<char> bytes(os::kMaxCopyDataBytes + 1, 'x');
  for (const auto& c : cases) {
    received.clear();
    COPYDATASTRUCT cds = {};
    cds.cbData = c.size;
    cds.lpData = bytes.data();
    const LRESULT r = ::SendMessageW(reinterpret_cast<HWND>(w->handle().value()), WM_COPYDATA, 0,
                                     reinterpret_cast<LPARAM>(&cds));
    EXPECT_EQ(r, c.result) << c.size;
    ASSERT_EQ(received.size(), c.delivered ? 1u : 0u) << c.size;
    if (c.delivered) EXPECT_EQ(received[0].data.size(), c.size);
  }
  EXPECT_TRUE(Reported(std::to_string(os::kMaxCopyDataBytes + 1) + " bytes dropped"));
}

}  // namespace
