#pragma once
// What the native dialog views share on Windows: the module holding the
// dialog templates, centring, pixel sizes of points, the pictures taken for
// $VELO_SCREENSHOT_DIR (BitBlt from the window's own device context) and the
// hook through which a test takes part in a dialog's modal loop.
// For the Win32 views only (includes <windows.h>).

#include <windows.h>

#include <functional>
#include <string>

namespace ui::win32 {

// The module (program or library) whose resources hold the templates: the
// one this code is linked into.
HINSTANCE ResourceModule();

// Centres `dialog` on its owner, or on the work area of the monitor the
// owner (or the dialog) is on when there is no visible owner.
void CenterOnOwner(HWND dialog, HWND owner);

// A size in points as pixels at the screen's logical vertical resolution.
int PointsToPixels(int points);

// Writes a picture of the window (frame included, as it shows on screen) to
// `path` as PNG. False (and `error`) when it cannot.
bool SaveWindowPicture(HWND window, const std::string& path, std::string* error = nullptr);

// With $VELO_SCREENSHOT_DIR naming a folder: a picture of `window` there as
// "<milliseconds since 1970>-<program>-<name>.png", at once or a moment
// later (painted and laid out by then; nothing when the window is gone or
// hidden by then). Nothing otherwise.
void SaveScreenshotNowIfAsked(HWND window, const std::string& name);
void SaveScreenshotIfAsked(HWND window, const std::string& name);

// Called once a dialog's modal loop (or a modeless dialog's first loop turn)
// runs, with the dialog's name ("CTsLoadingDlg", "COrraDownloadDialog",
// "CMainDlg"); a test may look at the dialog, send it messages or close it.
using ModalHook = std::function<void(const std::string& name, HWND dialog)>;
void SetModalHook(ModalHook hook);
// From a view once its dialog is made: calls the hook (if any) from the loop
// that runs next on this thread, once the dialog shows.
void DialogStarted(HWND dialog, const std::string& name);

// Modeless dialogs of this thread get the dialog manager's keyboard handling
// (Tab, Enter, Escape) from RunDialogMessageLoop.
void AddModelessDialog(HWND dialog);
void RemoveModelessDialog(HWND dialog);
// The thread's loop until WM_QUIT (os::QuitMessageLoop); returns its code.
int RunDialogMessageLoop();

}  // namespace ui::win32
