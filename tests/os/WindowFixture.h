#pragma once
// What the window tests share: a registered class, a window that records what
// it receives, and a bounded run of the thread's message loop.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <QCoreApplication>
#endif

#include "MachineRoot.h"
#include "MessageLoop.h"
#include "Window.h"

namespace ostest {

inline constexpr const char* kClass = "VeloTestWindow";

struct Received {
  std::uint32_t msg;
  std::uintptr_t wParam;
  std::intptr_t lParam;
  std::string data;  // copy data, exactly cbData bytes
  bool hadData;
};

// Runs the thread's message loop until `done` or the bound; false at the bound.
inline bool PumpUntil(const std::function<bool()>& done, std::uint32_t timeoutMs = 5000) {
  return os::RunMessageLoopUntil(done, timeoutMs) == os::LoopEnd::Done;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ws.RegisterWindowClass(kClass)); }
  void TearDown() override {
    ws.SetDiagnosticHandler({});
#ifndef _WIN32
    // Windows destroyed inside their own procedure are deleted by Qt's loop.
    if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
#endif
  }

  // A window whose procedure records every message and returns `result`.
  std::unique_ptr<os::Window> Recorder(const std::string& caption, std::intptr_t result = 0) {
    std::string error;
    auto w = ws.CreateWindow(kClass, caption,
                             [this, result](std::uint32_t msg, std::uintptr_t wp, std::intptr_t lp,
                                            const os::CopyDataView* cd) -> std::intptr_t {
                               Received r{msg, wp, lp, {}, cd != nullptr};
                               if (cd && cd->cbData) r.data.assign(static_cast<const char*>(cd->lpData), cd->cbData);
                               received.push_back(r);
                               return result;
                             },
                             &error);
    EXPECT_TRUE(w) << error;
    return w;
  }

  velotest::MachineRoot root;
  os::WindowSystem& ws = os::WindowSystem::Default();
  std::vector<Received> received;
};

}  // namespace ostest
