// The download dialog's view on Windows: the native window of src/ui over
// COrraDownloadDialog's texts and download action.

#include "OrraDownloadDialog.h"
#include "Win32DownloadDialog.h"

std::intptr_t RunDownloadDialogView(COrraDownloadDialog& dialog) {
  const ui::win32::DownloadDialogTexts texts{dialog.GetCaption(), dialog.GetInfo1(), dialog.GetInfo2(),
                                             dialog.GetButtonTitle()};
  return ui::win32::RunDownloadDialog(texts, [&dialog] { dialog.OnDownload(); }) == COrraDownloadDialog::kIdOk
             ? COrraDownloadDialog::kIdOk
             : COrraDownloadDialog::kIdCancel;
}
