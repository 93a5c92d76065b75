// The reply window: copy data from the client, the settings program's
// messages, and the waiting dialog's delay and time-out (at scaled intervals).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "MachineRoot.h"
#include "UiMessageBox.h"
#include "OrraDialog.h"
#include "PlatformTestLog.h"
#include "PluginsPlatform.h"
#include "QtSupport.h"
#include "TestApplication.h"
#include "Time.h"
#include "Window.h"

namespace {

using platformtest::LogCapture;

// Called first in SetUp, before the platform or any window or dialog exists.
void App() { velotest::TestApplication(); }

// Runs the Qt event loop for a fixed wall-clock time whatever happens. Each pass handles events
// for up to 10 ms, then sleeps 2 ms. Tests use it to let timers fire, or to show that nothing
// fires.
void PumpFor(std::uint32_t ms) {
  const std::uint64_t end = os::MonotonicMillis() + ms;
  while (os::MonotonicMillis() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    os::SleepMillis(2);
  }
}

// Pumps events until `done` holds, returning false if the deadline passes first (10 s by default).
// The condition is tested before each pass, so one that already holds returns true without
// pumping.
bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms = 10000) {
  const std::uint64_t end = os::MonotonicMillis() + ms;
  while (!done()) {
    if (os::MonotonicMillis() >= end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    os::SleepMillis(2);
  }
  return true;
}

// Keeps every finish notification, as (appname, opType), in arrival order, so tests can count and
// inspect them.
class RecordingFinish : public IOperationFinish {
 public:
  void OnOperateFinish(const std::string& appname, std::int32_t opType) override {
    calls.push_back({appname, opType});
  }
  std::vector<std::pair<std::string, std::int32_t>> calls;
};

class ReplyWindowTest : public ::testing::Test {
 protected:
  // Every test gets a fresh platform and dialog window. The window class must be registered before
  // Create, and m_start is taken right after creation so the hook timings are measured from there.
  void SetUp() override {
    platformtest::LogFolder();
    App();
    m_platform = std::make_unique<CPluginsPlatform>();
    m_platform->Init(nullptr);
    ASSERT_TRUE(os::WindowSystem::Default().RegisterWindowClass(CCOrraDialog::kClassName));
    m_window = std::make_unique<CCOrraDialog>(*m_platform, m_finish);
    ASSERT_TRUE(m_window->Create());
    m_start = os::MonotonicMillis();
    // Stands in for real message boxes. It records the request and the milliseconds since m_start,
    // then answers OK so nothing blocks.
    ui::SetMessageBoxHook([this](const ui::MessageBoxRequest& r) {
      m_boxes.push_back(r);
      m_boxAt = os::MonotonicMillis() - m_start;
      return ui::kIdOk;
    });
    // Stands in for modal dialogs. It records the dialog's name and the time, then runs
    // m_onDialog, letting a test click buttons or destroy the window while the dialog counts as
    // open.
    ui::SetModalHook([this](const std::string& name, QDialog& dialog) {
      m_dialogs.push_back(name);
      m_dialogAt = os::MonotonicMillis() - m_start;
      if (m_onDialog) m_onDialog(dialog);
    });
  }
  // The hooks are cleared first so nothing records into a fixture being torn down. The window goes
  // before the platform, since it was built on a reference to it.
  void TearDown() override {
    ui::SetMessageBoxHook(nullptr);
    ui::SetModalHook(nullptr);
    m_window.reset();
    m_platform.reset();
  }

  // A client reply, as copy data from another process would arrive.
  os::SendResult Send(const std::u16string& text, bool terminator = true) {
    // The byte count is code units times two. For example, u"ab" with its terminator is 3 units,
    // or 6 bytes.
    std::u16string block = text;
    if (terminator) block.push_back(0);
    return os::WindowSystem::Default().SendCopyData(m_window->GetHandle(), {}, 0, block.data(),
                                                    static_cast<std::uint32_t>(block.size() * 2));
  }

  // Declared first, so it is built before, and destroyed after, every other member.
  velotest::MachineRoot m_root;
  std::unique_ptr<CPluginsPlatform> m_platform;
  RecordingFinish m_finish;
  std::unique_ptr<CCOrraDialog> m_window;
  std::vector<ui::MessageBoxRequest> m_boxes;
  std::vector<std::string> m_dialogs;
  std::function<void(QDialog&)> m_onDialog;
  // Both times are milliseconds after m_start, taken when the last box or dialog was seen.
  std::uint64_t m_start = 0, m_boxAt = 0, m_dialogAt = 0;
};

TEST_F(ReplyWindowTest, AReplyBeforeTheDelayShowsNoDialog) {
  LogCapture log;
  // With a delay of 300 and a time-out of 1000, timer 102 is set to 300 and timer 101 to 1300, the
  // sum of the two.
  m_window->showWaittingDialog(false, 300, 1000);
  EXPECT_TRUE(log.Has("CCOrraDialog::showWaittingDialog():SetTimerID[101], time[1300]"));
  EXPECT_TRUE(log.Has("CCOrraDialog::showWaittingDialog():CCOrraDialog::[102], time[300]"));
  PumpFor(100);
  // The reply comes at about 100 ms, before the 300 ms delay. It finishes once with
  // ("VeloPlugins", -1) and kills timer 102.
  ASSERT_TRUE(Send(u"{\"type\":1,\"errorCode\":0,\"request_id\":\"orlplug_9\"}").ok());
  ASSERT_EQ(m_finish.calls.size(), 1u);
  EXPECT_EQ(m_finish.calls[0], std::make_pair(std::string("VeloPlugins"), -1));
  EXPECT_TRUE(log.Has("CCOrraDialog::hideWaittingDialog, KillTimerID[102]"));
  // Pumping 1500 ms takes the test past the 1300 ms time-out. No dialog and no box appear, so the
  // time-out never fires either.
  PumpFor(1500);
  EXPECT_TRUE(m_dialogs.empty());
  EXPECT_TRUE(m_boxes.empty());
}

TEST_F(ReplyWindowTest, NoReplyShowsTheDialogThenTheTimeOutBox) {
  LogCapture log;
  // With a delay of 200 and a time-out of 500, the dialog must come no earlier than 200 ms and the
  // box no earlier than 700 ms (200 + 500).
  m_window->showWaittingDialog(false, 200, 500);
  ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }));
  ASSERT_EQ(m_dialogs.size(), 1u);
  EXPECT_EQ(m_dialogs[0], "CTsLoadingDlg");
  EXPECT_GE(m_dialogAt, 200u);
  EXPECT_GE(m_boxAt, 700u);
  EXPECT_EQ(m_boxes[0].text, m_platform->GetLanguageFile().ReadText(lang::kTimeoutErr));
  EXPECT_EQ(m_boxes[0].caption, m_platform->GetLanguageFile().ReadText(lang::kTsrl));
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconWarning);
  EXPECT_TRUE(log.Has("m_WaitDlg.DoModal() beigin..."));
  EXPECT_TRUE(log.Has("CCOrraDialog::OnTimer,disp loading timeout(30s)"));
  EXPECT_FALSE(m_window->GetWaitDialog().IsWindow());
  EXPECT_TRUE(m_finish.calls.empty());
}

