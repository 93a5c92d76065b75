#pragma once
// The Qt side shared by the dialogs of the two programs: the dialog font and
// its base units, placing controls by dialog units, and running a dialog
// modally in a way a test can take part in.

#include <QFont>
#include <functional>
#include <string>

#include "DialogUnits.h"

class QDialog;
class QWidget;

namespace ui {

// The font the dialog templates name ("MS Shell Dlg" at `points`), as this
// desktop has it: the family that stands in for it, CJK glyphs taken from the
// fallback fonts.
QFont DialogFont(int points);
// A font of the coloured texts: "Tahoma" (or the font that stands in for it)
// with the pixel height and weight given.
QFont TahomaFont(int pixelHeight, bool bold);

DialogBaseUnits BaseUnitsOf(const QFont& font);

// Puts `widget` at the dialog-unit rectangle inside its parent.
void Place(QWidget* widget, const DialogBaseUnits& units, const DlgRect& rect);

// The logical vertical resolution of the screen a widget is on (or the
// primary screen), in pixels per inch.
int LogicalDpiY(const QWidget* widget);

// Called once a dialog's modal loop runs, with the dialog's name (for
// example "CTsLoadingDlg"); a test may look at it, take a screenshot, type
// into it or close it.
using ModalHook = std::function<void(const std::string& name, QDialog& dialog)>;
void SetModalHook(ModalHook hook);

// Runs `dialog` modally (QDialog::exec) and returns its result; with a hook
// set, the hook is called from inside the loop.
int ExecModal(QDialog& dialog, const std::string& name);

// When $VELO_SCREENSHOT_DIR names a folder, saves a picture of `widget` there
// as "<milliseconds since 1970>-<program>-<name>.png", a moment after the
// call (the widget painted and laid out); nothing otherwise. Unattended runs
// (the demo) use it to show what a person would have seen.
void SaveScreenshotIfAsked(QWidget& widget, const std::string& name);
// The same at once, for a widget that is never shown (a message box answered
// by VELO_MESSAGEBOX_RECORD).
void SaveScreenshotNowIfAsked(QWidget& widget, const std::string& name);

// Centres `dialog` on its owner (or on the screen without one).
void CenterOnOwner(QWidget& dialog);

}  // namespace ui
