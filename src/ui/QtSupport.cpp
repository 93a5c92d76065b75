/*
 * Qt helpers shared by the dialogs: dialog fonts with fallback families, dialog-unit geometry
 * through the font's base units, and modal runs. ExecModal copies the process-wide modal hook
 * under a mutex. It schedules that hook, and an optional delayed screenshot, as timer callbacks
 * that fire once the dialog's own event loop runs. Pictures are taken only when
 * $VELO_SCREENSHOT_DIR names a folder.
 */
#include "QtSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <mutex>

namespace ui {

namespace {
std::mutex g_hookLock;
ModalHook g_modalHook;

QStringList SansFamilies(const char* first) {
  // The template fonts are narrow sans faces; DejaVu Sans stands in where
  // they are missing, and the CJK face supplies the Chinese glyphs.
  return {QString::fromLatin1(first), QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei"),
          QStringLiteral("Sans Serif")};
}
}  // namespace

QFont DialogFont(int points) {
  QFont font;
  font.setFamilies(SansFamilies("Tahoma"));
  font.setPointSize(points);
  return font;
}

QFont TahomaFont(int pixelHeight, bool bold) {
  QFont font;
  font.setFamilies(SansFamilies("Tahoma"));
  // Heights of zero or below become 1 pixel, so the font always gets a positive pixel size.
  font.setPixelSize(pixelHeight > 0 ? pixelHeight : 1);
  font.setWeight(bold ? QFont::Bold : QFont::Normal);
  return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  // All 52 letters are measured together, and FromAlphabetWidth divides by 26 and halves with
  // rounding. For example, 312 pixels gives (12 + 1) / 2 = 6.
  const int alphabet =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return DialogBaseUnits::FromAlphabetWidth(alphabet, metrics.height());
}

void Place(QWidget* widget, const DialogBaseUnits& units, const DlgRect& rect) {
  const PixelRect r = units.ToPixels(rect);
  widget->setGeometry(r.x, r.y, r.width, r.height);
}

int LogicalDpiY(const QWidget* widget) {
  const QScreen* screen = widget && widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
  // Rounded to the nearest integer, and 96 when no screen exists at all.
  return screen ? static_cast<int>(screen->logicalDotsPerInchY() + 0.5) : 96;
}

void SetModalHook(ModalHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  // Taken under the lock because ExecModal reads the hook on the thread that shows the dialog.
  g_modalHook = std::move(hook);
}

namespace {
// The delay before a picture: the first paint and layout of a dialog that
// was just shown have run by then.
constexpr int kScreenshotDelayMs = 150;

QString ScreenshotFolder() {
  const char* folder = std::getenv("VELO_SCREENSHOT_DIR");
  return folder && *folder ? QString::fromLocal8Bit(folder) : QString();
}
}  // namespace

void SaveScreenshotNowIfAsked(QWidget& widget, const std::string& name) {
  const QString folder = ScreenshotFolder();
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  // A widget that was never shown may have no size yet; adjustSize gives it its size hint, so grab
  // has something to draw.
  if (!widget.isVisible()) widget.adjustSize();
  const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const QString file = folder + "/" + QString::number(QDateTime::currentMSecsSinceEpoch()) + "-" + program + "-" +
                       QString::fromStdString(name) + ".png";
  // The millisecond prefix orders the pictures and tells repeated pictures of one dialog apart.
  widget.grab().save(file, "PNG");
}

void SaveScreenshotIfAsked(QWidget& widget, const std::string& name) {
  if (ScreenshotFolder().isEmpty()) return;
  QPointer<QWidget> guard(&widget);
  // The QPointer guard, with the widget as the timer's context, skips the picture when the widget
  // is gone or hidden by then.
  QTimer::singleShot(kScreenshotDelayMs, &widget, [guard, name] {
    if (guard && guard->isVisible()) SaveScreenshotNowIfAsked(*guard, name);
  });
}

int ExecModal(QDialog& dialog, const std::string& name) {
  SaveScreenshotIfAsked(dialog, name);
  // Copied under the lock and called without it, so a hook may itself call SetModalHook without
  // locking the non-recursive mutex twice.
  ModalHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    hook = g_modalHook;
  }
  if (hook) {
    QPointer<QDialog> guard(&dialog);
    // A zero-delay timer fires only once exec's loop is processing events, so the hook sees the
    // dialog visible inside its modal loop.
    QTimer::singleShot(0, &dialog, [guard, hook, name] {
      if (guard && guard->isVisible()) hook(name, *guard);
    });
  }
  return dialog.exec();
}

void CenterOnOwner(QWidget& dialog) {
  const QWidget* owner = dialog.parentWidget();
  QRect area;
  if (owner && owner->isVisible()) {
    // The owner's frame, title bar included, is the area to centre on.
    area = owner->frameGeometry();
  } else {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    area = screen->availableGeometry();
  }
  // The dialog's own frame is centred, because move places the frame's top-left corner.
  QRect frame = dialog.frameGeometry();
  frame.moveCenter(area.center());
  dialog.move(frame.topLeft());
}

}  // namespace ui
