#pragma once
// The download dialog's window on Windows (template 113): shows the texts it
// is given and reports the download button; what the button does and where
// the texts come from is COrraDownloadDialog's (the add-in's).

#include <cstdint>
#include <functional>
#include <string>

namespace ui::win32 {

struct DownloadDialogTexts {
  std::string caption;
  std::string info1;   // control 219, large and bold
  std::string info2;   // control 220
  std::string button;  // button 1
};

// Modal, owned by the active window. 1 (IDOK) after the button, which calls
// `onDownload` first; 2 (IDCANCEL) for Escape or the close box.
std::intptr_t RunDownloadDialog(const DownloadDialogTexts& texts, const std::function<void()>& onDownload);

}  // namespace ui::win32