TEST_F(ReplyWindowTest, CancelStopsTheTimeOutButALateReplyStillFinishes) {
  // Clicks every button of the waiting dialog as soon as it is shown.
  m_onDialog = [](QDialog& dialog) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) b->click();
  };
  LogCapture log;
  // The time-out (timer 101) would come 3.1 s after the request.
  m_window->showWaittingDialog(false, 100, 3000);
  ASSERT_TRUE(PumpUntil([&] { return log.Has("CCOrraDialog::OnWaitReslut, KillTimerID[101]"); }));
  ASSERT_EQ(m_dialogs.size(), 1u);
  // Waiting 3500 ms passes the 3.1 s time-out, and no box appears, so the cancel really stopped
  // timer 101.
  PumpFor(3500);
  EXPECT_TRUE(m_boxes.empty());
  ASSERT_TRUE(Send(u"{\"type\":2,\"errorCode\":0,\"request_id\":\"late\"}").ok());
  ASSERT_EQ(m_finish.calls.size(), 1u);
}

TEST_F(ReplyWindowTest, BadOrForeignCopyDataFinishesNothing) {
  LogCapture log;
  const std::uint32_t none = 0;
  // Zero-length copy data is only logged.
  ASSERT_TRUE(os::WindowSystem::Default().SendCopyData(m_window->GetHandle(), {}, 0, &none, 0).ok());
  EXPECT_TRUE(log.Has("CCOrraDialog::OnCopyData(): pCopyDataStruct->cbData = 0, pCopyDataStruct->lpData = 0x"));
  // A reply with an unknown request_id is logged as ignored and finishes nothing. So is the bare
  // "CLOSELOADING" text, which makes the count 2.
  ASSERT_TRUE(Send(u"{\"type\":1,\"errorCode\":5,\"request_id\":\"someone-else\"}").ok());
  EXPECT_TRUE(log.Has("CCOrraDialog::OnCopyData(): no cur reply,ignore it"));
  ASSERT_TRUE(Send(u"CLOSELOADING").ok());
  EXPECT_EQ(log.Count("no cur reply,ignore it"), 2u);
  EXPECT_TRUE(m_finish.calls.empty());
  // Not JSON at all: the pending operation is finished with its results unset.
  ASSERT_TRUE(Send(u"{garbage").ok());
  EXPECT_EQ(m_finish.calls.size(), 1u);
}

