/*
 * Runs the download dialog from template IDD_DOWNLOAD with DialogBoxParamW. The DownloadDialog on
 * RunDownloadDialog's stack is passed as the init parameter and kept in DWLP_USER, so Proc reaches
 * the texts, the callback and the ColorfulStatic for the first info line. The struct only refers
 * to the caller's texts and callback, which stay valid because the call does not return until the
 * modal loop ends.
 */
#include "Win32DownloadDialog.h"

#include <windows.h>

#include "UiResourceIds.h"
#include "Win32ColorfulStatic.h"
#include "Win32Dialogs.h"
#include "win32/Win32Detail.h"

namespace ui::win32 {

namespace {

constexpr int kInfo1Height = 20;  // pixels, bold

struct DownloadDialog {
  // These are references, valid only while RunDownloadDialog runs.
  const DownloadDialogTexts& texts;
  const std::function<void()>& onDownload;
  ColorfulStatic info1;
};

INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    auto* self = reinterpret_cast<DownloadDialog*>(lParam);
    CenterOnOwner(hwnd, ::GetWindow(hwnd, GW_OWNER));
    ::SetWindowTextW(hwnd, os::detail::Wide(self->texts.caption).c_str());
    ::SetDlgItemTextW(hwnd, IDC_DOWNLOAD_INFO1, os::detail::Wide(self->texts.info1).c_str());
    ::SetDlgItemTextW(hwnd, IDC_DOWNLOAD_INFO2, os::detail::Wide(self->texts.info2).c_str());
    ::SetDlgItemTextW(hwnd, IDOK, os::detail::Wide(self->texts.button).c_str());
    self->info1.Attach(::GetDlgItem(hwnd, IDC_DOWNLOAD_INFO1));
    self->info1.SetAppearance(ColorfulStatic::kDefaultColor, ColorfulStatic::kDefaultColor, kInfo1Height, true,
                              DT_SINGLELINE | DT_CENTER);
    DialogStarted(hwnd, "COrraDownloadDialog");
    SaveScreenshotIfAsked(hwnd, "COrraDownloadDialog");
    return TRUE;
  }
  // Messages that arrive before WM_INITDIALOG find no pointer yet and get default handling.
  auto* self = reinterpret_cast<DownloadDialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!self) return FALSE;
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        // The callback runs before the dialog ends, while it is still on screen.
        if (self->onDownload) self->onDownload();
        ::EndDialog(hwnd, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {  // Escape and the close box
        ::EndDialog(hwnd, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY:
      // Removes the subclass before the window goes, while the DownloadDialog still exists.
      self->info1.Detach();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

std::intptr_t RunDownloadDialog(const DownloadDialogTexts& texts, const std::function<void()>& onDownload) {
  DownloadDialog dialog{texts, onDownload, {}};
  const INT_PTR result = ::DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_DOWNLOAD), ::GetActiveWindow(),
                                           &Proc, reinterpret_cast<LPARAM>(&dialog));
  // Any result other than IDOK, including -1 when the dialog cannot be made, is reported as
  // IDCANCEL.
  return result == IDOK ? IDOK : IDCANCEL;
}

}  // namespace ui::win32
