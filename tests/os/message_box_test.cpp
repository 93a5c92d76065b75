/*
 * Tests os::ShowMessageBox in two modes. With VELO_MESSAGEBOX_RECORD naming a file, each call
 * appends one JSON line holding the caption, text and style, and returns the default answer
 * without showing anything. On a desktop, real boxes are shown and answered by a helper: on
 * Windows another thread posts window messages, and elsewhere a Qt timer runs inside the box's own
 * modal loop. ShowMessageBox blocks until its box closes, so the helper must be started or armed
 * before the call.
 */
#include "MessageBox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#ifdef _WIN32
#include "Window.h"
#else
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#endif

#include "FileSystem.h"
#include "MachineRoot.h"
#include "ProgramInfo.h"
#include "Time.h"

namespace {

// With a record file every box is written there and answered as nobody
// clicking it would: nothing is shown.
TEST(MessageBox, RecordedBoxesAreWrittenAndGetTheDefaultAnswer) {
  velotest::MachineRoot root;
  const std::string record = root.path() + "boxes.jsonl";
  velotest::SetEnv("VELO_MESSAGEBOX_RECORD", record);
  struct Case {
    unsigned style;
    int answer;
  } cases[] = {
      {os::kMbOk | os::kMbIconError | os::kMbTopMost, os::kIdOk},
      {os::kMbOkCancel | os::kMbIconWarning, os::kIdOk},
      {os::kMbYesNo | os::kMbIconQuestion, os::kIdYes},
  };
  const std::string text = "配置文件 <b>not markup</b>\n\"quoted\"";
  // The expected default is the first button: Ok for OK and OK/Cancel, Yes for Yes/No. The text
  // mixes non-ASCII bytes, markup-like text, a newline and quotes, so the JSON written must
  // round-trip them exactly.
  for (const auto& c : cases) EXPECT_EQ(os::ShowMessageBox(text, "TesselBrisk", c.style), c.answer) << c.style;
  // The record variable is cleared before the file is read, so later boxes are shown again.
  velotest::SetEnv("VELO_MESSAGEBOX_RECORD", std::nullopt);

  const auto lines = os::ReadFile(record);
  ASSERT_TRUE(lines);
  std::istringstream in(*lines);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(in, line); ++i) {
    // Stops the test before cases[i] could go past the end if there are more lines than calls.
    ASSERT_LT(i, std::size(cases));
    Json::Value box;
    ASSERT_TRUE(Json::Reader().parse(line, box)) << line;
    EXPECT_EQ(box["caption"].asString(), "TesselBrisk");
    EXPECT_EQ(box["text"].asString(), text);
    EXPECT_EQ(box["style"].asUInt(), cases[i].style);
  }
  // One line per box, in call order.
  EXPECT_EQ(i, std::size(cases));
}

// What closes a box shown on screen, as a person would.
enum class Action { Ok, No, Close };

#ifdef _WIN32
// Another thread finds the system's dialog by its caption and answers it
// with the button's command, or closes it.
void AnswerFromAnotherThread(const std::string& caption, Action action, std::atomic<bool>& answered) {
  auto& ws = os::WindowSystem::Default();
  // Polls every 10 ms for at most 10 seconds on the monotonic clock. If the box never appears,
  // `answered` stays false and the test reports it.
  const std::uint64_t end = os::MonotonicMillis() + 10000;
  os::WindowHandle box;
  while (!(box = ws.FindWindow("#32770", caption)) && os::MonotonicMillis() < end) os::SleepMillis(10);
  if (!box) return;
  switch (action) {
    // PostMessage only queues the command, so this thread does not wait on the dialog.
    case Action::Ok: ws.PostMessage(box, os::kWmCommand, os::kIdOk, 0); break;
    case Action::No: ws.PostMessage(box, os::kWmCommand, os::kIdNo, 0); break;
    case Action::Close: ws.PostMessage(box, os::kWmClose, 0, 0); break;
  }
  answered = true;
}
#else
// The Qt box is answered from the loop it runs, as the widgets live on
// this thread only.
void AnswerFromTheLoop(const std::string& caption, Action action, std::atomic<bool>& answered) {
  // The timer is parented to qApp and fires every 10 ms inside the modal loop on this thread.
  // Ticks where the active modal widget is not a QMessageBox with this caption do nothing.
  auto* poll = new QTimer(qApp);
  // caption and action are copied into the lambda because it runs after this function returns.
  // answered is captured by reference and outlives the box.
  QObject::connect(poll, &QTimer::timeout, poll, [=, &answered] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->windowTitle() != QString::fromStdString(caption)) return;
    switch (action) {
      case Action::Ok: box->button(QMessageBox::Ok)->click(); break;
      case Action::No: box->button(QMessageBox::No)->click(); break;
      case Action::Close: box->close(); break;
    }
    answered = true;
    // deleteLater stops further polling once the box has been answered.
    poll->deleteLater();
  });
  poll->start(10);
}
#endif

TEST(MessageBox, ShownBoxesReturnTheButtonPressedAndClosingMeansCancelOrNo) {
  if (!os::HasDesktop()) GTEST_SKIP() << "no desktop to show a box on";
#ifndef _WIN32
  // Static, because QApplication keeps using argc and argv for as long as it exists.
  static int argc = 1;
  static char name[] = "test_os";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
#endif
  struct Case {
    unsigned style;
    Action action;
    int answer;
  } cases[] = {
      {os::kMbOk | os::kMbIconError, Action::Ok, os::kIdOk},
      {os::kMbYesNo | os::kMbIconQuestion, Action::No, os::kIdNo},
      {os::kMbOkCancel | os::kMbIconWarning, Action::Close, os::kIdCancel},
      {os::kMbOk | os::kMbIconInformation, Action::Close, os::kIdOk},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own caption, so the helper cannot act on a box from an earlier case.
    const std::string caption = "velo test box " + std::to_string(++n);
    std::atomic<bool> answered{false};
#ifdef _WIN32
    std::thread answerer([&] { AnswerFromAnotherThread(caption, c.action, answered); });
    const int answer = os::ShowMessageBox("Answer me", caption, c.style);
    // join only after the box has returned, since the answerer needs the box on screen to find it.
    answerer.join();
#else
    AnswerFromTheLoop(caption, c.action, answered);
    const int answer = os::ShowMessageBox("Answer me", caption, c.style);
#endif
    EXPECT_TRUE(answered) << caption;
    EXPECT_EQ(answer, c.answer) << caption;
  }
}

}  // namespace