TEST_F(ReplyWindowTest, SettingsProgramMessages) {
  const struct {
    std::uintptr_t wParam;
    std::intptr_t lParam;
    bool finishes;
    std::int32_t op;
    const char* logged;
  } cases[] = {
      {5, 1, true, 5, "CCOrraDialog::OnSettingFinish() wParam[0x5],lparam[0x1]"},
      {5, 0, false, 0, "CCOrraDialog::OnSettingFinish() wParam[0x5],lparam[0x0]"},
      {static_cast<std::uintptr_t>(-1), 1, true, -1, "wParam[0xFFFFFFFF],lparam[0x1]"},
  };
  // wParam is logged in hex and lParam decides: 1 finishes with op equal to wParam, 0 finishes
  // nothing. The all-ones wParam is logged as 0xFFFFFFFF and arrives as op -1.
  for (const auto& c : cases) {
    // Calls are cleared before each case so counts are per message. Posting is asynchronous, so
    // the test waits for the log line before checking.
    m_finish.calls.clear();
    LogCapture log;
    ASSERT_TRUE(os::WindowSystem::Default().PostMessage(m_window->GetHandle(), CCOrraDialog::WM_SETTING_FINISH,
                                                        c.wParam, c.lParam));
    ASSERT_TRUE(PumpUntil([&] { return log.Has(c.logged); })) << c.logged;
    ASSERT_EQ(m_finish.calls.size(), c.finishes ? 1u : 0u) << c.logged;
    if (c.finishes) {
      EXPECT_EQ(m_finish.calls[0].second, c.op);
    }
  }
  LogCapture log;
  ASSERT_TRUE(os::WindowSystem::Default().PostMessage(m_window->GetHandle(), CCOrraDialog::WM_SETTING_RELOGIN, 0, 0));
  ASSERT_TRUE(PumpUntil([&] { return log.Has("CCOrraDialog::OnSettingRelogin() read data from ini,and restart heartBeat!"); }));
  EXPECT_TRUE(log.Has("OnOperateFinish() sessionId out of date(5min)"));
}

TEST_F(ReplyWindowTest, LongCaptionIsCutTo29Characters) {
  CCOrraDialog other(*m_platform, m_finish);
  // The caption is cut to 29 characters: 'VeloPlugins' (11), '-' (12), the digits (22), '-' (23),
  // 'abcdef' (29).
  ASSERT_TRUE(other.Create("VeloPlugins-0123456789-abcdefghij"));
  EXPECT_EQ(other.GetCaptionText(), "VeloPlugins-0123456789-abcdef");
  // The fixture's window was created without a caption and shows 'VeloPlugins'.
  EXPECT_EQ(m_window->GetCaptionText(), "VeloPlugins");
}

TEST_F(ReplyWindowTest, WindowGoesAwayWhileTheDialogIsOpen) {
  m_onDialog = [this](QDialog&) { m_window.reset(); };
  // A delay of 0 shows the dialog at once, and the hook destroys the window from inside it. The
  // 100 ms of pumping afterwards must neither crash nor raise a time-out box.
  m_window->showWaittingDialog(false, 0, 5000);
  ASSERT_TRUE(PumpUntil([&] { return !m_dialogs.empty(); }));
  PumpFor(100);
  EXPECT_FALSE(m_window);
  EXPECT_TRUE(m_boxes.empty());
}

}  // namespace
