// Message boxes shown by Qt (POSIX), and the record of answered boxes.

#include "UiMessageBox.h"

#include <json/json.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "PluginLog.h"
#include "QtSupport.h"

namespace ui {

namespace {

bool RecordToFile(const MessageBoxRequest& request) {
  const char* path = std::getenv("VELO_MESSAGEBOX_RECORD");
  if (!path || !*path) return false;
  Json::Value line;
  line["caption"] = request.caption;
  line["text"] = request.text;
  line["style"] = request.style;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << Json::writeString(builder, line) << '\n';
  return true;
}

// The box as it would be shown; returns the answer Escape gives.
int Compose(QMessageBox& box, const MessageBoxRequest& request) {
  box.setWindowTitle(QString::fromStdString(request.caption));
  // Texts come from the language files: never interpreted as markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(request.text));
  switch (request.style & 0xF0) {
    case kMbIconError: box.setIcon(QMessageBox::Critical); break;
    case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
    case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  if (request.style & kMbTopMost) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  int escapeAnswer = kIdOk;
  switch (request.style & 0x0F) {
    case kMbOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      escapeAnswer = kIdCancel;
      break;
    case kMbYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      escapeAnswer = kIdNo;
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  return escapeAnswer;
}

// How long a recorded box stays on screen before it is answered:
// $VELO_MESSAGEBOX_LINGER_MS (at most a minute), so that a person watching a
// run can read it; 0 when unset.
int LingerMillis() {
  const char* text = std::getenv("VELO_MESSAGEBOX_LINGER_MS");
  if (!text || !*text) return 0;
  const long value = std::strtol(text, nullptr, 10);
  return value <= 0 ? 0 : static_cast<int>(std::min(value, 60000L));
}

// A recorded box is still shown when pictures are asked for (for a moment:
// shown, taken, closed) or when it is to linger on screen; the window's
// events run meanwhile, as under a real box.
void ShowRecordedBox(const MessageBoxRequest& request) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  const char* folder = std::getenv("VELO_SCREENSHOT_DIR");
  const bool picture = folder && *folder;
  const int linger = LingerMillis();
  if (!picture && linger == 0) return;
  QMessageBox box(QApplication::activeWindow());
  Compose(box, request);
  box.show();
  QApplication::processEvents();
  SaveScreenshotNowIfAsked(box, "MessageBox");
  if (linger > 0) {
    QEventLoop loop;
    QTimer::singleShot(linger, &loop, &QEventLoop::quit);
    loop.exec();
  }
  box.hide();
}

int ShowOnScreen(const MessageBoxRequest& request) {
  QMessageBox box(QApplication::activeWindow());
  const int escapeAnswer = Compose(box, request);
  ExecModal(box, "MessageBox");
  QAbstractButton* clicked = box.clickedButton();
  if (!clicked) return escapeAnswer;
  switch (box.standardButton(clicked)) {
    case QMessageBox::Ok: return kIdOk;
    case QMessageBox::Cancel: return kIdCancel;
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    default: return escapeAnswer;
  }
}
}  // namespace

int detail::ShowToolkitMessageBox(const MessageBoxRequest& request) {
  const std::string& text = request.text;
  const std::string& caption = request.caption;
  const unsigned style = request.style;
  if (RecordToFile(request)) {
    ShowRecordedBox(request);
    return DefaultAnswer(style);
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // A program without widgets cannot show the box; say what it said.
    LOG_ERROR("MessageBox without a user interface: caption[%s] text[%s]", caption.c_str(), text.c_str());
    return DefaultAnswer(style);
  }
  return ShowOnScreen(request);
}

}  // namespace ui
