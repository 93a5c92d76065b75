// The message box on POSIX: a Qt box on the widget application's thread.

#include "MessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "MessageBoxRecord.h"
#include "ProgramInfo.h"

namespace os {

// Tries the recorder first, then checks for a desktop and the widget thread; kIdNone means nothing
// was shown.
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) {
  int answer = kIdNone;
  // A recorded box sets answer itself and is never shown.
  if (detail::RecordMessageBox(text, caption, style, answer)) return answer;
  if (!HasDesktop()) {
    detail::ReportUnshownMessageBox(text, caption, "no desktop");
    return kIdNone;
  }
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // A QCoreApplication without widgets fails the cast, and widgets may only be used on the
  // application's thread.
  if (!app || QThread::currentThread() != app->thread()) {
    detail::ReportUnshownMessageBox(text, caption, "no user interface on this thread");
    return kIdNone;
  }
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(QString::fromStdString(caption));
  // Text is shown literally, never read as rich text markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(text));
  // The high nibble picks the icon and the low one the buttons, so kMbYesNo | kMbIconQuestion
  // gives a question icon with Yes and No.
  switch (style & 0xF0) {
    case kMbIconError: box.setIcon(QMessageBox::Critical); break;
    case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
    case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  if (style & kMbTopMost) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // The single-button box answers kIdOk when dismissed.
  int escapeAnswer = kIdOk;
  switch (style & 0x0F) {
    case kMbOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      box.setEscapeButton(QMessageBox::Cancel);
      escapeAnswer = kIdCancel;
      break;
    case kMbYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      box.setEscapeButton(QMessageBox::No);
      escapeAnswer = kIdNo;
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // A box closed without a button click gets the escape answer, such as kIdNo for a Yes/No box.
  if (!clicked) return escapeAnswer;
  switch (box.standardButton(clicked)) {
    case QMessageBox::Ok: return kIdOk;
    case QMessageBox::Cancel: return kIdCancel;
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    default: return escapeAnswer;
  }
}

}  // namespace os
