// The message box on Windows: the system's own.

#include "MessageBox.h"

#include <windows.h>

#include "MessageBoxRecord.h"
#include "ProgramInfo.h"
#include "Win32Detail.h"

#undef MessageBox

namespace os {

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) {
  int answer = kIdNone;
  if (detail::RecordMessageBox(text, caption, style, answer)) return answer;
  if (!HasDesktop()) {
    detail::ReportUnshownMessageBox(text, caption, "no desktop");
    return kIdNone;
  }
  // Only the styles this layer knows: no help button, no service notification.
  const UINT flags = (style & (0x0F | 0xF0 | kMbTopMost)) | MB_SETFOREGROUND;
  // Owned by the window that has the focus on this thread, if any.
  const int result = ::MessageBoxW(::GetActiveWindow(), detail::Wide(text).c_str(), detail::Wide(caption).c_str(), flags);
  if (result == 0) {
    detail::ReportUnshownMessageBox(text, caption, detail::ErrorText("MessageBoxW").c_str());
    return kIdNone;
  }
  // The only way out of a box with one OK button is OK, however it is closed.
  if ((style & 0x0F) == kMbOk && result == IDCANCEL) return kIdOk;
  return result;
}

}  // namespace os
